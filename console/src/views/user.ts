// One user as the help desk knows them: their tokens, their one failure
// count and lock, their last login and failure, and what the role may do:
// unlock them, set or clear their PIN, issue backup codes, resynchronise a
// token with two passcodes the holder reads out. The PIN field is a
// password field, emptied the moment its value is sent and never filled
// again; no answer carries a PIN back.
import { api, type UserDetail } from "../api";
import { field, h, select } from "../dom";
import { can, confirmFirst, failed, say, show } from "../screen";
import { eventsTable } from "../tables";
import { handOver } from "./codes";

const stateOf: Record<string, string> = {
  enabled: "in use",
  disabled: "disabled",
  pending: "enrolment pending",
  expired: "enrolment expired",
  damaged: "stored row damaged",
};

function tokensTable(user: UserDetail): HTMLElement {
  return h(
    "table",
    {},
    h("caption", {}, user.owns_tokens ? "Tokens of this user" : "This token is its own user"),
    h(
      "thead",
      {},
      h("tr", {}, h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Label"), h("th", { scope: "col" }, "State"), h("th", { scope: "col" }, "Failures")),
    ),
    h(
      "tbody",
      {},
      ...user.tokens.map((token) =>
        h(
          "tr",
          {},
          h("td", {}, h("a", { href: `#/token/${encodeURIComponent(token.token)}` }, token.token)),
          h("td", {}, token.label === "" ? "none" : token.label),
          h("td", {}, `${stateOf[token.state] ?? token.state}${token.locked ? ", locked" : ""}`),
          h("td", {}, `${token.failures} failure${token.failures === 1 ? "" : "s"}`),
        ),
      ),
    ),
  );
}

// act runs a change, draws the screen again and says how it went.
function act(name: string, run: () => Promise<string>): () => Promise<void> {
  return async () => {
    try {
      const done = await run();
      await showUser(name);
      say(done);
    } catch (error) {
      failed(error);
    }
  };
}

function pinForm(name: string, user: UserDetail, confirmPlace: HTMLElement): HTMLElement {
  const pin = field(
    "New PIN",
    { type: "password", name: "pin", autocomplete: "off", inputmode: "numeric", spellcheck: "false" },
    "Type what the holder says. It is sent once, then emptied, and never shown.",
  );
  const set = h("button", { type: "submit" }, "Set PIN");
  const clear = h("button", { type: "button", class: "quiet" }, "Clear PIN");
  const form = h("form", { "aria-label": "PIN" }, h("h2", {}, "PIN"), h("p", {}, user.pin_set ? "A PIN is set." : "No PIN is set."), pin.wrapper, set, user.pin_set ? clear : null);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const typed = pin.input.value;
    // Emptied before the answer comes, whatever it says.
    pin.input.value = "";
    void act(name, async () => {
      const answer = await api.setPin(name, typed);
      return answer.users_pin ? `PIN of ${name} set, for all of their tokens.` : `PIN of ${name} set.`;
    })();
  });
  clear.addEventListener("click", () =>
    confirmFirst(confirmPlace, `Clear the PIN of ${name}? They log in with a passcode alone until one is set.`, "Clear PIN", act(name, async () => {
      await api.clearPin(name);
      return `PIN of ${name} cleared.`;
    })),
  );
  return form;
}

function resyncForm(name: string, user: UserDetail): HTMLElement {
  const usable = user.tokens.filter((token) => token.state === "enabled");
  if (usable.length === 0) return h("p", {}, "No token of this user is in use: none to resynchronise.");
  const which = select("Token", usable.map((token) => token.token), usable[0]?.token ?? "");
  const first = field("Passcode shown now", { name: "first", autocomplete: "off", inputmode: "numeric", spellcheck: "false" });
  const next = field("The next passcode", { name: "next", autocomplete: "off", inputmode: "numeric", spellcheck: "false" }, "Wait for the token to show a new passcode, then type it.");
  const send = h("button", { type: "submit" }, "Resynchronise");
  const form = h(
    "form",
    { "aria-label": "Resynchronise" },
    h("h2", {}, "Resynchronise"),
    h("p", {}, "For a device whose clock has drifted by up to a day: the holder reads out the passcode shown now and, once it changes, the next one."),
    which.wrapper,
    first.wrapper,
    next.wrapper,
    send,
  );
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const token = which.input.value;
    const one = first.input.value;
    const two = next.input.value;
    first.input.value = "";
    next.input.value = "";
    void act(name, async () => {
      await api.resync(token, one, two);
      return `${token} resynchronised: its next passcode logs in.`;
    })();
  });
  return form;
}

export async function showUser(name: string): Promise<void> {
  try {
    const user = await api.user(name);
    const facts: [string, string][] = [
      ["Failures", String(user.failures)],
      ["Locked", user.locked ? `yes, for ${user.refused_for} more seconds` : "no"],
      ["Last login", user.last_login ?? "none recorded"],
      ["Last failure", user.last_failure ?? "none recorded"],
      ["PIN", user.pin_set ? "set" : "not set"],
    ];
    if (user.owns_tokens) facts.push(["Backup codes left", String(user.backup_codes_left)]);
    if (user.damaged) facts.push(["Stored row", "damaged: left as it was"]);
    const list = h("dl", {}, ...facts.flatMap(([term, value]) => [h("dt", {}, term), h("dd", {}, value)]));
    const confirmPlace = h("div");
    const parts: Node[] = [list, tokensTable(user)];
    if (can.change()) {
      const actions = h("div", { class: "actions" });
      const unlock = h("button", { type: "button" }, "Unlock user");
      unlock.addEventListener(
        "click",
        () =>
          void act(name, async () => {
            const answer = await api.unlockUser(name);
            return `${name} unlocked: ${answer.cleared} failure${answer.cleared === 1 ? "" : "s"} cleared.`;
          })(),
      );
      actions.append(unlock);
      if (user.owns_tokens) {
        const codes = h("button", { type: "button" }, "Issue backup codes");
        codes.addEventListener("click", () => {
          const issue = async () => {
            try {
              handOver(name, (await api.backupCodes(name)).codes);
            } catch (error) {
              failed(error);
            }
          };
          if (user.backup_codes_left > 0)
            confirmFirst(confirmPlace, `Issue new backup codes for ${name}? The ${user.backup_codes_left} left stop working.`, "Issue new codes", issue);
          else void issue();
        });
        actions.append(codes);
      }
      parts.push(actions, confirmPlace, pinForm(name, user, confirmPlace), resyncForm(name, user));
    }
    parts.push(eventsTable("Last logins, failures and console actions, newest first", user.events, true));
    show(`User ${user.user}`, ...parts);
  } catch (error) {
    failed(error);
  }
}
