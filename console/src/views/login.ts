// Log in: name, password and a passcode of the account's own token.
import { api, ApiError } from "../api";
import { field, h } from "../dom";
import { enterSession, leaveSession, sayAcross, show, warn } from "../screen";

export function showLogin(message = ""): void {
  leaveSession();
  const name = field("Name", { name: "name", autocomplete: "username", required: true });
  const password = field("Password", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const passcode = field(
    "Passcode",
    { name: "passcode", inputmode: "numeric", autocomplete: "one-time-code", required: true },
    "The eight digits your own token shows now.",
  );
  const form = h("form", { novalidate: true }, name.wrapper, password.wrapper, passcode.wrapper, h("button", { type: "submit" }, "Log in"));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void (async () => {
      try {
        const made = await api.login(name.input.value, password.input.value, passcode.input.value);
        password.input.value = "";
        passcode.input.value = "";
        enterSession(made);
        sayAcross(`Logged in as ${made.name}.`);
        if (location.hash === "#/search") window.dispatchEvent(new HashChangeEvent("hashchange"));
        else location.hash = "#/search";
      } catch (error) {
        password.input.value = "";
        passcode.input.value = "";
        warn(error instanceof ApiError && error.status === 429 ? error.message : "The name, password or passcode is wrong.");
        name.input.focus();
      }
    })();
  });
  show("Log in", form);
  if (message !== "") warn(message);
}
