// Bulk enrolment from a list, for admins: the list enrol --from reads, typed
// or read from a file, sent in parts the service takes; each line's outcome
// in a table; the links and the activation codes of those enrolled as two
// files made in the page, each downloadable once and then dropped (send
// them to the holders by different channels). Nothing is kept elsewhere.
import "./devices.css";
import { h } from "../dom";
import { devicesApi, enrolLinesPerRequest, type EnrolResult } from "../devices_api";
import { failed, say, show, warn } from "../screen";

// The part of a request's body the list may take (the service reads 4 KiB).
const partBytes = 3000;

const isEntry = (line: string): boolean => line.trim() !== "" && !line.trimStart().startsWith("#");

// parts splits the list into what one request takes, keeping each line's
// number: comments and blank lines go as empty lines.
export function parts(text: string): { first: number; text: string }[] | string {
  const lines = text.split(/\r?\n/);
  const out: { first: number; text: string }[] = [];
  let current: string[] = [];
  let first = 1;
  let entries = 0;
  let bytes = 0;
  lines.forEach((line, index) => {
    const kept = isEntry(line) ? line : "";
    const size = new TextEncoder().encode(kept).length + 1;
    if (size > partBytes) throw new RangeError(`line ${index + 1} is too long`);
    if (entries === enrolLinesPerRequest || (kept !== "" && bytes + size > partBytes)) {
      out.push({ first, text: current.join("\n") });
      current = [];
      first = index + 1;
      entries = 0;
      bytes = 0;
    }
    current.push(kept);
    bytes += size;
    if (kept !== "") entries++;
  });
  if (entries > 0) out.push({ first, text: current.join("\n") });
  return out.length === 0 ? "The list names no token." : out;
}

// download offers |content| as a file the page made, once.
function downloadOnce(label: string, fileName: string, content: { text: string }): HTMLButtonElement {
  const button = h("button", { type: "button" }, label);
  button.addEventListener("click", () => {
    const url = URL.createObjectURL(new Blob([content.text], { type: "text/plain" }));
    const anchor = h("a", { href: url, download: fileName, hidden: true });
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    content.text = "";
    button.disabled = true;
    button.textContent = `${label}: downloaded, not kept`;
    say(`${fileName} downloaded. The page no longer holds it.`);
  });
  return button;
}

function resultsTable(results: EnrolResult[]): HTMLElement {
  return h(
    "table",
    {},
    h("caption", {}, "Each line of the list"),
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Line"), h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Outcome"), h("th", { scope: "col" }, "Why"))),
    h(
      "tbody",
      {},
      ...results.map((result) =>
        h(
          "tr",
          {},
          h("td", {}, String(result.line)),
          h("td", {}, result.token),
          h("td", { class: result.outcome === "done" ? "outcome-done" : "outcome-other" }, result.outcome === "done" ? "enrolled" : result.outcome),
          h("td", {}, result.problem ?? (result.expires ? `pending until ${result.expires.replace("T", " ").replace("Z", " UTC")}` : "")),
        ),
      ),
    ),
  );
}

export function showEnrol(): void {
  const listId = "enrol-list";
  const list = h("textarea", { id: listId, class: "list", name: "list", rows: "8", spellcheck: "false", "aria-describedby": `${listId}-hint` });
  const file = h("input", { id: "enrol-file", type: "file", accept: ".txt,.csv,.list,text/plain" });
  const send = h("button", { type: "submit" }, "Enrol");
  const results = h("div", { "aria-live": "polite" });
  file.addEventListener("change", () => {
    const chosen = file.files?.[0];
    if (chosen === undefined) return;
    void chosen.text().then((text) => {
      list.value = text;
      say(`${chosen.name} read: ${text.split(/\r?\n/).filter(isEntry).length} tokens listed.`);
    });
  });
  const form = h(
    "form",
    { "aria-labelledby": "enrol-form" },
    h("h2", { id: "enrol-form" }, "The list"),
    h(
      "div",
      { class: "field wide" },
      h("label", { for: listId }, "Tokens to enrol"),
      h(
        "p",
        { id: `${listId}-hint`, class: "hint" },
        "One token a line, as quorvin enrol --from reads it: the token id, then user=USER if it belongs to a user, then the holder's label. Lines starting with # are skipped.",
      ),
      list,
    ),
    h("div", { class: "field" }, h("label", { for: "enrol-file" }, "Or read the list from a file"), file),
    send,
  );
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    let split: ReturnType<typeof parts>;
    try {
      split = parts(list.value);
    } catch (error) {
      warn(error instanceof Error ? `The list: ${error.message}.` : "The list cannot be read.");
      return;
    }
    if (typeof split === "string") {
      warn(split);
      return;
    }
    send.disabled = true;
    void (async () => {
      const all: EnrolResult[] = [];
      try {
        for (const [index, part] of split.entries()) {
          say(`Enrolling part ${index + 1} of ${split.length}…`);
          const answer = await devicesApi.enrol(part.text);
          for (const result of answer.results) all.push({ ...result, line: result.line + part.first - 1 });
        }
      } catch (error) {
        failed(error);
      } finally {
        send.disabled = false;
      }
      const enrolled = all.filter((result) => result.outcome === "done");
      const links = { text: enrolled.map((result) => `${result.token}\t${result.link ?? ""}\n`).join("") };
      const codes = { text: enrolled.map((result) => `${result.token}\t${result.activation_code ?? ""}\n`).join("") };
      for (const result of all) {
        delete result.link;
        delete result.activation_code;
      }
      list.value = "";
      results.replaceChildren(
        h("h2", {}, "Outcome"),
        resultsTable(all),
        ...(enrolled.length > 0
          ? [h(
              "div",
              { class: "actions" },
              h("p", {}, "Hand the links and the activation codes to the holders by different channels. Each file can be downloaded once; the page then drops it."),
              downloadOnce("Download the links", "enrolment-links.txt", links),
              downloadOnce("Download the activation codes", "activation-codes.txt", codes),
            )]
          : []),
      );
      say(`${enrolled.length} of ${all.length} line${all.length === 1 ? "" : "s"} enrolled.`);
    })();
  });
  show(
    "Enrol from a list",
    h("p", {}, "Each token listed gets a new enrolment, pending for 24 hours until its holder's first passcode confirms it. A token that exists already is left as it is: replace its device from its own screen."),
    form,
    results,
  );
}
