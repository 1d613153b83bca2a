// Changing the PIN: the current one is tried as any PIN try is (counted, and
// waited for after wrong ones), then the tokens are sealed under the new one.
import * as session from "../session";
import { createVault } from "../vault";
import { tryPin } from "../vault-store";
import { $, guarded } from "./dom";
import { pinProblem } from "./setup-view";
import { say } from "./status";
import { show } from "./views";

export function mountChangePin(done: () => void) {
  $("change-pin").addEventListener("click", () => show("change-pin"));
  $("change-pin-cancel").addEventListener("click", done);
  $("change-pin-form").addEventListener("submit", guarded(async (event: Event) => {
    event.preventDefault();
    const old = $<HTMLInputElement>("old-pin");
    const pin = $<HTMLInputElement>("new-pin");
    const again = $<HTMLInputElement>("new-pin2");
    const error = $("change-pin-error");
    const button = $<HTMLButtonElement>("change-pin-button");
    const problem = pinProblem(pin.value, again.value);
    error.textContent = problem;
    if (problem) return;
    button.disabled = true;
    try {
      const result = await tryPin(old.value, null);
      old.value = "";
      if (result.kind !== "opened") {
        const wait = result.kind === "no-vault" ? 0 : Math.ceil(result.seen.waitMs / 1000);
        error.textContent = result.kind === "waiting"
          ? `Too many wrong PINs. Try again in ${wait} s.`
          : wait > 0 ? `The current PIN is wrong. Try again in ${wait} s.` : "The current PIN is wrong.";
        return;
      }
      for (const t of result.tokens) t.seed.fill(0);
      session.replaceVault(await createVault(pin.value));
      pin.value = again.value = "";
      await session.persist();
      done();
      say("PIN changed.");
    } finally {
      button.disabled = false;
    }
  }));
}
