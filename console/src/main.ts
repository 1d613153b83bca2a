// The console's pages: log in, find a token, see and change it, the audit
// and the accounts. One page; the address's fragment names the screen
// (#/search, #/token/ID, #/audit, #/accounts). What the role may not do is
// not offered, and the service refuses it anyway.
import "./style.css";
import { api, ApiError, setCsrf, type Account, type LoggedEvent, type Role, type Session } from "./api";
import { field, h, select } from "./dom";

const view = document.getElementById("view") as HTMLElement;
const status = document.getElementById("status") as HTMLElement;
const alertBox = document.getElementById("alert") as HTMLElement;
const nav = document.getElementById("nav") as HTMLElement;
const who = document.getElementById("who") as HTMLElement;
const logoutButton = document.getElementById("logout") as HTMLButtonElement;

let session: Session | null = null;

function say(message: string): void {
  alertBox.textContent = "";
  status.textContent = message;
}

function warn(message: string): void {
  status.textContent = "";
  alertBox.textContent = message;
}

// show replaces the screen and moves the focus to its heading, so that a
// keyboard or screen reader user starts at the top of what changed.
function show(title: string, ...content: Node[]): void {
  const heading = h("h1", { tabindex: "-1" }, title);
  view.replaceChildren(heading, ...content);
  document.title = `${title} · Quorvin console`;
  heading.focus();
}

function failed(error: unknown): void {
  if (error instanceof ApiError && error.status === 401 && session !== null) {
    session = null;
    showLogin("Your session has ended: log in again.");
    return;
  }
  warn(error instanceof Error ? error.message : "Something went wrong.");
}

const can = {
  change: () => session?.role === "admin" || session?.role === "helpdesk",
  audit: () => session?.role === "admin" || session?.role === "auditor",
  admin: () => session?.role === "admin",
};

function enterSession(made: Session): void {
  session = made;
  setCsrf(made.csrf);
  nav.hidden = false;
  (document.getElementById("nav-audit") as HTMLElement).hidden = !can.audit();
  (document.getElementById("nav-accounts") as HTMLElement).hidden = !can.admin();
  who.hidden = false;
  who.textContent = `${made.name} (${made.role})`;
  logoutButton.hidden = false;
}

function leaveSession(): void {
  session = null;
  setCsrf("");
  nav.hidden = true;
  who.hidden = true;
  logoutButton.hidden = true;
}

// confirmFirst asks in the page (never a native dialog) before a change
// that is hard to undo; the focus goes to the question and back.
function confirmFirst(place: HTMLElement, question: string, yes: string, act: () => Promise<void>): void {
  const opener = document.activeElement as HTMLElement | null;
  const yesButton = h("button", { type: "button", class: "danger" }, yes);
  const noButton = h("button", { type: "button", class: "quiet" }, "Cancel");
  const box = h("div", { class: "confirm", role: "group", "aria-label": question, tabindex: "-1" }, h("p", {}, question), yesButton, noButton);
  const close = () => {
    box.remove();
    opener?.focus();
  };
  yesButton.addEventListener("click", () => {
    box.remove();
    void act();
  });
  noButton.addEventListener("click", close);
  box.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
  place.replaceChildren(box);
  yesButton.focus();
}

// --- log in -------------------------------------------------------------

