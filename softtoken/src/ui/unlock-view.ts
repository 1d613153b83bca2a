// The PIN prompt and its wait. What the wait is comes from the vault's guard
// (vault-store); this view counts it down and keeps the button shut while it
// runs, writing the count-down back every few seconds.
import { type OpenVault, type StoredToken } from "../vault";
import { checkWait, remainingMs, tryPin, type WaitSeen } from "../vault-store";
import { $, failureText, guarded } from "./dom";
import { say } from "./status";
import { show } from "./views";

let seen: WaitSeen | null = null;
let timer: ReturnType<typeof setInterval> | undefined;

function countDown(prefix: string) {
  const error = $("unlock-error");
  const button = $<HTMLButtonElement>("unlock-button");
  clearInterval(timer);
  const update = () => {
    const left = Math.ceil(remainingMs(seen) / 1000);
    button.disabled = left > 0;
    $("unlock-wait-hint").hidden = left <= 0;
    if (left > 0) error.textContent = `${prefix} Try again in ${left} s.`;
    return left;
  };
  if (update() <= 0) return;
  let ticks = 0;
  timer = setInterval(() => {
    if (update() > 0 && ++ticks % 5 !== 0) return;
    checkWait(seen).then((next) => {
      seen = next;
      if (update() <= 0) {
        clearInterval(timer);
        error.textContent = "";
        say("You can try your PIN again.");
      }
    }, (e) => say(failureText(e), "error"));
  }, 1000);
}

// The unlock view, with the wait as stored.
export async function showUnlock() {
  show("unlock");
  seen = await checkWait(seen);
  countDown("Too many wrong PINs.");
}

export function mountUnlock(onOpened: (vault: OpenVault, tokens: StoredToken[]) => void, onNoVault: () => void) {
  $("unlock-form").addEventListener("submit", guarded(async (event: Event) => {
    event.preventDefault();
    const pin = $<HTMLInputElement>("unlock-pin");
    const error = $("unlock-error");
    const button = $<HTMLButtonElement>("unlock-button");
    error.textContent = "";
    button.disabled = true;
    try {
      const result = await tryPin(pin.value, seen);
      pin.value = "";
      if (result.kind === "no-vault") return onNoVault();
      if (result.kind === "opened") {
        clearInterval(timer);
        seen = null;
        return onOpened(result.vault, result.tokens);
      }
      seen = result.seen;
      if (remainingMs(seen) <= 0) error.textContent = "Wrong PIN.";
      else countDown(result.kind === "wrong" ? "Wrong PIN." : "Too many wrong PINs.");
    } finally {
      button.disabled = remainingMs(seen) > 0;
    }
  }));
}
