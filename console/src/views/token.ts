// One token: its state, its last logins and failures with their origins,
// and what the role may do to it.
import { api } from "../api";
import { h } from "../dom";
import { can, confirmFirst, failed, say, sayAcross, show } from "../screen";
import { eventsTable, stateWords } from "../tables";

export async function showToken(id: string): Promise<void> {
  try {
    const token = await api.token(id);
    const facts: [string, string][] = [
      ["Label", token.label === "" ? "none" : token.label],
      ["State", stateWords({ ...token, locked: token.refused_for > 0 })],
      ["Last failure", token.last_failure ?? "none"],
      ["PIN", token.pin_set ? "set" : "not set"],
    ];
    if (token.damaged) facts.push(["Stored row", "damaged: reissue the token"]);
    const list = h("dl", {}, ...facts.flatMap(([term, value]) => [h("dt", {}, term), h("dd", {}, value)]));
    // A token a user owns is unlocked, and gets its PIN, as the user's.
    const user = token.owner ?? token.token;
    list.append(h("dt", {}, "User"), h("dd", {}, h("a", { href: `#/user/${encodeURIComponent(user)}` }, token.owner ?? `${token.token} (its own user)`)));
    const confirmPlace = h("div");
    const actions = h("div", { class: "actions" });
    const act = (run: () => Promise<unknown>, done: string) => async () => {
      try {
        await run();
        await showToken(id);
        say(done);
      } catch (error) {
        failed(error);
      }
    };
    if (can.change()) {
      const unlock = h("button", { type: "button" }, "Unlock");
      unlock.addEventListener("click", () => void act(() => api.change(id, "unlock"), `${id} unlocked: its failures are cleared.`)());
      actions.append(unlock);
      const toggle = h("button", { type: "button" }, token.disabled ? "Enable" : "Disable");
      toggle.addEventListener("click", () => {
        if (token.disabled) void act(() => api.change(id, "enable"), `${id} enabled.`)();
        else
          confirmFirst(confirmPlace, `Disable ${id}? Its holder cannot log in until it is enabled.`, "Disable", act(() => api.change(id, "disable"), `${id} disabled.`));
      });
      actions.append(toggle);
      actions.append(h("a", { href: `#/replace/${encodeURIComponent(id)}`, class: "button" }, "Replace lost device"));
    }
    if (can.admin()) {
      const remove = h("button", { type: "button", class: "danger" }, "Delete token");
      remove.addEventListener("click", () =>
        confirmFirst(confirmPlace, `Delete ${id}? Its seed is gone for good; its events stay.`, "Delete", async () => {
          try {
            await api.deleteToken(id);
            location.hash = "#/search";
            sayAcross(`${id} deleted.`);
          } catch (error) {
            failed(error);
          }
        }),
      );
      actions.append(remove);
    }
    show(`Token ${token.token}`, list, actions, confirmPlace, eventsTable("Last logins, failures and console actions, newest first", token.events, false));
  } catch (error) {
    failed(error);
  }
}