function showLogin(message = ""): void {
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
        say(`Logged in as ${made.name}.`);
        if (location.hash === "#/search") route();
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

// --- find a token -------------------------------------------------------

function stateWords(token: { disabled: boolean; pending: boolean; locked: boolean; failures: number }): string {
  const words: string[] = [];
  if (token.disabled) words.push("disabled");
  if (token.pending) words.push("enrolment pending");
  if (token.locked) words.push("locked");
  if (token.failures > 0) words.push(`${token.failures} failure${token.failures === 1 ? "" : "s"}`);
  return words.length === 0 ? "in use" : words.join(", ");
}

function showSearch(): void {
  const query = field("Token id or label", { type: "search", name: "q", autocomplete: "off" }, "Results follow as you type.");
  const body = h("tbody");
  const table = h(
    "table",
    {},
    h("caption", { class: "hidden-caption" }, "Tokens found"),
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Label"), h("th", { scope: "col" }, "State"))),
    body,
  );
  const more = h("button", { type: "button", class: "quiet", hidden: true }, "More tokens");
  let next: string | null = null;
  let asked = 0;
  const load = async (append: boolean) => {
    const mine = ++asked;
    try {
      const found = await api.search(query.input.value.trim(), append && next !== null ? next : "");
      if (mine !== asked) return;
      if (!append) body.replaceChildren();
      for (const token of found.tokens)
        body.append(
          h(
            "tr",
            {},
            h("td", {}, h("a", { href: `#/token/${encodeURIComponent(token.token)}` }, token.token)),
            h("td", {}, token.label),
            h("td", {}, stateWords(token)),
          ),
        );
      next = found.next;
      more.hidden = next === null;
      const count = body.rows.length;
      say(count === 0 ? "No token found." : `${count} token${count === 1 ? "" : "s"} shown${next !== null ? ", more follow" : ""}.`);
    } catch (error) {
      failed(error);
    }
  };
  let timer = 0;
  query.input.addEventListener("input", () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => void load(false), 200);
  });
  more.addEventListener("click", () => void load(true));
  show("Find a token", h("form", { role: "search", "aria-label": "Tokens" }, query.wrapper), table, more);
  query.input.focus();
  void load(false);
}

// --- a token ------------------------------------------------------------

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

