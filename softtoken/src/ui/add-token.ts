// Adding a token from an enrolment link and its activation code. The link is
// read first and shown as what it is (for whom, issued and expiring when); an
// expired one is refused before anything is asked, and a link for a token
// already on the device asks before it replaces that token's seed.
import { EnrolmentError, linkMetadata, payloadFromText, redeemEnrolment, type LinkMetadata } from "../enrolment";
import { startScanner, type Scanner } from "../scanner";
import * as session from "../session";
import { ask } from "./dialog";
import { $, failureText, guarded } from "./dom";
import { say } from "./status";

const nowSeconds = () => Date.now() / 1000;
let scanner: Scanner | null = null;
let onAdded: () => void = () => {};

const when = (seconds: number) =>
  new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

// The link's description, or why it cannot be used; null for an empty field.
function describe(): LinkMetadata | null {
  const field = $<HTMLTextAreaElement>("link");
  const box = $("link-info");
  const error = $("import-error");
  const rest = $("redeem-part");
  error.textContent = "";
  box.replaceChildren();
  box.hidden = true;
  rest.hidden = true;
  if (field.value.trim() === "") return null;
  let meta: LinkMetadata;
  try {
    meta = linkMetadata(field.value, nowSeconds());
  } catch (e) {
    error.textContent = e instanceof EnrolmentError ? e.message : "This is not an enrolment link.";
    return null;
  }
  const rows: Array<[string, string]> = [["For", meta.label && meta.label !== meta.token ? `${meta.label} (${meta.token})` : meta.token]];
  if (meta.issued !== null) rows.push(["Issued", when(meta.issued)]);
  rows.push([meta.expired ? "Expired" : "Expires", when(meta.expires)]);
  for (const [term, value] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    box.append(dt, dd);
  }
  box.hidden = false;
  if (meta.expired) {
    error.textContent = "This enrolment has expired. Ask for a new one.";
    return null;
  }
  const existing = session.tokens().find((t) => t.token === meta.token);
  $("replace-note").hidden = !existing;
  if (existing) {
    $("replace-note").textContent =
      `${existing.label || existing.token} is already on this device: this link would replace it (you will be asked).`;
  }
  rest.hidden = false;
  return meta;
}

// A link received from the address or the camera, put in the field.
export function offerLink(text: string) {
  $<HTMLDetailsElement>("add").open = true;
  $<HTMLTextAreaElement>("link").value = text;
  if (describe()) {
    say("Enrolment link received. Type the activation code you were given.");
    $("activation").focus();
  } else {
    $("link").focus();
  }
}

export function clearAddForm() {
  $<HTMLTextAreaElement>("link").value = "";
  $<HTMLInputElement>("activation").value = "";
  stopScan();
  describe();
}

async function importEnrolment(event: Event) {
  event.preventDefault();
  const s = session.current();
  const meta = describe();
  if (!s || !meta) return;
  const error = $("import-error");
  const button = $<HTMLButtonElement>("import-button");
  const activation = $<HTMLInputElement>("activation");
  button.disabled = true;
  try {
    const enrolment = await redeemEnrolment(payloadFromText($<HTMLTextAreaElement>("link").value), activation.value, nowSeconds());
    const existing = s.tokens.find((t) => t.token === enrolment.token);
    if (existing && !(await ask(
      `${existing.label || existing.token} is already on this device. Replace it with the one from this link? ` +
        "Its current passcodes stop working on this device.",
      "Replace", "Keep the current one"))) {
      enrolment.seed.fill(0);
      say("Nothing changed: the token on this device is kept.");
      return;
    }
    if (existing) {
      // A re-enrolment of the same token (a replaced device): the old seed
      // no longer works on the server.
      existing.seed.fill(0);
      existing.seed = enrolment.seed;
      if (enrolment.label) existing.label = enrolment.label;
      existing.pending = true;
      delete existing.spentStep;
    } else {
      s.tokens.push({
        id: crypto.randomUUID(), token: enrolment.token, label: enrolment.label, seed: enrolment.seed,
        added: Math.floor(nowSeconds()), pending: true,
      });
    }
    await session.persist();
    clearAddForm();
    $<HTMLDetailsElement>("add").open = false;
    onAdded();
    // Back to the top of the list, where the new token is.
    $("tokens-title").focus();
    say(`${enrolment.label || enrolment.token} ${existing ? "replaced" : "added"}. ` +
      "It is pending: sign in once with its first passcode to confirm it.");
  } catch (e) {
    if (!(e instanceof EnrolmentError)) throw e;
    error.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

async function scan() {
  const box = $("scanner");
  try {
    box.hidden = false;
    scanner = await startScanner($<HTMLVideoElement>("camera"), guarded((text: string) => {
      stopScan();
      offerLink(text);
      if (!$("redeem-part").hidden) say("QR code read. Type the activation code.");
    }), (e) => {
      stopScan();
      say(failureText(e), "error");
    });
  } catch {
    box.hidden = true;
    say("The camera is not available here: paste the link instead.");
  }
}

function stopScan() {
  scanner?.stop();
  scanner = null;
  $("scanner").hidden = true;
}

export function mountAddToken(added: () => void) {
  onAdded = added;
  $("link").addEventListener("input", () => describe());
  $("import-form").addEventListener("submit", guarded(importEnrolment));
  $("scan").addEventListener("click", guarded(scan));
  $("scan-stop").addEventListener("click", stopScan);
}
