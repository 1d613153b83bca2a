// The device screens in Debian's Chromium against quorvin serve on loopback,
// with the soft token served beside it as any static server serves it: a
// help desk finds Alice Example by her label and replaces her lost device,
// reading the link and the activation code from their two screens; the soft
// token in the same browser imports them, and its passcodes confirm the new
// device and log in through POST /v1/verify while the old device's are
// refused. An admin enrols three tokens from a list and unlocks two tokens
// at once, a longer list sent in parts with its line numbers kept; the
// service refuses a help desk the admin routes and an auditor
// every change (403). axe-core checks every new screen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const files = resolve(process.env.CONSOLE_FILES ?? resolve(here, "../dist"));
const softToken = resolve(process.env.SOFT_TOKEN_APP ?? resolve(here, "../../softtoken/dist"));
const staticServer = resolve(here, "../../softtoken/tests/browser/static-server.mjs");
const chromiumPath = "/usr/bin/chromium";
const tool = process.env.QUORVIN_TOOL ?? resolve(here, "../../build/default/tools/quorvin");
const shots = process.env.CONSOLE_SCREENSHOTS;
const skip = existsSync(chromiumPath) ? false : `${chromiumPath} is missing (apt-get install chromium): browser tests not run`;
if (skip) console.log(`SKIP: ${skip}`);

const PASSWORD = "a long console password";
const PIN = "735291";

// A scratch store and key with its tokens and console accounts; the tool
// sees no QUORVIN_* setting of the host's.
const makeStore = (work) => {
  assert.ok(existsSync(tool), `the quorvin tool is missing at ${tool}: build it first`);
  const env = { ...process.env, QUORVIN_STORE: join(work, "tokens.db"), QUORVIN_RECORD_KEY_FILE: join(work, "record.key") };
  for (const name of Object.keys(env)) if (name.startsWith("QUORVIN_") && !["QUORVIN_STORE", "QUORVIN_RECORD_KEY_FILE"].includes(name)) delete env[name];
  const run = (args, input) => execFileSync(tool, args, { env, input, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"] });
  run(["keygen", "--out", env.QUORVIN_RECORD_KEY_FILE]);
  for (const token of ["alice", "bob", "carol", "hd-token", "aud-token", "root-token"]) run(["issue", token]);
  run(["label", "alice", "Alice Example"]);
  for (const [name, role] of [["hd", "helpdesk"], ["aud", "auditor"], ["root", "admin"]])
    run(["console-account", "add", name, "--role", role, "--token", `${name}-token`], `${PASSWORD}\n`);
  return { env, run };
};

// A child that prints what it needs to say on a line: the first line
// |pattern| matches, its first group.
const startChild = async (command, args, options, stream, pattern) => {
  const child = spawn(command, args, options);
  const lines = createInterface({ input: child[stream] });
  const log = [];
  const found = await new Promise((resolveFound, reject) => {
    lines.on("line", (line) => {
      log.push(line);
      const match = pattern.exec(line);
      if (match) resolveFound(match[1]);
    });
    child.on("exit", () => reject(new Error(`${command} ended: ${log.join("\n")}`)));
  });
  return { child, log, found };
};

const stopChild = async (started) => {
  if (!started || started.child.exitCode !== null) return;
  const exited = once(started.child, "exit");
  process.kill(started.child.pid, "SIGTERM");
  await exited;
};

// What the verification listener answers a front end, on its Unix socket.
const post = (socket, path, body) =>
  new Promise((resolveAnswer, reject) => {
    const text = JSON.stringify(body);
    const request = http.request(
      { socketPath: socket, path, method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) } },
      (answer) => {
        let got = "";
        answer.on("data", (chunk) => (got += chunk));
        answer.on("end", () => resolveAnswer(JSON.parse(got).result));
      },
    );
    request.on("error", reject);
    request.end(text);
  });

// axe-core on the screen as it is: no serious or critical violation; and
// its screenshots for the docs when asked.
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

