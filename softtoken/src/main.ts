import "./style.css";
import { EnrolmentError, payloadFromText, redeemEnrolment } from "./enrolment";
import { groupPasscode, passcodeAt, secondsLeftInStep, timeStepOf } from "./passcode";
import { startScanner, type Scanner } from "./scanner";
import { hasVault } from "./storage";
import { MIN_PIN_LENGTH, type OpenVault, type StoredToken } from "./vault";
import { checkWait, createStore, remainingMs, saveTokens, tryPin, type WaitSeen } from "./vault-store";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

const views = { setup: $("setup-view"), unlock: $("unlock-view"), tokens: $("tokens-view") };
const statusLine = $<HTMLParagraphElement>("status");
const lockButton = $<HTMLButtonElement>("lock");
const list = $<HTMLUListElement>("token-list");
const linkField = $<HTMLTextAreaElement>("link");
const activationField = $<HTMLInputElement>("activation");
const template = $<HTMLTemplateElement>("token-template");

// Held in memory only while unlocked.
let vault: OpenVault | null = null;
let tokens: StoredToken[] = [];
let shownStep = -1;
let pendingPayload: string | null = null;
let scanner: Scanner | null = null;

const nowSeconds = () => Date.now() / 1000;
// Away longer than this, the app locks itself: a phone left unlocked on a
// table does not keep showing passcodes.
const LOCK_AFTER_HIDDEN_MS = 5 * 60 * 1000;
let hiddenSince = 0;

function show(view: keyof typeof views) {
  for (const [name, element] of Object.entries(views)) element.hidden = name !== view;
  lockButton.hidden = view !== "tokens";
  const first = views[view].querySelector<HTMLElement>("input, textarea");
  if (view !== "tokens") first?.focus();
}

function say(text: string) {
  statusLine.textContent = text;
}

// What the holder reads when a step fails for a reason of the browser's (its
// storage full or refused, a lock not granted): never nothing.
function failureText(e: unknown): string {
  const reason = e instanceof Error && e.message ? ` (${e.message})` : "";
  return `Something went wrong here${reason}. Reload the app and try again.`;
}

// A handler whose failure shows on the page.
const guarded = <A extends unknown[]>(action: (...args: A) => Promise<unknown>) => (...args: A) => {
  action(...args).catch((e) => say(failureText(e)));
};

// The app's own question in place of the browser's confirm(): the holder
// answers in the page, by button or Escape (which keeps things as they are).
function ask(text: string, yes: string, no: string): Promise<boolean> {
  const dialog = $<HTMLDialogElement>("ask-dialog");
  $("ask-text").textContent = text;
  $("ask-yes").textContent = yes;
  $("ask-no").textContent = no;
  dialog.returnValue = "";
  dialog.showModal();
  $("ask-no").focus();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
  });
}

// A link opened from a message: its payload is taken from the address at
// once, so that it stays neither in the address bar nor in the history.
function takeLinkFromAddress() {
  if (!location.hash.startsWith("#enrol=")) return;
  try {
    pendingPayload = payloadFromText(location.hash);
  } catch {
    pendingPayload = null;
  }
  history.replaceState(null, "", location.pathname + location.search);
}

function offerPendingLink() {
  if (!pendingPayload) return;
  linkField.value = pendingPayload;
  pendingPayload = null;
  ($("add") as HTMLDetailsElement).open = true;
  say("Enrolment link received. Type the activation code you were given.");
  activationField.focus();
}

async function persist() {
  if (!vault) return;
  await saveTokens(vault, tokens);
}

function lock() {
  for (const t of tokens) t.seed.fill(0);
  tokens = [];
  vault = null;
  shownStep = -1;
  list.replaceChildren();
  linkField.value = "";
  activationField.value = "";
  scanner?.stop();
  show("unlock");
  void refreshWait();
}

// ----- the list of tokens -----