function eventsTable(caption: string, events: LoggedEvent[], withToken: boolean): HTMLElement {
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

async function showToken(id: string): Promise<void> {
  try {
    const token = await api.token(id);
    const facts: [string, string][] = [
      ["Label", token.label === "" ? "none" : token.label],
      ["State", stateWords({ ...token, locked: token.refused_for > 0 })],
      ["Last failure", token.last_failure ?? "none"],
      ["PIN", token.pin_set ? "set" : "not set"],
    ];
    if (token.damaged) facts.push(["Stored row", "damaged: reissue the token"]);
    const list = h("dl", {}, ...facts.flatMap(([term, value]) => [h("dt", {}, term), h("dd", {}, value)]));
    const confirmPlace = h("div");
    const actions = h("div", { class: "actions" });
    const act = (run: () => Promise<unknown>, done: string) => async () => {
      try {
        await run();
        await showToken(id);
        say(done);
      } catch (error) {
        failed(error);
      }
    };
    if (can.change()) {
      const unlock = h("button", { type: "button" }, "Unlock");
      unlock.addEventListener("click", () => void act(() => api.change(id, "unlock"), `${id} unlocked: its failures are cleared.`)());
      actions.append(unlock);
      const toggle = h("button", { type: "button" }, token.disabled ? "Enable" : "Disable");
      toggle.addEventListener("click", () => {
        if (token.disabled) void act(() => api.change(id, "enable"), `${id} enabled.`)();
        else
          confirmFirst(confirmPlace, `Disable ${id}? Its holder cannot log in until it is enabled.`, "Disable", act(() => api.change(id, "disable"), `${id} disabled.`));
      });
      actions.append(toggle);
    }
    if (can.admin()) {
      const remove = h("button", { type: "button", class: "danger" }, "Delete token");
      remove.addEventListener("click", () =>
        confirmFirst(confirmPlace, `Delete ${id}? Its seed is gone for good; its events stay.`, "Delete", async () => {
          try {
            await api.deleteToken(id);
            location.hash = "#/search";
            say(`${id} deleted.`);
          } catch (error) {
            failed(error);
          }
        }),
      );
      actions.append(remove);
    }
    show(`Token ${token.token}`, list, actions, confirmPlace, eventsTable("Last logins, failures and console actions, newest first", token.events, false));
  } catch (error) {
    failed(error);
  }
}

// --- the audit ----------------------------------------------------------

async function showAudit(): Promise<void> {
  try {
    const audit = await api.audit();
    show("Audit", h("p", {}, "Every console action: who, with which role, on what, from where, and how it went. Newest first."), eventsTable("Console actions", audit.events, true));
    say(`${audit.events.length} console actions shown.`);
  } catch (error) {
    failed(error);
  }
}

// --- accounts -----------------------------------------------------------

const roles: Role[] = ["helpdesk", "auditor", "admin"];

function accountRow(account: Account, confirmPlace: HTMLElement): HTMLElement {
  const role = select(`Role of ${account.name}`, roles, account.role);
  role.wrapper.classList.add("inline");
  const change = h("button", { type: "button" }, "Change role");
  change.addEventListener("click", () => {
    void (async () => {
      try {
        await api.setRole(account.name, role.input.value as Role);
        say(`${account.name} is now ${role.input.value}.`);
      } catch (error) {
        failed(error);
      }
    })();
  });
  const remove = h("button", { type: "button", class: "danger" }, "Remove");
  remove.addEventListener("click", () =>
    confirmFirst(confirmPlace, `Remove the account ${account.name}? It is logged out at once.`, "Remove", async () => {
      try {
        await api.removeAccount(account.name);
        await showAccounts();
        say(`${account.name} removed.`);
      } catch (error) {
        failed(error);
      }
    }),
  );
  return h(
    "tr",
    {},
    h("td", {}, account.name),
    h("td", {}, account.token),
    h("td", {}, role.wrapper, change),
    h("td", {}, account.damaged ? "damaged" : "", remove),
  );
}

async function showAccounts(): Promise<void> {
  try {
    const { accounts } = await api.accounts();
    const confirmPlace = h("div");
    const table = h(
      "table",
      {},
      h("caption", {}, "Console accounts"),
      h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Token"), h("th", { scope: "col" }, "Role"), h("th", { scope: "col" }, "Remove"))),
      h("tbody", {}, ...accounts.map((account) => accountRow(account, confirmPlace))),
    );
    const name = field("Name", { name: "new-name", autocomplete: "off", required: true });
    const token = field("Token", { name: "new-token", autocomplete: "off", required: true }, "The token whose passcode this account logs in with.");
    const role = select("Role", roles, "helpdesk");
    const password = field("Password", { name: "new-password", type: "password", autocomplete: "new-password", required: true }, "At least 12 characters.");
    const form = h("form", { "aria-labelledby": "add-account" }, h("h2", { id: "add-account" }, "Add an account"), name.wrapper, token.wrapper, role.wrapper, password.wrapper, h("button", { type: "submit" }, "Add account"));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void (async () => {
        try {
          await api.addAccount(name.input.value, role.input.value as Role, token.input.value, password.input.value);
          password.input.value = "";
          const added = name.input.value;
          await showAccounts();
          say(`${added} added.`);
        } catch (error) {
          password.input.value = "";
          failed(error);
        }
      })();
    });
    show("Accounts", table, confirmPlace, form);
  } catch (error) {
    failed(error);
  }
}

// --- routing ------------------------------------------------------------

function route(): void {
  if (session === null) {
    showLogin();
    return;
  }
  const hash = location.hash;
  // The skip link's target, not a screen.
  if (hash === "#main") {
    (document.getElementById("main") as HTMLElement).focus();
    return;
  }
  alertBox.textContent = "";
  if (hash.startsWith("#/token/")) void showToken(decodeURIComponent(hash.slice(8)));
  else if (hash === "#/audit" && can.audit()) void showAudit();
  else if (hash === "#/accounts" && can.admin()) void showAccounts();
  else showSearch();
}

logoutButton.addEventListener("click", () => {
  void (async () => {
    try {
      await api.logout();
    } catch {
      // The session ends on this side whatever the service said.
    }
    showLogin();
    say("Logged out.");
  })();
});

window.addEventListener("hashchange", route);

void (async () => {
  try {
    enterSession(await api.session());
  } catch {
    session = null;
  }
  route();
})();
