// The console's pages: log in, find a token, see and change it, the audit
// and the accounts. One page; the address's fragment names the screen,
// each screen a file in views/. What the role may not do is not offered,
// and the service refuses it anyway.
import "./style.css";
import { api } from "./api";
import { can, currentSession, enterSession, leftScreen, logoutButton, onSessionEnded, say } from "./screen";
import { showAccounts } from "./views/accounts";
import { showAudit } from "./views/audit";
import { showCodes } from "./views/codes";
import { showBulk } from "./views/bulk";
import { showEnrol } from "./views/enrol";
import { showKeys } from "./views/keys";
import { showLogin } from "./views/login";
import { showReplace } from "./views/replace";
import { showSearch } from "./views/search";
import { showToken } from "./views/token";
import { showUser } from "./views/user";
import { nameCellsByColumn } from "./tables";

// A screen: the fragment it answers (a prefix ending in "/" takes the rest
// as its argument), who may see it, and how it is drawn.
interface Screen {
  fragment: string;
  allowed: () => boolean;
  draw: (argument: string) => void;
}

const screens: Screen[] = [
  { fragment: "#/token/", allowed: () => true, draw: (id) => void showToken(id) },
  { fragment: "#/user/", allowed: () => true, draw: (name) => void showUser(name) },
  { fragment: "#/codes/", allowed: can.change, draw: (name) => showCodes(name) },
  { fragment: "#/audit", allowed: can.audit, draw: () => void showAudit() },
  { fragment: "#/accounts", allowed: can.admin, draw: () => void showAccounts() },
  { fragment: "#/replace/", allowed: can.change, draw: (id) => showReplace(id) },
  { fragment: "#/bulk", allowed: can.change, draw: () => showBulk() },
  { fragment: "#/enrol", allowed: can.admin, draw: () => showEnrol() },
  { fragment: "#/keys", allowed: can.admin, draw: () => void showKeys() },
];

function route(): void {
  if (currentSession() === null) {
    showLogin();
    return;
  }
  const hash = location.hash;
  // The skip link's target, not a screen.
  if (hash === "#main") {
    (document.getElementById("main") as HTMLElement).focus();
    return;
  }
  leftScreen();
  for (const screen of screens) {
    const prefix = screen.fragment.endsWith("/");
    if (!(prefix ? hash.startsWith(screen.fragment) : hash === screen.fragment) || !screen.allowed()) continue;
    screen.draw(prefix ? decodeURIComponent(hash.slice(screen.fragment.length)) : "");
    return;
  }
  showSearch();
}

onSessionEnded((message) => showLogin(message));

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

// Rows come and go as screens draw and searches answer: each new cell is
// named by its column as it arrives.
const view = document.getElementById("view") as HTMLElement;
new MutationObserver(() => nameCellsByColumn(view)).observe(view, { childList: true, subtree: true });

void (async () => {
  try {
    enterSession(await api.session());
  } catch {
    // No session: the login screen.
  }
  route();
})();
