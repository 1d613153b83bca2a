// The built console in Debian's Chromium against quorvin serve on loopback:
// a help desk finds a token by its label, sees its failures and where they
// came from and unlocks it; an auditor's change and a help desk's account
// management are refused by the service (403); a forged cross-site request
// is refused; an idle session ends. axe-core checks every screen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const files = resolve(process.env.CONSOLE_FILES ?? resolve(here, "../dist"));
const chromiumPath = "/usr/bin/chromium";
const tool = process.env.QUORVIN_TOOL ?? resolve(here, "../../build/default/tools/quorvin");
const shots = process.env.CONSOLE_SCREENSHOTS;
const skip = existsSync(chromiumPath) ? false : `${chromiumPath} is missing (apt-get install chromium): browser tests not run`;
if (skip) console.log(`SKIP: ${skip}`);

const PASSWORD = "a long console password";

// A scratch store and key, its tokens and console accounts.
const makeStore = (work) => {
  assert.ok(existsSync(tool), `the quorvin tool is missing at ${tool}: build it first`);
  const env = { ...process.env, QUORVIN_STORE: join(work, "tokens.db"), QUORVIN_RECORD_KEY_FILE: join(work, "record.key") };
  for (const name of Object.keys(env)) if (name.startsWith("QUORVIN_") && !["QUORVIN_STORE", "QUORVIN_RECORD_KEY_FILE"].includes(name)) delete env[name];
  const run = (args, input) => execFileSync(tool, args, { env, input, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"] });
  run(["keygen", "--out", env.QUORVIN_RECORD_KEY_FILE]);
  for (const token of ["alice", "bob", "hd-token", "aud-token", "root-token"]) run(["issue", token]);
  run(["label", "alice", "Alice Example"]);
  run(["label", "bob", "Bob Other"]);
  for (const [name, role] of [["hd", "helpdesk"], ["aud", "auditor"], ["root", "admin"]])
    run(["console-account", "add", name, "--role", role, "--token", `${name}-token`], `${PASSWORD}\n`);
  return { env, run };
};

// quorvin serve with a console on a free loopback port.
const startService = async (work, store, name, extraEnv = {}) => {
  const socket = join(work, `${name}.sock`);
  const child = spawn(tool, ["serve", "--listen", `unix:${socket}`, "--console-listen", "127.0.0.1:0", "--console-files", files], {
    env: { ...store.env, ...extraEnv },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const lines = createInterface({ input: child.stderr });
  const log = [];
  const port = await new Promise((resolvePort, reject) => {
    lines.on("line", (line) => {
      log.push(line);
      const found = /console listening on 127\.0\.0\.1:(\d+)/.exec(line);
      if (found) resolvePort(Number(found[1]));
    });
    child.on("exit", () => reject(new Error(`quorvin serve ended: ${log.join("\n")}`)));
  });
  return { child, socket, log, url: `http://127.0.0.1:${port}/console/` };
};

const stopService = async (service) => {
  if (!service || service.child.exitCode !== null) return;
  const exited = once(service.child, "exit");
  process.kill(service.child.pid, "SIGTERM");
  await exited;
};

// A failed login of alice's through the verification listener, told as the
// PAM module tells where it came from.
const failLogin = (service, passcode) =>
  new Promise((resolveAnswer, reject) => {
    const body = JSON.stringify({ token: "alice", passcode, pam_service: "sshd", pam_rhost: "203.0.113.9", pam_tty: "ssh" });
    const request = http.request(
      { socketPath: service.socket, path: "/v1/verify", method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
      (answer) => {
        answer.resume();
        answer.on("end", resolveAnswer);
      },
    );
    request.on("error", reject);
    request.end(body);
  });

const launch = async () => {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
};

// axe-core on the screen as it is: no serious or critical violation.
const checkScreen = async (page, name) => {
  const { AxeBuilder } = await import("@axe-core/playwright");
  const results = await new AxeBuilder({ page }).analyze();
  const bad = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`), [], `axe on ${name}`);
  if (shots) {
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: join(shots, `console-${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  }
};

describe("the console in Chromium", { skip }, () => {
  let browser, work, store, service;
  const pageErrors = [];
  const steps = {};
  // Each login spends a passcode: the next one of the same token is a
  // minute later.
  const passcodeOf = (name) => store.run(["code", `${name}-token`, "--offset", String((steps[name] = (steps[name] ?? -1) + 1))]).trim();

  const newPage = async (url = service.url) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (/Content.Security.Policy/i.test(message.text())) pageErrors.push(message.text());
    });
    await page.goto(url);
    return page;
  };

  // Logs in with the keyboard only: each field in turn, Enter to send.
  const logIn = async (page, name) => {
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    await page.getByLabel("Name").focus();
    await page.keyboard.type(name);
    await page.keyboard.press("Tab");
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Tab");
    await page.keyboard.type(passcodeOf(name));
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Find a token" }).waitFor();
  };

  // A request from the page itself, with the session's CSRF token: what the
  // service answers, whatever the page offers.
  const apiStatus = (page, method, path) =>
    page.evaluate(
      async ([m, p]) => {
        const session = await (await fetch("/console/api/session")).json();
        return (await fetch(`/console/api/${p}`, { method: m, headers: { "X-CSRF-Token": session.csrf } })).status;
      },
      [method, path],
    );

  before(async () => {
    assert.ok(existsSync(join(files, "index.html")), "build the console first: npm run build");
    work = mkdtempSync(join(tmpdir(), "console-browser-"));
    store = makeStore(work);
    service = await startService(work, store, "main");
    for (let i = 0; i < 6; i++) await failLogin(service, `1234567${i}`);
    browser = await launch();
  });

  after(async () => {
    assert.deepEqual(pageErrors, []);
    await browser?.close();
    await stopService(service);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("lets a help desk find a token by its label, see its failures and unlock it", async () => {
    const page = await newPage();
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    await checkScreen(page, "login");
    await logIn(page, "hd");
    await page.getByLabel("Token id or label").fill("alice ex");
    await page.getByRole("status").filter({ hasText: "1 token shown" }).waitFor();
    const link = page.getByRole("link", { name: "alice", exact: true });
    assert.ok(await link.isVisible());
    assert.equal(await page.getByRole("link", { name: "bob" }).count(), 0);
    await checkScreen(page, "search");
    await link.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Token alice" }).waitFor();
    const failure = page.getByRole("row").filter({ hasText: "host 203.0.113.9" }).filter({ hasText: "The passcode was wrong" });
    assert.ok((await failure.count()) >= 5, `the failures show where they came from and why: ${await page.locator("main").innerText()}`);
    assert.ok(await page.getByText(/5 failures/).isVisible(), "the failure count shows");
    await checkScreen(page, "token");
    await page.getByRole("button", { name: "Unlock" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "alice unlocked" }).waitFor();
    assert.match(store.run(["list"]), /^alice\s+enabled\s+failures 0 /m);
    await page.context().close();
  });

  it("refuses a help desk the accounts", async () => {
    const page = await newPage();
    await logIn(page, "hd");
    assert.equal(await page.getByRole("link", { name: "Accounts" }).isVisible(), false);
    assert.equal(await apiStatus(page, "GET", "accounts"), 403);
    assert.equal(await apiStatus(page, "DELETE", "accounts/aud"), 403);
    await page.context().close();
  });

  it("lets an auditor read the audit and refuses its changes", async () => {
    const page = await newPage();
    await logIn(page, "aud");
    await page.getByRole("link", { name: "Audit" }).click();
    await page.getByRole("heading", { name: "Audit" }).waitFor();
    await page.getByRole("row").filter({ hasText: "unlock by hd (helpdesk)" }).first().waitFor();
    await checkScreen(page, "audit");
    await page.goto(`${service.url}#/token/alice`);
    await page.getByRole("heading", { name: "Token alice" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Unlock" }).count(), 0);
    assert.equal(await apiStatus(page, "POST", "tokens/alice/disable"), 403);
    assert.doesNotMatch(store.run(["list"]), /alice\s+disabled/);
    await page.context().close();
  });

  it("lets an admin manage accounts without a native dialog", async () => {
    const page = await newPage();
    page.on("dialog", (dialog) => {
      pageErrors.push(`a native dialog: ${dialog.message()}`);
      void dialog.dismiss();
    });
    await logIn(page, "root");
    await page.getByRole("link", { name: "Accounts" }).click();
    await page.getByRole("heading", { name: "Accounts" }).waitFor();
    await checkScreen(page, "accounts");
    await page.getByLabel("Role of hd").selectOption("auditor");
    await page.getByRole("row").filter({ hasText: "hd-token" }).getByRole("button", { name: "Change role" }).click();
    await page.getByRole("status").filter({ hasText: "hd is now auditor" }).waitFor();
    assert.match(store.run(["console-account", "list"]), /hd\s+auditor/);
    await page.getByRole("row").filter({ hasText: "hd-token" }).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("button", { name: "Cancel" }).press("Enter");
    assert.match(store.run(["console-account", "list"]), /hd\s+auditor/, "cancelled: still there");
    await page.context().close();
  });

  it("refuses a forged cross-site request", async () => {
    const page = await newPage();
    await logIn(page, "root");
    // Another page whose form posts to the console without the session's
    // CSRF token. From another site (localhost) the browser keeps the
    // SameSite cookie to itself; from another port of the same host, a
    // sibling the cookie does reach, the missing token is what refuses it.
    const forger = http.createServer((_, answer) => {
      answer.setHeader("Content-Type", "text/html");
      answer.end(`<!doctype html><title>forged</title><form method="post" action="${service.url}api/tokens/bob/disable"><button>Win a prize</button></form>`);
    });
    forger.listen(0, "127.0.0.1");
    await once(forger, "listening");
    const port = forger.address().port;
    for (const [host, expected] of [["localhost", 401], ["127.0.0.1", 403]]) {
      await page.goto(`http://${host}:${port}/`);
      const answered = page.waitForResponse((r) => r.url().endsWith("/tokens/bob/disable"));
      await page.getByRole("button", { name: "Win a prize" }).click();
      assert.equal((await answered).status(), expected, `a form posted from ${host}`);
    }
    forger.close();
    assert.doesNotMatch(store.run(["list"]), /bob\s+disabled/);
    await page.context().close();
  });

  it("ends an idle session", async () => {
    const short = await startService(work, store, "short", { QUORVIN_TESTING_CONSOLE_IDLE: "3" });
    try {
      const page = await newPage(short.url);
      await logIn(page, "root");
      await new Promise((r) => setTimeout(r, 4500));
      await page.getByLabel("Token id or label").fill("bob");
      await page.getByRole("alert").filter({ hasText: "Your session has ended" }).waitFor();
      await page.getByRole("heading", { name: "Log in" }).waitFor();
      await page.context().close();
    } finally {
      await stopService(short);
    }
  });
});