function render() {
  list.replaceChildren();
  $("empty").hidden = tokens.length > 0;
  if (tokens.length === 0) ($("add") as HTMLDetailsElement).open = true;
  for (const token of tokens) {
    const item = template.content.firstElementChild!.cloneNode(true) as HTMLLIElement;
    item.dataset.id = token.id;
    const title = token.label || token.token;
    item.querySelector(".label")!.textContent = title;
    item.querySelector(".token-id")!.textContent = token.label && token.label !== token.token ? token.token : "";
    item.setAttribute("aria-label", `Token ${title}`);
    item.querySelector<HTMLButtonElement>(".copy")!.addEventListener("click", () => copy(token, item));
    item.querySelector<HTMLButtonElement>(".rename")!.addEventListener("click", () => rename(token, item));
    item.querySelector<HTMLButtonElement>(".delete")!.addEventListener("click", () => remove(token));
    list.append(item);
  }
  shownStep = -1;
  void tick();
}

async function tick() {
  const now = nowSeconds();
  const step = timeStepOf(now);
  const left = secondsLeftInStep(now);
  for (const item of list.querySelectorAll<HTMLLIElement>("li.token")) {
    const progress = item.querySelector("progress")!;
    progress.value = left;
    progress.setAttribute("aria-label", `${left} seconds until the next passcode`);
    item.querySelector(".seconds")!.textContent = `${left} s`;
  }
  if (step === shownStep) return;
  shownStep = step;
  for (const token of tokens) {
    const passcode = await passcodeAt(token.seed, now);
    const item = list.querySelector<HTMLLIElement>(`li[data-id="${token.id}"]`);
    const field = item?.querySelector<HTMLParagraphElement>(".passcode");
    if (field) {
      field.textContent = groupPasscode(passcode);
      field.dataset.step = String(step);
    }
  }
}

async function copy(token: StoredToken, item: HTMLLIElement) {
  const passcode = await passcodeAt(token.seed, nowSeconds());
  const button = item.querySelector<HTMLButtonElement>(".copy")!;
  try {
    await navigator.clipboard.writeText(passcode);
    button.textContent = "Copied";
    say(`Passcode of ${token.label || token.token} copied.`);
  } catch {
    say("This browser does not allow copying here: read the passcode from the screen.");
  }
  setTimeout(() => (button.textContent = "Copy"), 2000);
}

function rename(token: StoredToken, item: HTMLLIElement) {
  const head = item.querySelector<HTMLDivElement>(".token-head")!;
  const form = document.createElement("form");
  form.className = "rename-form";
  const label = document.createElement("label");
  const inputId = `rename-${token.id}`;
  label.htmlFor = inputId;
  label.textContent = "Name";
  const input = document.createElement("input");
  input.id = inputId;
  input.value = token.label;
  input.maxLength = 64;
  const save = document.createElement("button");
  save.type = "submit";
  save.textContent = "Save";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "quiet";
  cancel.textContent = "Cancel";
  form.append(label, input, save, cancel);
  head.replaceWith(form);
  input.focus();
  cancel.addEventListener("click", () => render());
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    token.label = input.value.trim();
    await persist();
    render();
    say("Name saved.");
  });
}

async function remove(token: StoredToken) {
  const name = token.label || token.token;
  if (!(await ask(`Delete ${name} from this device? Its passcodes cannot be shown again without a new enrolment.`,
    "Delete", "Cancel"))) return;
  token.seed.fill(0);
  tokens = tokens.filter((t) => t !== token);
  await persist();
  render();
  say(`${name} deleted.`);
}

// ----- adding a token -----

async function importEnrolment(event: SubmitEvent) {
  event.preventDefault();
  const error = $("import-error");
  const button = $<HTMLButtonElement>("import-button");
  error.textContent = "";
  button.disabled = true;
  try {
    const enrolment = await redeemEnrolment(payloadFromText(linkField.value), activationField.value, nowSeconds());
    const existing = tokens.find((t) => t.token === enrolment.token);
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
    } else {
      tokens.push({
        id: crypto.randomUUID(),
        token: enrolment.token,
        label: enrolment.label,
        seed: enrolment.seed,
        added: Math.floor(nowSeconds()),
      });
    }
    await persist();
    linkField.value = "";
    activationField.value = "";
    ($("add") as HTMLDetailsElement).open = false;
    render();
    say(`${enrolment.label || enrolment.token} ${existing ? "replaced" : "added"}. Use its first passcode to confirm it.`);
  } catch (e) {
    error.textContent = e instanceof EnrolmentError ? e.message : "The token could not be added.";
  } finally {
    button.disabled = false;
  }
}

