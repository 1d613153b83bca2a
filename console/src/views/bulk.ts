// Changes to many tokens at once: find them as on the search screen, tick
// those to change, choose unlock, disable or enable, and confirm once in
// the page. Each token's outcome follows, in a table and in words.
import "./devices.css";
import { api, type TokenSummary } from "../api";
import { field, h, select } from "../dom";
import { devicesApi, type BulkAction, type BulkResult } from "../devices_api";
import { confirmFirst, failed, say, show } from "../screen";
import { stateWords } from "../tables";

const actions: BulkAction[] = ["unlock", "disable", "enable"];
const pastTense: Record<BulkAction, string> = { unlock: "unlocked", disable: "disabled", enable: "enabled" };

function resultsTable(action: BulkAction, results: BulkResult[]): HTMLElement {
  return h(
    "table",
    {},
    h("caption", {}, `The ${action} of each token`),
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Outcome"))),
    h(
      "tbody",
      {},
      ...results.map((result) =>
        h("tr", {}, h("td", {}, result.token), h("td", { class: result.outcome === "done" ? "outcome-done" : "outcome-other" }, result.outcome === "done" ? pastTense[action] : result.outcome)),
      ),
    ),
  );
}

export function showBulk(): void {
  const query = field("Find tokens", { type: "search", name: "q", autocomplete: "off" }, "Token id or label; results follow as you type.");
  const all = h("input", { type: "checkbox", id: "pick-all", class: "pick" });
  const body = h("tbody");
  const table = h(
    "table",
    {},
    h("caption", { class: "hidden-caption" }, "Tokens found"),
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { scope: "col" }, "Token"),
        h("th", { scope: "col" }, "Label"),
        h("th", { scope: "col" }, "State"),
      ),
    ),
    body,
  );
  const action = select("Action", actions, "unlock");
  const apply = h("button", { type: "button" }, "Apply to the selected tokens");
  const confirmPlace = h("div");
  const outcome = h("div");
  const picks = (): HTMLInputElement[] => Array.from(body.querySelectorAll<HTMLInputElement>("input.pick"));
  const chosen = (): string[] => picks().filter((pick) => pick.checked).map((pick) => pick.value);

  let asked = 0;
  const load = async () => {
    const mine = ++asked;
    try {
      const found = await api.search(query.input.value.trim(), "");
      if (mine !== asked) return;
      all.checked = false;
      body.replaceChildren(...found.tokens.map((token) => row(token)));
      const count = found.tokens.length;
      say(count === 0 ? "No token found." : `${count} token${count === 1 ? "" : "s"} shown${found.next !== null ? ", more match: narrow the search" : ""}.`);
    } catch (error) {
      failed(error);
    }
  };
  const row = (token: TokenSummary): HTMLElement => {
    const id = `pick-${token.token}`;
    return h(
      "tr",
      {},
      h("td", { class: "picked" }, h("input", { type: "checkbox", id, class: "pick", value: token.token }), h("label", { for: id }, token.token)),
      h("td", {}, token.label),
      h("td", {}, stateWords(token)),
    );
  };
  all.addEventListener("change", () => {
    for (const pick of picks()) pick.checked = all.checked;
  });
  let timer = 0;
  query.input.addEventListener("input", () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => void load(), 200);
  });
  apply.addEventListener("click", () => {
    const tokens = chosen();
    const what = action.input.value as BulkAction;
    if (tokens.length === 0) {
      say("Select the tokens to change first.");
      return;
    }
    const shown = tokens.length <= 5 ? tokens.join(", ") : `${tokens.slice(0, 5).join(", ")} and ${tokens.length - 5} more`;
    const word = what[0].toUpperCase() + what.slice(1);
    confirmFirst(confirmPlace, `${word} ${tokens.length} token${tokens.length === 1 ? "" : "s"}: ${shown}?`, word, async () => {
      try {
        const answer = await devicesApi.bulk(what, tokens);
        outcome.replaceChildren(resultsTable(what, answer.results));
        await load();
        say(`${answer.done} of ${tokens.length} token${tokens.length === 1 ? "" : "s"} ${pastTense[what]}.`);
      } catch (error) {
        failed(error);
      }
    });
  });
  show(
    "Change many tokens",
    h("form", { role: "search", "aria-label": "Tokens to change" }, query.wrapper),
    h("p", { class: "picked" }, all, h("label", { for: "pick-all" }, "Select every token shown")),
    table,
    h("div", { class: "bulk-bar" }, action.wrapper, apply),
    confirmPlace,
    outcome,
  );
  query.input.focus();
  void load();
}
