// The list of tokens: each one's passcode and count-down, copy, rename and
// delete, and a new token's pending state until the holder has used its
// first passcode (which is then spent, and not shown as usable again).
import { groupPasscode, passcodeAt, secondsLeftInStep, timeStepOf } from "../passcode";
import * as session from "../session";
import { type StoredToken } from "../vault";
import { ask } from "./dialog";
import { $, guarded } from "./dom";
import { say } from "./status";

const nowSeconds = () => Date.now() / 1000;
let shownStep = -1;
let onMove: (token: StoredToken) => void = () => {};

const list = () => $<HTMLUListElement>("token-list");
const nameOf = (token: StoredToken) => token.label || token.token;

export function mountTokens(move: (token: StoredToken) => void) {
  onMove = move;
  setInterval(guarded(tick), 1000);
}

export function clearTokens() {
  shownStep = -1;
  list().replaceChildren();
}

export function renderTokens() {
  const tokens = session.tokens();
  const template = $<HTMLTemplateElement>("token-template");
  list().replaceChildren();
  $("empty").hidden = tokens.length > 0;
  if (tokens.length === 0) $<HTMLDetailsElement>("add").open = true;
  for (const token of tokens) {
    const item = template.content.firstElementChild!.cloneNode(true) as HTMLLIElement;
    item.dataset.id = token.id;
    item.querySelector(".label")!.textContent = nameOf(token);
    item.querySelector(".token-id")!.textContent = token.label && token.label !== token.token ? token.token : "";
    item.setAttribute("aria-label", `Token ${nameOf(token)}`);
    const pending = item.querySelector<HTMLElement>(".pending")!;
    pending.hidden = !token.pending;
    item.querySelector<HTMLButtonElement>(".confirmed")!.hidden = !token.pending;
    item.querySelector(".copy")!.addEventListener("click", guarded(() => copy(token, item)));
    item.querySelector(".rename")!.addEventListener("click", () => rename(token, item));
    item.querySelector(".delete")!.addEventListener("click", guarded(() => remove(token)));
    item.querySelector(".move")!.addEventListener("click", () => onMove(token));
    item.querySelector(".confirmed")!.addEventListener("click", guarded(() => confirmed(token)));
    list().append(item);
  }
  shownStep = -1;
  guarded(tick)();
}

async function tick() {
  const tokens = session.tokens();
  if (tokens.length === 0) return;
  const now = nowSeconds();
  const step = timeStepOf(now);
  const left = secondsLeftInStep(now);
  for (const item of list().querySelectorAll<HTMLLIElement>("li.token")) {
    const progress = item.querySelector("progress")!;
    progress.value = left;
    progress.setAttribute("aria-label", `${left} seconds until the next passcode`);
    item.querySelector(".seconds")!.textContent = `${left} s`;
    const token = tokens.find((t) => t.id === item.dataset.id);
    if (token?.spentStep === step) {
      item.querySelector(".passcode")!.textContent = "";
      item.querySelector<HTMLElement>(".spent")!.textContent = `Used. The next passcode comes in ${left} s.`;
    }
  }
  if (step === shownStep) return;
  shownStep = step;
  for (const token of tokens) {
    const item = list().querySelector<HTMLLIElement>(`li[data-id="${token.id}"]`);
    if (!item) continue;
    const field = item.querySelector<HTMLParagraphElement>(".passcode")!;
    const spent = item.querySelector<HTMLElement>(".spent")!;
    const copyButton = item.querySelector<HTMLButtonElement>(".copy")!;
    const isSpent = token.spentStep === step;
    copyButton.disabled = isSpent;
    spent.hidden = !isSpent;
    field.hidden = isSpent;
    if (isSpent) continue;
    field.textContent = groupPasscode(await passcodeAt(token.seed, now));
    field.dataset.step = String(step);
  }
}

async function copy(token: StoredToken, item: HTMLLIElement) {
  const passcode = await passcodeAt(token.seed, nowSeconds());
  const button = item.querySelector<HTMLButtonElement>(".copy")!;
  try {
    await navigator.clipboard.writeText(passcode);
    button.textContent = "Copied";
    say(`Passcode of ${nameOf(token)} copied.`);
  } catch {
    say("This browser does not allow copying here: read the passcode from the screen.");
  }
  setTimeout(() => (button.textContent = "Copy"), 2000);
}

// The holder has signed in with the first passcode: the token is confirmed,
// and that passcode is spent until the next minute.
async function confirmed(token: StoredToken) {
  token.pending = false;
  token.spentStep = timeStepOf(nowSeconds());
  await session.persist();
  renderTokens();
  say(`${nameOf(token)} is ready. Each sign-in takes a new passcode.`);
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
  const buttons = document.createElement("div");
  buttons.className = "actions";
  const save = document.createElement("button");
  save.type = "submit";
  save.textContent = "Save";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "quiet";
  cancel.textContent = "Cancel";
  buttons.append(save, cancel);
  form.append(label, input, buttons);
  head.replaceWith(form);
  input.focus();
  cancel.addEventListener("click", () => renderTokens());
  form.addEventListener("submit", guarded(async (event: Event) => {
    event.preventDefault();
    token.label = input.value.trim();
    await session.persist();
    renderTokens();
    say("Name saved.");
  }));
}

async function remove(token: StoredToken) {
  const name = nameOf(token);
  if (!(await ask(`Delete ${name} from this device? Its passcodes cannot be shown again without a new enrolment.`,
    "Delete", "Cancel"))) return;
  const s = session.current();
  if (!s) return;
  token.seed.fill(0);
  s.tokens = s.tokens.filter((t) => t !== token);
  await session.persist();
  renderTokens();
  say(`${name} deleted.`);
  $("tokens-title").focus();
}
