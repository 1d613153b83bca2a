// The app's own question in place of the browser's confirm(): a modal dialog
// in the page's style, answered by button or Escape (which keeps things as
// they are), focus back where it was afterwards.
import { $ } from "./dom";

export function ask(text: string, yes: string, no: string): Promise<boolean> {
  const dialog = $<HTMLDialogElement>("ask-dialog");
  const back = document.activeElement as HTMLElement | null;
  $("ask-text").textContent = text;
  $("ask-yes").textContent = yes;
  $("ask-no").textContent = no;
  dialog.returnValue = "";
  dialog.showModal();
  $("ask-no").focus();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      if (back?.isConnected) back.focus();
      resolve(dialog.returnValue === "yes");
    }, { once: true });
  });
}
