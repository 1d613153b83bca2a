// What the browser tests share: a scratch store with its console accounts,
// quorvin serve with a console on a free loopback port, Chromium, a suite's
// console made of the three from its start to its end, axe-core on a screen
// (and its screenshots), and calls to the verification listener as a PAM
// module or a RADIUS server makes them; the soft token served beside the
// console as any static server serves it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const files = resolve(process.env.CONSOLE_FILES ?? resolve(here, "../dist"));
const chromiumPath = "/usr/bin/chromium";
const softTokenFiles = resolve(process.env.SOFT_TOKEN_APP ?? resolve(here, "../../softtoken/dist"));
const staticServer = resolve(here, "../../softtoken/tests/browser/static-server.mjs");
const tool = process.env.QUORVIN_TOOL ?? resolve(here, "../../build/default/tools/quorvin");
const shots = process.env.CONSOLE_SCREENSHOTS;
export const skip = existsSync(chromiumPath) ? false : `${chromiumPath} is missing (apt-get install chromium): browser tests not run`;

export const PASSWORD = "a long console password";

// A scratch store and key, the tokens |tokens| with what |setUp| does to
// them, and a console account of each role: hd, aud and root.
export const makeStore = (work, tokens, setUp = () => {}) => {
  assert.ok(existsSync(tool), `the quorvin tool is missing at ${tool}: build it first`);
  const env = { ...process.env, QUORVIN_STORE: join(work, "tokens.db"), QUORVIN_RECORD_KEY_FILE: join(work, "record.key") };
  for (const name of Object.keys(env)) if (name.startsWith("QUORVIN_") && !["QUORVIN_STORE", "QUORVIN_RECORD_KEY_FILE"].includes(name)) delete env[name];
  const run = (args, input) => execFileSync(tool, args, { env, input, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"] });
  run(["keygen", "--out", env.QUORVIN_RECORD_KEY_FILE]);
  for (const token of [...tokens, "hd-token", "aud-token", "root-token"]) run(["issue", token]);
  setUp(run);
  for (const [name, role] of [["hd", "helpdesk"], ["aud", "auditor"], ["root", "admin"]])
    run(["console-account", "add", name, "--role", role, "--token", `${name}-token`], `${PASSWORD}\n`);
  return { env, run };
};

// quorvin serve with a console on a free loopback port, the arguments
// |extraArgs| after its own.
export const startService = async (work, store, name, extraEnv = {}, extraArgs = []) => {
  const socket = join(work, `${name}.sock`);
  const child = spawn(tool, ["serve", "--listen", `unix:${socket}`, "--console-listen", "127.0.0.1:0", "--console-files", files, ...extraArgs], {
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

// The soft token's built files on a free loopback port; its url ends in '/'.
export const startSoftToken = async () => {
  assert.ok(existsSync(join(softTokenFiles, "index.html")), `build the soft token first (scripts/test-console does): ${softTokenFiles}`);
  const child = spawn(process.execPath, [staticServer, softTokenFiles], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolvePort, reject) => {
    lines.on("line", (line) => {
      if (/^\d+$/.test(line)) resolvePort(Number(line));
    });
    child.on("exit", () => reject(new Error("the soft token's static server ended")));
  });
  return { child, url: `http://127.0.0.1:${port}/` };
};

// Stops a child started here (the service, the soft token's server) by its pid.
export const stopService = async (service) => {
  if (!service || service.child.exitCode !== null) return;
  const exited = once(service.child, "exit");
  process.kill(service.child.pid, "SIGTERM");
  await exited;
};

// post sends |body| to the verification listener's |path| (as a PAM module
// or RADIUS server does) and resolves to the answer's JSON.
export const post = (service, path, body) =>
  new Promise((resolveAnswer, reject) => {
    const text = JSON.stringify(body);
    const request = http.request(
      { socketPath: service.socket, path, method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) } },
      (answer) => {
        let read = "";
        answer.setEncoding("utf8");
        answer.on("data", (chunk) => (read += chunk));
        answer.on("end", () => resolveAnswer(read === "" ? {} : JSON.parse(read)));
      },
    );
    request.on("error", reject);
    request.end(text);
  });

export const verify = (service, body) => post(service, "/v1/verify", body);

export const launch = async () => {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
};

// axe-core on the screen as it is: no serious or critical violation.
export const axeClean = async (page, name) => {
  const { AxeBuilder } = await import("@axe-core/playwright");
  const results = await new AxeBuilder({ page }).analyze();
  const bad = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`), [], `axe on ${name}`);
};

// axeClean, and the screen's screenshots for the docs when asked.
export const checkScreen = async (page, name) => {
  await axeClean(page, name);
  if (shots) {
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: join(shots, `console-${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  }
};

// Presses Enter on |locator| once it has the focus: a keyboard user's click.
export const press = async (locator) => {
  await locator.focus();
  await locator.page().keyboard.press("Enter");
};

// A console in one browser: pages that log their errors (a CSP refusal
// among them), a keyboard-only login, and the API as the page reaches it.
export const consoleBrowser = (browser, store, pageErrors) => {
  const steps = {};
  // Each login spends a passcode: the next one of the same token is a
  // minute later.
  const passcodeOf = (name) => store.run(["code", `${name}-token`, "--offset", String((steps[name] = (steps[name] ?? -1) + 1))]).trim();

  // A page at |url|, in a context of its own or in |context| (the soft
  // token beside the console, sharing its browser).
  const newPage = async (url, context) => {
    context ??= await browser.newContext({ viewport: { width: 1280, height: 900 } });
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
  const apiStatus = (page, method, path, body) =>
    page.evaluate(
      async ([m, p, b]) => {
        const session = await (await fetch("/console/api/session")).json();
        const headers = { "X-CSRF-Token": session.csrf };
        if (b !== undefined) headers["Content-Type"] = "application/json";
        return (await fetch(`/console/api/${p}`, { method: m, headers, body: b === undefined ? undefined : JSON.stringify(b) })).status;
      },
      [method, path, body],
    );

  return { newPage, logIn, apiStatus };
};

// One suite's console: start(), for its before(), makes a scratch folder, a
// store of |tokens| that |setUp| prepares (makeStore), quorvin serve on it
// with |env| and |args| (startService) and Chromium with a console browser
// (consoleBrowser), whose newPage opens the console unless given another
// address. close(), for its after(), fails the suite on any page's error and
// stops what was started, also when the start failed part way.
export const consoleSuite = (name) => {
  const pageErrors = [];
  let browser, work, service;
  const start = async (tokens, { setUp, env = {}, args = [] } = {}) => {
    assert.ok(existsSync(join(files, "index.html")), "build the console first: npm run build");
    work = mkdtempSync(join(tmpdir(), `console-${name}-`));
    const store = makeStore(work, tokens, setUp);
    service = await startService(work, store, name, env, args);
    browser = await launch();
    const made = consoleBrowser(browser, store, pageErrors);
    return { ...made, newPage: (url = service.url, context) => made.newPage(url, context), browser, work, store, service };
  };
  const close = async () => {
    try {
      assert.deepEqual(pageErrors, []);
    } finally {
      await browser?.close();
      await stopService(service);
      if (work) rmSync(work, { recursive: true, force: true });
    }
  };
  return { start, close };
};
