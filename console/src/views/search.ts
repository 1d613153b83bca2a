// Find a token by id, label or its user's name, as the help desk types, a
// page at a time; a token's user leads to the user's own screen.
import { api } from "../api";
import { field, h } from "../dom";
import { failed, say, show } from "../screen";
import { stateWords } from "../tables";

export function showSearch(): void {
  const query = field("Token id, label or user name", { type: "search", name: "q", autocomplete: "off" }, "Results follow as you type.");
  const body = h("tbody");
  const table = h(
    "table",
    {},
    h("caption", { class: "hidden-caption" }, "Tokens found"),
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Label"), h("th", { scope: "col" }, "User"), h("th", { scope: "col" }, "State"))),
    body,
  );
  const more = h("button", { type: "button", class: "quiet", hidden: true }, "More tokens");
  let next: string | null = null;
  let asked = 0;
  const load = async (append: boolean) => {
    const mine = ++asked;
    try {
      const found = await api.search(query.input.value.trim(), append && next !== null ? next : "");
      if (mine !== asked) return;
      if (!append) body.replaceChildren();
      for (const token of found.tokens)
        body.append(
          h(
            "tr",
            {},
            h("td", {}, h("a", { href: `#/token/${encodeURIComponent(token.token)}` }, token.token)),
            h("td", {}, token.label),
            h("td", {}, h("a", { href: `#/user/${encodeURIComponent(token.owner ?? token.token)}` }, token.owner ?? `${token.token} (own user)`)),
            h("td", {}, stateWords(token)),
          ),
        );
      next = found.next;
      more.hidden = next === null;
      const count = body.rows.length;
      say(count === 0 ? "No token found." : `${count} token${count === 1 ? "" : "s"} shown${next !== null ? ", more follow" : ""}.`);
    } catch (error) {
      failed(error);
    }
  };
  let timer = 0;
  query.input.addEventListener("input", () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => void load(false), 200);
  });
  more.addEventListener("click", () => void load(true));
  show("Find a token or a user", h("form", { role: "search", "aria-label": "Tokens" }, query.wrapper), table, more);
  query.input.focus();
  void load(false);
}
