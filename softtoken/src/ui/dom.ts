// The page's elements by id, and the one way a handler is attached: a
// failure in it reaches the holder as a message, never only the console.
import { say } from "./status";

export const $ = <T extends HTMLElement>(id: string) => {
  const element = document.getElementById(id);
  if (!element) throw new Error(`the page has no #${id}`);
  return element as T;
};

// The reason shown is the browser's (storage refused, a lock not granted),
// never anything of the holder's: no PIN, code or seed reaches an Error here.
export function failureText(e: unknown): string {
  const reason = e instanceof Error && e.message ? ` (${e.message})` : "";
  return `Something went wrong here${reason}. Reload the app and try again.`;
}

export const guarded = <A extends unknown[]>(action: (...args: A) => unknown) => (...args: A): void => {
  try {
    Promise.resolve(action(...args)).catch((e) => say(failureText(e), "error"));
  } catch (e) {
    say(failureText(e), "error");
  }
};
