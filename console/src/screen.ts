// What every screen shares: the page's fixed parts, the session, the live
// regions for results and failures, and the in-page confirmation.
import { ApiError, setCsrf, type Session } from "./api";
import { h } from "./dom";

const view = document.getElementById("view") as HTMLElement;
const status = document.getElementById("status") as HTMLElement;
export const alertBox = document.getElementById("alert") as HTMLElement;
const nav = document.getElementById("nav") as HTMLElement;
const who = document.getElementById("who") as HTMLElement;
export const logoutButton = document.getElementById("logout") as HTMLButtonElement;

let session: Session | null = null;

export function currentSession(): Session | null {
  return session;
}

// The login screen, set by main.ts: a failure that says the session ended
// goes back to it without the screens importing one another.
let sessionEnded: (message: string) => void = () => {};
export function onSessionEnded(show: (message: string) => void): void {
  sessionEnded = show;
}

export function say(message: string): void {
  alertBox.textContent = "";
  status.textContent = message;
}

// A result said as the screen changes (a login, a deletion, a hand-over
// done) is about the move itself, so it stays for the one change after it.
let carried = false;
export function sayAcross(message: string): void {
  say(message);
  carried = true;
}

// leftScreen clears what the previous screen said, so that its result is
// never read as the new screen's; a result said across the move stays.
export function leftScreen(): void {
  alertBox.textContent = "";
  if (!carried) status.textContent = "";
  carried = false;
}

export function warn(message: string): void {
  status.textContent = "";
  alertBox.textContent = message;
}

// show replaces the screen and moves the focus to its heading, so that a
// keyboard or screen reader user starts at the top of what changed.
export function show(title: string, ...content: Node[]): void {
  const heading = h("h1", { tabindex: "-1" }, title);
  view.replaceChildren(heading, ...content);
  document.title = `${title} · Quorvin console`;
  heading.focus();
}

export function failed(error: unknown): void {
  if (error instanceof ApiError && error.status === 401 && session !== null) {
    session = null;
    sessionEnded("Your session has ended: log in again.");
    return;
  }
  warn(error instanceof Error ? error.message : "Something went wrong.");
}

export const can = {
  change: () => session?.role === "admin" || session?.role === "helpdesk",
  audit: () => session?.role === "admin" || session?.role === "auditor",
  admin: () => session?.role === "admin",
};

export function enterSession(made: Session): void {
  session = made;
  setCsrf(made.csrf);
  nav.hidden = false;
  (document.getElementById("nav-audit") as HTMLElement).hidden = !can.audit();
  (document.getElementById("nav-accounts") as HTMLElement).hidden = !can.admin();
  (document.getElementById("nav-bulk") as HTMLElement).hidden = !can.change();
  (document.getElementById("nav-enrol") as HTMLElement).hidden = !can.admin();
  (document.getElementById("nav-keys") as HTMLElement).hidden = !can.admin();
  who.hidden = false;
  who.textContent = `${made.name} (${made.role})`;
  logoutButton.hidden = false;
}

export function leaveSession(): void {
  session = null;
  setCsrf("");
  nav.hidden = true;
  who.hidden = true;
  logoutButton.hidden = true;
}

// confirmFirst asks in the page (never a native dialog) before a change
// that is hard to undo; the focus goes to the question and back.
export function confirmFirst(place: HTMLElement, question: string, yes: string, act: () => Promise<void>): void {
  const opener = document.activeElement as HTMLElement | null;
  const yesButton = h("button", { type: "button", class: "danger" }, yes);
  const noButton = h("button", { type: "button", class: "quiet" }, "Cancel");
  const box = h("div", { class: "confirm", role: "group", "aria-label": question, tabindex: "-1" }, h("p", {}, question), yesButton, noButton);
  const close = () => {
    box.remove();
    opener?.focus();
  };
  yesButton.addEventListener("click", () => {
    box.remove();
    void act();
  });
  noButton.addEventListener("click", close);
  box.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
  place.replaceChildren(box);
  yesButton.focus();
}

