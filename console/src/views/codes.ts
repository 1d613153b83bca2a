// A user's new backup codes, on a screen of their own, once: the codes live
// in this module only from the answer that issued them until this screen
// draws them, and go when the help desk leaves it. Reloading or coming back
// shows nothing; the service never answers them again. Printable: the print
// stylesheet leaves the codes and their user alone on the page.
import { h } from "../dom";
import { say, show } from "../screen";

let handed: { user: string; codes: string[] } | null = null;

// handOver keeps |codes| for the codes screen of |user| and goes there.
export function handOver(user: string, codes: string[]): void {
  handed = { user, codes };
  location.hash = `#/codes/${encodeURIComponent(user)}`;
}

export function showCodes(user: string): void {
  const mine = handed !== null && handed.user === user ? handed.codes : null;
  handed = null;
  const back = h("a", { href: `#/user/${encodeURIComponent(user)}` }, `Back to ${user}`);
  if (mine === null) {
    show(
      `Backup codes of ${user}`,
      h("p", {}, "Backup codes are shown once, when they are issued, and never again. Issue a new set from the user's screen if these were lost: it replaces the old one."),
      back,
    );
    return;
  }
  const print = h("button", { type: "button", class: "no-print" }, "Print");
  print.addEventListener("click", () => window.print());
  show(
    `Backup codes of ${user}`,
    h(
      "p",
      { class: "no-print" },
      "Shown this once. Read them to the holder or print this page for them; each code logs in once, in place of a passcode. Leaving this screen removes them from it.",
    ),
    h("p", { class: "print-only" }, `Quorvin backup codes for ${user}. Each logs in once, in place of a passcode. Keep them apart from your device.`),
    h("ol", { class: "codes", "aria-label": `Backup codes of ${user}` }, ...mine.map((code) => h("li", {}, h("code", {}, code)))),
    h("div", { class: "actions no-print" }, print, back),
  );
  say(`${mine.length} backup codes issued for ${user}; any earlier ones no longer work.`);
}
