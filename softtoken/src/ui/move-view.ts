// Moving a token to another device: behind the PIN, the token is sealed as a
// new enrolment link with a new activation code, the way `quorvin enrol`
// seals one, so that the other device adds it as any enrolment. Both devices
// then hold the seed; the view says so before anything is made. Where the
// deployment says so, only the help desk moves tokens.
import { newActivationCode, sealEnrolment } from "../enrolment";
import * as session from "../session";
import { type StoredToken } from "../vault";
import { tryPin } from "../vault-store";
import { deployment } from "./deployment";
import { $, guarded } from "./dom";
import { say } from "./status";
import { show } from "./views";

// A moving link lives an hour: long enough to reach the other device, short
// for a link that holds a working seed.
export const MOVE_LINK_SECONDS = 3600;
let moving: StoredToken | null = null;

function reset() {
  $<HTMLInputElement>("move-pin").value = "";
  $("move-result").hidden = true;
  $<HTMLTextAreaElement>("move-link").value = "";
  $("move-code").textContent = "";
}

export function showMove(token: StoredToken) {
  moving = token;
  reset();
  $("move-name").textContent = token.label || token.token;
  const byHelpDesk = deployment().move !== "self";
  $("move-help-desk").hidden = !byHelpDesk;
  $("move-form").hidden = byHelpDesk;
  show("move");
}

export function mountMove(done: () => void) {
  const leave = () => {
    moving = null;
    reset();
    done();
  };
  $("move-cancel").addEventListener("click", leave);
  $("move-done").addEventListener("click", leave);
  $("move-form").addEventListener("submit", guarded(async (event: Event) => {
    event.preventDefault();
    const token = moving;
    const error = $("move-error");
    const button = $<HTMLButtonElement>("move-button");
    if (!token || !session.current()) return;
    if (deployment().move !== "self") {
      error.textContent = "Here tokens are moved by the help desk only.";
      return;
    }
    button.disabled = true;
    try {
      const pin = $<HTMLInputElement>("move-pin");
      const result = await tryPin(pin.value, null);
      pin.value = "";
      if (result.kind !== "opened") {
        const wait = result.kind === "no-vault" ? 0 : Math.ceil(result.seen.waitMs / 1000);
        error.textContent = wait > 0 ? `Wrong PIN. Try again in ${wait} s.` : "Wrong PIN.";
        return;
      }
      for (const t of result.tokens) t.seed.fill(0);
      error.textContent = "";
      const code = newActivationCode();
      const now = Math.floor(Date.now() / 1000);
      const payload = await sealEnrolment(
        { token: token.token, label: token.label, exp: now + MOVE_LINK_SECONDS, iat: now }, token.seed, code);
      $<HTMLTextAreaElement>("move-link").value = `${location.origin}${location.pathname}#enrol=${payload}`;
      $("move-code").textContent = code;
      $("move-form").hidden = true;
      $("move-result").hidden = false;
      $("move-result-title").focus();
      say("Link and activation code made. Open the link on the other device and type the code there.");
    } finally {
      button.disabled = false;
    }
  }));
}
