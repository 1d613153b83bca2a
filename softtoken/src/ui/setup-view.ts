// The first screen: the holder chooses the PIN that seals the vault.
import { MIN_PIN_LENGTH, type OpenVault } from "../vault";
import { createStore } from "../vault-store";
import { $, guarded } from "./dom";

export function mountSetup(onCreated: (vault: OpenVault) => void) {
  $("setup-form").addEventListener("submit", guarded(async (event: Event) => {
    event.preventDefault();
    const pin = $<HTMLInputElement>("setup-pin");
    const again = $<HTMLInputElement>("setup-pin2");
    const error = $("setup-error");
    const problem = pinProblem(pin.value, again.value);
    error.textContent = problem;
    if (problem) return;
    const button = $<HTMLButtonElement>("setup-button");
    button.disabled = true;
    try {
      const vault = await createStore(pin.value);
      pin.value = again.value = "";
      onCreated(vault);
    } finally {
      button.disabled = false;
    }
  }));
}

// What is wrong with a new PIN and its repetition, or "" when nothing is.
export function pinProblem(pin: string, again: string): string {
  if (pin.length < MIN_PIN_LENGTH) return `The PIN needs at least ${MIN_PIN_LENGTH} characters.`;
  if (pin !== again) return "The two PINs differ.";
  return "";
}
