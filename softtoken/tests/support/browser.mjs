// What the browser tests share: the app's build, a static server for it,
// Debian's Chromium, a scratch store for the tool, and the PIN set up.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { once } from "node:events";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const here = dirname(fileURLToPath(import.meta.url));
const browserTests = resolve(here, "../browser");
// The build in dist, or the installed files that SOFT_TOKEN_APP names.
export const app = resolve(process.env.SOFT_TOKEN_APP ?? resolve(here, "../../dist"));
export const chromiumPath = "/usr/bin/chromium";
export const tool = process.env.QUORVIN_TOOL ?? resolve(here, "../../../build/default/tools/quorvin");
export const screenshot = process.env.SOFT_TOKEN_SCREENSHOT;
export const skip = existsSync(chromiumPath) ? false : `${chromiumPath} is missing (apt-get install chromium): browser tests not run`;
if (skip) console.log(`SKIP: ${skip}`);

export const PIN = "735291";
export const nowSeconds = () => Math.floor(Date.now() / 1000);

export const startServer = async (root = app) => {
  const child = spawn(process.execPath, [join(browserTests, "static-server.mjs"), root], { stdio: ["ignore", "pipe", "inherit"] });
  const [line] = await once(createInterface({ input: child.stdout }), "line");
  return { child, url: `http://127.0.0.1:${line.trim()}/` };
};

export const stopServer = async (server) => {
  if (!server || server.child.exitCode !== null) return;
  const exited = once(server.child, "exit");
  process.kill(server.child.pid, "SIGTERM");
  await exited;
};

export const launch = async (extraArgs = []) => {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extraArgs],
  });
};

// A scratch store and key for the tool, holding the given tokens' seeds.
export const toolStore = (work, tokens) => {
  assert.ok(existsSync(tool), `the quorvin tool is missing at ${tool}: build it (cmake --build build/default --target quorvin_tool)`);
  const env = { ...process.env, QUORVIN_STORE: join(work, "tokens.db"), QUORVIN_RECORD_KEY_FILE: join(work, "record.key") };
  delete env.QUORVIN_RECORD_KEY;
  execFileSync(tool, ["keygen", "--out", env.QUORVIN_RECORD_KEY_FILE], { env, stdio: ["ignore", "ignore", "pipe"] });
  for (const [token, tokenSeed] of Object.entries(tokens)) {
    execFileSync(tool, ["issue", "--seed", "-", token], { env, input: tokenSeed.toString("hex"), stdio: ["pipe", "ignore", "pipe"] });
  }
  return env;
};

// The tool's passcode for the token at the minute the page says it shows,
// and that minute is the clock's (or the one just before or after).
export const checkPasscode = async (page, toolEnv, token) => {
  const field = page.locator("li.token .passcode").first();
  await field.waitFor();
  await page.waitForFunction(() => document.querySelector("li.token .passcode")?.textContent?.length === 9);
  const [shown, step] = await field.evaluate((e) => [e.textContent, Number(e.dataset.step)]);
  assert.match(shown, /^\d{4} \d{4}$/);
  assert.ok(Math.abs(step - Math.floor(nowSeconds() / 60)) <= 1, `the page shows minute ${step}`);
  const expected = execFileSync(tool, ["code", token, "--at", String(step * 60)], { env: toolEnv, encoding: "utf8" }).trim();
  assert.equal(shown.replace(" ", ""), expected);
};

export const setPin = async (page) => {
  await page.getByLabel("New PIN", { exact: true }).fill(PIN);
  await page.getByLabel("The same PIN again").fill(PIN);
  await page.getByRole("button", { name: "Set PIN" }).click();
  await page.getByRole("heading", { name: "Your passcodes" }).waitFor();
};

