// The app's coordinator: it wires the views to each other and to the page's
// events. The views live in ui/, the vault and passcodes beside this file.
import "./style.css";
import { payloadFromText } from "./enrolment";
import * as session from "./session";
import { hasVault } from "./storage";
import { type OpenVault, type StoredToken } from "./vault";
import { clearAddForm, mountAddToken, offerLink } from "./ui/add-token";
import { $, guarded } from "./ui/dom";
import { mountChangePin } from "./ui/change-pin-view";
import { loadDeployment } from "./ui/deployment";
import { mountInstall } from "./ui/install";
import { mountMove, showMove } from "./ui/move-view";
import { mountSetup } from "./ui/setup-view";
import { say } from "./ui/status";
import { clearTokens, mountTokens, renderTokens } from "./ui/tokens-view";
import { mountUnlock, showUnlock } from "./ui/unlock-view";
import { show } from "./ui/views";

// Away longer than this, the app locks itself: a phone left unlocked on a
// table does not keep showing passcodes.
const LOCK_AFTER_HIDDEN_MS = 5 * 60 * 1000;
let hiddenSince = 0;
let pendingLink: string | null = null;

// A link opened from a message: its payload is taken from the address at
// once, so that it stays neither in the address bar nor in the history.
function takeLinkFromAddress() {
  if (!location.hash.startsWith("#enrol=")) return;
  try {
    pendingLink = payloadFromText(location.hash);
  } catch {
    pendingLink = null;
    say("This address holds no enrolment link.", "error");
  }
  history.replaceState(null, "", location.pathname + location.search);
}

function showTokens() {
  show("tokens");
  renderTokens();
  if (pendingLink) {
    offerLink(pendingLink);
    pendingLink = null;
  }
}

function opened(vault: OpenVault, tokens: StoredToken[]) {
  session.open(vault, tokens);
  const linkWaiting = pendingLink !== null;
  showTokens();
  // A waiting link says its own next step instead.
  const count = tokens.length;
  if (!linkWaiting) say(count === 0 ? "Unlocked. No tokens yet." : `Unlocked. ${count} ${count === 1 ? "token" : "tokens"}.`);
}

async function lock() {
  session.close();
  clearTokens();
  clearAddForm();
  await showUnlock();
  say("Locked. Your PIN opens the app again.");
}

async function start() {
  takeLinkFromAddress();
  window.addEventListener("hashchange", () => {
    takeLinkFromAddress();
    if (session.current() && pendingLink) {
      offerLink(pendingLink);
      pendingLink = null;
    }
  });
  mountSetup((vault) => opened(vault, []));
  mountUnlock(opened, () => show("setup"));
  mountAddToken(renderTokens);
  mountTokens(showMove);
  mountChangePin(showTokens);
  mountMove(showTokens);
  mountInstall();
  $("lock").addEventListener("click", guarded(lock));
  document.addEventListener("visibilitychange", guarded(async () => {
    if (document.hidden) hiddenSince = Date.now();
    else if (session.current() && Date.now() - hiddenSince > LOCK_AFTER_HIDDEN_MS) await lock();
  }));

  // The settings and the clock check go on while the first view shows.
  const settings = loadDeployment();
  if (await hasVault()) await showUnlock();
  else show("setup");
  if (pendingLink) say("Enrolment link received. Unlock or set up the app to add it.");
  await settings;

  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register("./sw.js").catch(() => {
      // Without the worker the app still runs; it only will not open offline.
    });
  }
}

guarded(start)();
