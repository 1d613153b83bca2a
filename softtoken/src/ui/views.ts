// Which view is shown. A new view takes the focus to its heading (a screen
// reader reads where the holder is), and the messages of the last one go;
// the coordinator says in the live region what changed.
import { $ } from "./dom";
import { clearStatus } from "./status";

export type ViewName = "setup" | "unlock" | "tokens" | "change-pin" | "move";
const names: ViewName[] = ["setup", "unlock", "tokens", "change-pin", "move"];

export function show(view: ViewName) {
  for (const name of names) {
    const element = document.getElementById(`${name}-view`);
    if (element) element.hidden = name !== view;
  }
  $("lock").hidden = view === "setup" || view === "unlock";
  clearStatus();
  for (const error of document.querySelectorAll<HTMLElement>(`#${view}-view .error`)) error.textContent = "";
  const heading = $(`${view}-view`).querySelector<HTMLElement>("h2");
  heading?.focus();
}
