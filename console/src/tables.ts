// The tables and words screens share: a token's state in words, and
// events with where they came from.
import { type LoggedEvent } from "./api";
import { h } from "./dom";

export function stateWords(token: { disabled: boolean; pending: boolean; locked: boolean; failures: number }): string {
  const words: string[] = [];
  if (token.disabled) words.push("disabled");
  if (token.pending) words.push("enrolment pending");
  if (token.locked) words.push("locked");
  if (token.failures > 0) words.push(`${token.failures} failure${token.failures === 1 ? "" : "s"}`);
  return words.length === 0 ? "in use" : words.join(", ");
}

function origin(event: LoggedEvent): string {
  const parts: string[] = [];
  if (event.front_end !== null) parts.push(`via ${event.front_end}`);
  const told: [string, string | null][] = [
    ["client", event.peer],
    ["NAS", event.nas],
    ["calling station", event.calling_station],
    ["PAM service", event.pam_service],
    ["host", event.pam_rhost],
    ["TTY", event.pam_tty],
  ];
  for (const [name, value] of told) if (value !== null) parts.push(`${name} ${value}`);
  return parts.join(", ");
}

export function eventsTable(caption: string, events: LoggedEvent[], withToken: boolean): HTMLElement {
  const rows = events.map((event) =>
    h(
      "tr",
      {},
      h("td", {}, event.time.replace("T", " ").replace("Z", " UTC")),
      withToken ? h("td", {}, event.token) : null,
      h("td", {}, event.console ? `${event.console.action} by ${event.console.account} (${event.console.role})` : event.result),
      h("td", {}, event.console ? event.result : event.explained),
      h("td", {}, origin(event)),
    ),
  );
  return h(
    "table",
    {},
    h("caption", {}, caption),
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { scope: "col" }, "Time"),
        withToken ? h("th", { scope: "col" }, "Token") : null,
        h("th", { scope: "col" }, "What"),
        h("th", { scope: "col" }, "Why"),
        h("th", { scope: "col" }, "From"),
      ),
    ),
    h("tbody", {}, ...rows),
  );
}

// At a phone's width a table's heading row is gone (style.css shows each row
// as a card): every cell takes its column's heading as data-label, which
// the stylesheet shows above the cell, so that a token's link and its
// user's link do not look alike.
export function nameCellsByColumn(root: HTMLElement): void {
  for (const table of root.querySelectorAll("table")) {
    const headings = [...table.querySelectorAll("thead th")].map((th) => th.textContent?.trim() ?? "");
    for (const row of table.querySelectorAll("tbody tr"))
      [...row.children].forEach((cell, column) => {
        const heading = headings[column] ?? "";
        if (heading !== "" && cell.getAttribute("data-label") !== heading) cell.setAttribute("data-label", heading);
      });
  }
}
