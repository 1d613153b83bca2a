// The browser's own install prompt, offered where the browser offers it
// (beforeinstallprompt), as a button in the title bar.
import { $, guarded } from "./dom";
import { say } from "./status";

interface InstallPrompt extends Event {
  prompt(): Promise<void>;
  userChoice: Promise<{ outcome: "accepted" | "dismissed" }>;
}

export function mountInstall() {
  let offered: InstallPrompt | null = null;
  const button = $<HTMLButtonElement>("install");
  window.addEventListener("beforeinstallprompt", (event) => {
    event.preventDefault();
    offered = event as InstallPrompt;
    button.hidden = false;
  });
  window.addEventListener("appinstalled", () => {
    button.hidden = true;
    say("The app is installed: open it from the home screen.");
  });
  button.addEventListener("click", guarded(async () => {
    if (!offered) return;
    const prompt = offered;
    offered = null;
    button.hidden = true;
    await prompt.prompt();
    const { outcome } = await prompt.userChoice;
    say(outcome === "accepted" ? "Installing the app." : "Not installed: the app works in the browser as well.");
  }));
}
