// The live region: every change of state is said there, politely, and said
// once; a message belongs to the view it was said in and goes with it.
const line = () => document.getElementById("status") as HTMLParagraphElement;

export function say(text: string, kind: "info" | "error" = "info") {
  const status = line();
  status.textContent = text;
  status.classList.toggle("error", kind === "error");
}

export function clearStatus() {
  say("");
}