describe("the device screens in Chromium", { skip }, () => {
  let browser, work, store, service, app;
  const pageErrors = [];
  const steps = {};
  const passcodeOf = (name) => store.run(["code", `${name}-token`, "--offset", String((steps[name] = (steps[name] ?? -1) + 1))]).trim();
  const socket = () => join(work, "quorvin.sock");

  const newPage = async (context) => {
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (/Content.Security.Policy/i.test(message.text())) pageErrors.push(message.text());
    });
    page.on("dialog", (dialog) => {
      pageErrors.push(`a native dialog: ${dialog.message()}`);
      void dialog.dismiss();
    });
    return page;
  };

  const consolePage = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    const page = await newPage(context);
    await page.goto(service.url);
    return page;
  };

  // Logs in with the keyboard only.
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

  // What the service answers the page's own request, with the session's
  // CSRF token and a JSON body, whatever the page offers.
  const apiStatus = (page, method, path, body) =>
    page.evaluate(
      async ([m, p, b]) => {
        const session = await (await fetch("/console/api/session")).json();
        const headers = { "X-CSRF-Token": session.csrf, "Content-Type": "application/json" };
        return (await fetch(`/console/api/${p}`, { method: m, headers, body: b === undefined ? undefined : JSON.stringify(b) })).status;
      },
      [method, path, body],
    );

  const press = async (locator) => {
    await locator.focus();
    await locator.page().keyboard.press("Enter");
  };

  before(async () => {
    assert.ok(existsSync(join(files, "index.html")), "build the console first: npm run build");
    assert.ok(existsSync(join(softToken, "index.html")), `build the soft token first (scripts/test-console does): ${softToken}`);
    work = mkdtempSync(join(tmpdir(), "console-devices-"));
    store = makeStore(work);
    app = await startChild(process.execPath, [staticServer, softToken], { stdio: ["ignore", "pipe", "inherit"] }, "stdout", /^(\d+)$/);
    app.url = `http://127.0.0.1:${app.found}/`;
    service = await startChild(
      tool,
      ["serve", "--listen", `unix:${socket()}`, "--console-listen", "127.0.0.1:0", "--console-files", files, "--app-url", app.url],
      { env: store.env, stdio: ["ignore", "ignore", "pipe"] },
      "stderr",
      /console listening on 127\.0\.0\.1:(\d+)/,
    );
    service.url = `http://127.0.0.1:${service.found}/console/`;
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({
      executablePath: chromiumPath,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  });

  after(async () => {
    assert.deepEqual(pageErrors, []);
    await browser?.close();
    await stopChild(service);
    await stopChild(app);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("lets a help desk replace a lost device, and the soft token logs in with the new one", async () => {
    // The lost phone's passcodes for the next minutes, while its seed is the store's.
    const now = Math.floor(Date.now() / 1000);
    const oldPasscodes = new Map();
    for (let step = Math.floor(now / 60) - 1; step <= Math.floor(now / 60) + 3; step++)
      oldPasscodes.set(step, store.run(["code", "alice", "--at", String(step * 60)]).trim());

    const page = await consolePage();
    await logIn(page, "hd");
    await page.getByLabel("Token id, label or user name").fill("Alice Ex");
    await page.getByRole("status").filter({ hasText: "1 token shown" }).waitFor();
    await press(page.getByRole("link", { name: "alice", exact: true }));
    await page.getByRole("heading", { name: "Token alice" }).waitFor();
    await press(page.getByRole("link", { name: "Replace lost device" }));
    await page.getByRole("heading", { name: "Replace the device of alice" }).waitFor();
    await checkScreen(page, "replace");
    await press(page.getByRole("button", { name: "Replace the device" }));

    // The first screen: the link and its QR code, no activation code.
    await page.getByRole("heading", { name: "New enrolment for alice" }).waitFor();
    await page.getByRole("status").filter({ hasText: "old device no longer works" }).waitFor();
    const link = await page.getByRole("textbox", { name: "Enrolment link" }).inputValue();
    assert.ok(link.startsWith(`${app.url}#enrol=`), link);
    assert.ok(await page.getByRole("img", { name: "QR code of the enrolment link for Alice Example" }).isVisible());
    assert.equal(await page.getByRole("textbox", { name: "Activation code" }).count(), 0, "the code waits for its own screen");
    await checkScreen(page, "replace-link");
    await press(page.getByRole("button", { name: "Next: the activation code" }));

    // The second screen: the code alone.
    await page.getByRole("heading", { name: "Activation code for alice" }).waitFor();
    const code = await page.getByRole("textbox", { name: "Activation code" }).inputValue();
    assert.match(code, /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
    assert.equal(await page.getByRole("textbox", { name: "Enrolment link" }).count(), 0, "the link is gone");
    await checkScreen(page, "replace-code");
    await press(page.getByRole("button", { name: "Done" }));
    await page.getByRole("heading", { name: "Token alice" }).waitFor();
    await page.getByText("enrolment pending").waitFor();

    // Never again: not in the token's answer, the audit, the log or the service's output.
    const later = await page.evaluate(async () => (await fetch("/console/api/tokens/alice")).text());
    const logged = store.run(["log", "--json", "--limit", "1000"]);
    const payload = link.slice(link.indexOf("#enrol=") + 7);
    for (const secret of [code, payload]) {
      assert.ok(!later.includes(secret) && !logged.includes(secret) && !service.log.join("\n").includes(secret), "a secret reached an answer, event or log");
    }
    assert.match(logged, /"console_action":\s*"replace device"/);

    // The soft token, in the same browser, takes the link and the code.
    const holder = await newPage(page.context());
    await holder.goto(link);
    await holder.getByLabel("New PIN", { exact: true }).fill(PIN);
    await holder.getByLabel("The same PIN again").fill(PIN);
    await holder.getByRole("button", { name: "Set PIN" }).click();
    await holder.getByLabel("Activation code").fill(code);
    await holder.getByRole("button", { name: "Add token" }).click();
    const shown = holder.locator("li.token .passcode").first();
    await holder.waitForFunction(() => document.querySelector("li.token .passcode")?.textContent?.length === 9);
    const first = await shown.evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));

    // Its first passcode confirms the new device; the next one logs in.
    assert.equal(await post(socket(), "/v1/enrol/confirm", { token: "alice", passcode: first.passcode }), "confirmed");
    await holder.waitForFunction((step) => Number(document.querySelector("li.token .passcode")?.dataset.step) > step, first.step, { timeout: 75_000 });
    const next = await shown.evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));
    assert.equal(await post(socket(), "/v1/verify", { token: "alice", passcode: next.passcode }), "accepted");
    const lost = oldPasscodes.get(next.step + 1) ?? oldPasscodes.get(next.step);
    assert.ok(lost, "an old passcode for the minute");
    assert.equal(await post(socket(), "/v1/verify", { token: "alice", passcode: lost }), "rejected", "the lost device still logs in");
    await page.context().close();
  });

  it("lets an admin enrol three tokens from a list, each handed over once", async () => {
    const page = await consolePage();
    await logIn(page, "root");
    await press(page.getByRole("link", { name: "Enrol" }));
    await page.getByRole("heading", { name: "Enrol from a list" }).waitFor();
    await checkScreen(page, "enrol");
    await page.getByLabel("Tokens to enrol").focus();
    await page.keyboard.insertText("# new starters\ndana Dana Example\nerin user=erin Erin Example\nfay\n");
    await press(page.getByRole("button", { name: "Enrol", exact: true }));
    await page.getByRole("status").filter({ hasText: "3 of 3 lines enrolled." }).waitFor();
    for (const [line, token] of [["2", "dana"], ["3", "erin"], ["4", "fay"]])
      assert.ok(await page.getByRole("row").filter({ hasText: new RegExp(`^\\s*${line}\\s*${token}\\s*enrolled`) }).isVisible(), `line ${line}`);
    assert.match(store.run(["list"]), /^dana\s.*pending/m);

    const fetched = async (name) => {
      const started = page.waitForEvent("download");
      await press(page.getByRole("button", { name }));
      const download = await started;
      return readFileSync(await download.path(), "utf8");
    };
    const links = await fetched("Download the links");
    const codes = await fetched("Download the activation codes");
    assert.equal(links.trim().split("\n").length, 3);
    assert.match(links, new RegExp(`^erin\\t${app.url.replace(/[.]/g, "\\.")}#enrol=\\S+$`, "m"));
    assert.match(codes, /^dana\t[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}\nerin\t\S+\nfay\t\S+\n$/);
    assert.ok(await page.getByRole("button", { name: /Download the activation codes: downloaded/ }).isDisabled(), "offered once");
    assert.ok(await page.getByLabel("Tokens to enrol").inputValue() === "", "the list is cleared");
    await checkScreen(page, "enrol-done");
    const logged = store.run(["log", "--json", "--limit", "1000"]);
    for (const line of codes.trim().split("\n")) assert.ok(!logged.includes(line.split("\t")[1]), "an activation code in an event");
    await page.context().close();
  });

  it("sends a longer list in parts and keeps each line's number", async () => {
    const page = await consolePage();
    await logIn(page, "root");
    await press(page.getByRole("link", { name: "Enrol" }));
    await page.getByRole("heading", { name: "Enrol from a list" }).waitFor();
    // Twelve entries, more than a request takes, among comments and blank
    // lines; one of them taken already.
    const lines = ["# part one"];
    for (let i = 0; i < 6; i++) lines.push(`many${i}`);
    lines.push("", "# part two", "bob");
    for (let i = 6; i < 11; i++) lines.push(`many${i} Many ${i}`);
    await page.getByLabel("Tokens to enrol").fill(lines.join("\n"));
    await press(page.getByRole("button", { name: "Enrol", exact: true }));
    await page.getByRole("status").filter({ hasText: "11 of 12 lines enrolled." }).waitFor();
    const rows = await page.getByRole("row").allInnerTexts();
    const numbered = rows.slice(1).map((row) => row.split("\t").slice(0, 3).join(" "));
    const expected = lines.flatMap((line, index) => {
      const token = line.split(" ")[0];
      if (line === "" || line.startsWith("#")) return [];
      return [`${index + 1} ${token} ${token === "bob" ? "exists" : "enrolled"}`];
    });
    assert.deepEqual(numbered, expected);
    assert.match(store.run(["list"]), /^many10\s.*pending/m);
    await page.context().close();
  });

  it("lets an admin unlock two tokens at once after one confirmation", async () => {
    for (const token of ["bob", "carol"]) for (let i = 0; i < 5; i++) await post(socket(), "/v1/verify", { token, passcode: `8765432${i}` });
    assert.match(store.run(["list"]), /^bob\s+enabled\s+failures 5 /m);
    const page = await consolePage();
    await logIn(page, "root");
    await press(page.getByRole("link", { name: "Change many" }));
    await page.getByRole("heading", { name: "Change many tokens" }).waitFor();
    await page.getByRole("status").filter({ hasText: /tokens shown/ }).waitFor();
    for (const token of ["bob", "carol"]) {
      await page.getByRole("checkbox", { name: token, exact: true }).focus();
      await page.keyboard.press("Space");
    }
    await page.getByLabel("Action").selectOption("unlock");
    await press(page.getByRole("button", { name: "Apply to the selected tokens" }));
    await page.getByRole("group", { name: "Unlock 2 tokens: bob, carol?" }).waitFor();
    await checkScreen(page, "bulk");
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "2 of 2 tokens unlocked." }).waitFor();
    assert.ok(await page.getByRole("row").filter({ hasText: "bob" }).filter({ hasText: "unlocked" }).isVisible());
    const listed = store.run(["list"]);
    assert.match(listed, /^bob\s+enabled\s+failures 0 /m);
    assert.match(listed, /^carol\s+enabled\s+failures 0 /m);
    await press(page.getByRole("link", { name: "Keys" }));
    await page.getByRole("heading", { name: "Record key" }).waitFor();
    await page.getByText(/record\.key: \d+ records/).waitFor();
    assert.ok(!(await page.locator("main").innerText()).includes(readFileSync(join(work, "record.key"), "utf8").trim()), "the key is shown");
    await checkScreen(page, "keys");
    await page.context().close();
  });

  it("refuses a help desk the admin routes and an auditor every change", async () => {
    const page = await consolePage();
    await logIn(page, "hd");
    for (const name of ["Enrol", "Keys"]) assert.equal(await page.getByRole("link", { name }).isVisible(), false);
    assert.equal(await apiStatus(page, "POST", "enrolments", { list: "gus" }), 403);
    assert.equal(await apiStatus(page, "GET", "keys"), 403);
    await page.context().close();

    const auditor = await consolePage();
    await logIn(auditor, "aud");
    assert.equal(await auditor.getByRole("link", { name: "Change many" }).isVisible(), false);
    await auditor.goto(`${service.url}#/token/bob`);
    await auditor.getByRole("heading", { name: "Token bob" }).waitFor();
    assert.equal(await auditor.getByRole("link", { name: "Replace lost device" }).count(), 0);
    assert.equal(await apiStatus(auditor, "POST", "tokens/bob/replace"), 403);
    assert.equal(await apiStatus(auditor, "POST", "bulk", { action: "disable", tokens: "bob carol" }), 403);
    assert.equal(await apiStatus(auditor, "POST", "enrolments", { list: "gus" }), 403);
    assert.equal(await apiStatus(auditor, "GET", "keys"), 403);
    assert.doesNotMatch(store.run(["list"]), /^(bob|carol)\s+disabled|^gus\s/m);
    await auditor.context().close();
  });
});