async function scan() {
  const box = $("scanner");
  try {
    box.hidden = false;
    scanner = await startScanner($<HTMLVideoElement>("camera"), (text) => {
      linkField.value = text;
      stopScan();
      say("QR code read. Type the activation code.");
      activationField.focus();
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

// ----- PIN -----

async function setUp(event: SubmitEvent) {
  event.preventDefault();
  const pin = $<HTMLInputElement>("setup-pin");
  const again = $<HTMLInputElement>("setup-pin2");
  const error = $("setup-error");
  if (pin.value.length < MIN_PIN_LENGTH) {
    error.textContent = `The PIN needs at least ${MIN_PIN_LENGTH} characters.`;
    return;
  }
  if (pin.value !== again.value) {
    error.textContent = "The two PINs differ.";
    return;
  }
  error.textContent = "";
  vault = await createStore(pin.value);
  pin.value = again.value = "";
  tokens = [];
  show("tokens");
  render();
  offerPendingLink();
}

// What this tab has seen of the wrong-PIN wait, and its count-down.
let seen: WaitSeen | null = null;
let waitTimer: ReturnType<typeof setInterval> | undefined;

function showWait(prefix: string) {
  const error = $("unlock-error");
  const button = $<HTMLButtonElement>("unlock-button");
  clearInterval(waitTimer);
  const update = () => {
    const left = Math.ceil(remainingMs(seen) / 1000);
    button.disabled = left > 0;
    $("unlock-wait-hint").hidden = left <= 0;
    if (left > 0) error.textContent = `${prefix} Try again in ${left} s.`;
    return left;
  };
  if (update() <= 0) return;
  let ticks = 0;
  waitTimer = setInterval(() => {
    // Every few seconds the count-down is written back, so that a reload
    // takes it up where it was.
    if (update() <= 0 || ++ticks % 5 === 0) {
      void checkWait(seen).then((s) => {
        seen = s;
        if (update() <= 0) {
          clearInterval(waitTimer);
          error.textContent = "";
        }
      }, (e) => say(failureText(e)));
    }
  }, 1000);
}

async function refreshWait() {
  seen = await checkWait(seen);
  showWait("Too many wrong PINs.");
}

async function unlock(event: SubmitEvent) {
  event.preventDefault();
  const pin = $<HTMLInputElement>("unlock-pin");
  const error = $("unlock-error");
  const button = $<HTMLButtonElement>("unlock-button");
  if (button.disabled) return;
  error.textContent = "";
  button.disabled = true;
  try {
    const result = await tryPin(pin.value, seen);
    pin.value = "";
    if (result.kind === "no-vault") return show("setup");
    if (result.kind === "opened") {
      clearInterval(waitTimer);
      seen = null;
      vault = result.vault;
      tokens = result.tokens;
      show("tokens");
      render();
      offerPendingLink();
      return;
    }
    seen = result.seen;
    if (remainingMs(seen) <= 0) error.textContent = "Wrong PIN.";
    else showWait(result.kind === "wrong" ? "Wrong PIN." : "Too many wrong PINs.");
  } finally {
    button.disabled = remainingMs(seen) > 0;
  }
}

// ----- start -----

async function start() {
  takeLinkFromAddress();
  window.addEventListener("hashchange", () => {
    takeLinkFromAddress();
    if (vault) offerPendingLink();
  });
  $("setup-form").addEventListener("submit", guarded((e: Event) => setUp(e as SubmitEvent)));
  $("unlock-form").addEventListener("submit", guarded((e: Event) => unlock(e as SubmitEvent)));
  $("import-form").addEventListener("submit", guarded((e: Event) => importEnrolment(e as SubmitEvent)));
  $("scan").addEventListener("click", guarded(scan));
  $("scan-stop").addEventListener("click", stopScan);
  lockButton.addEventListener("click", lock);
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) hiddenSince = Date.now();
    else if (vault && Date.now() - hiddenSince > LOCK_AFTER_HIDDEN_MS) lock();
  });
  setInterval(() => void tick(), 1000);

  const stored = await hasVault();
  show(stored ? "unlock" : "setup");
  if (stored) await refreshWait();
  if (pendingPayload) say("Enrolment link received. Unlock or set up the app to add it.");

  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register("./sw.js").catch(() => {
      // Without the worker the app still runs; it only will not open offline.
    });
  }
}

void start();
