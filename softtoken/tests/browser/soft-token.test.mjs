// The built app in Debian's Chromium: enrolment from a link and activation
// code, the PIN, passcodes equal to the tool's, offline after the first load.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import http from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { randomBytes } from "node:crypto";
import {
  PIN, app, checkPasscode, launch, nowSeconds, screenshot, setPin, skip, startServer, stopServer, tool, toolStore,
} from "../support/browser.mjs";
import { enrolmentLink, newActivationCode } from "../support/enrolment-link.mjs";
import { writeQrVideo } from "../support/fake-camera.mjs";

const seed = randomBytes(32);
const code = newActivationCode();

describe("the soft token in Chromium", { skip }, () => {
  let browser, context, page, server, work, url, toolEnv;
  const pageErrors = [];
  const passcodesOnPage = () => page.locator("li.token .passcode").count();

  before(async () => {
    assert.ok(existsSync(join(app, "index.html")), "build the app first: npm run build");
    work = mkdtempSync(join(tmpdir(), "softtoken-browser-"));
    toolEnv = toolStore(work, { alice: seed });
    server = await startServer();
    url = server.url;
    browser = await launch();
    context = await browser.newContext({ viewport: { width: 400, height: 780 } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: url.replace(/\/$/, "") });
    page = await context.newPage();
    page.setDefaultTimeout(30_000);
    // Uncaught errors and refusals by the page's content security policy.
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (/Content.Security.Policy/i.test(message.text())) pageErrors.push(message.text());
    });
  });

  after(async () => {
    assert.deepEqual(pageErrors, []);
    await browser?.close();
    await stopServer(server);
    if (work) rmSync(work, { recursive: true, force: true });
  });


  it("takes the link from the address and asks for a PIN first", async () => {
    const link = enrolmentLink(url, { token: "alice", label: "Alice Example", seed, exp: nowSeconds() + 3600, code });
    await page.goto(link);
    await page.getByRole("heading", { name: "Choose a PIN" }).waitFor();
    assert.equal(new URL(page.url()).hash, "", "the link stays in the address bar");
    await setPin(page);
    assert.ok((await page.getByLabel("Enrolment link").inputValue()).length > 100);
  });

  it("refuses a wrong activation code and shows nothing", async () => {
    const wrong = code.slice(0, -1) + (code.endsWith("0") ? "1" : "0");
    await page.getByLabel("Activation code").fill(wrong);
    await page.getByRole("button", { name: "Add token" }).click();
    await page.getByText("Wrong activation code.").waitFor();
    assert.equal(await passcodesOnPage(), 0);
  });

  it("imports with the right code and shows the tool's passcode", async () => {
    await page.getByLabel("Activation code").fill(code.toLowerCase());
    await page.getByRole("button", { name: "Add token" }).click();
    await checkPasscode(page, toolEnv, "alice");
    assert.match(await page.locator("li.token .seconds").first().textContent(), /^\d{1,2} s$/);
    if (screenshot) {
      await page.evaluate(() => { document.getElementById("status").textContent = ""; window.scrollTo(0, 0); });
      await page.screenshot({ path: resolve(screenshot) });
    }
    await page.locator("li.token .copy").first().click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^\d{8}$/);
  });

  it("asks before a link replaces a token on the device, and keeps it unless told", async () => {
    const other = randomBytes(32);
    const crafted = enrolmentLink(url, { token: "alice", label: "Alice Example", seed: other, exp: nowSeconds() + 3600, code });
    await page.locator("#add summary").click();
    await page.getByLabel("Enrolment link").fill(crafted);
    await page.getByLabel("Activation code").fill(code);
    await page.getByRole("button", { name: "Add token" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Alice Example is already on this device.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Keep the current one" }).click();
    await page.getByText("Nothing changed: the token on this device is kept.").waitFor();
    await checkPasscode(page, toolEnv, "alice");
    assert.equal(await passcodesOnPage(), 1);
    // Escape keeps it too.
    const clearStatus = () => page.evaluate(() => { document.getElementById("status").textContent = ""; });
    await clearStatus();
    await page.getByRole("button", { name: "Add token" }).click();
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("Nothing changed: the token on this device is kept.").waitFor();
    await checkPasscode(page, toolEnv, "alice");
    // Told to, it replaces: the passcode is the new seed's, no longer the tool's.
    const before = await page.locator("li.token .passcode").first().textContent();
    await page.getByRole("button", { name: "Add token" }).click();
    await dialog.getByRole("button", { name: "Replace" }).click();
    await page.getByText("Alice Example replaced.", { exact: false }).waitFor();
    await page.waitForFunction((b) => document.querySelector("li.token .passcode")?.textContent !== b, before);
    // And back, from a link of the tool's seed.
    await page.locator("#add summary").click();
    await page.getByLabel("Enrolment link").fill(enrolmentLink(url, { token: "alice", label: "Alice Example", seed, exp: nowSeconds() + 3600, code }));
    await page.getByLabel("Activation code").fill(code);
    await clearStatus();
    await page.getByRole("button", { name: "Add token" }).click();
    await dialog.getByRole("button", { name: "Replace" }).click();
    await page.getByText("Alice Example replaced.", { exact: false }).waitFor();
    await checkPasscode(page, toolEnv, "alice");
  });

  it("shows a link as what it is, and refuses an expired one before asking for anything", async () => {
    const expired = enrolmentLink(url, { token: "bob", label: "Bob", seed: randomBytes(32), exp: nowSeconds() - 1, code });
    await page.locator("#add summary").click();
    await page.getByLabel("Enrolment link").fill(expired);
    await page.getByText("This enrolment has expired. Ask for a new one.").waitFor();
    const info = page.getByRole("definition");
    assert.equal(await info.first().textContent(), "Bob (bob)");
    assert.ok(await page.getByText("Expired", { exact: true }).isVisible());
    assert.ok(await page.getByLabel("Activation code").isHidden(), "the code is asked for an expired link");
    assert.equal(await passcodesOnPage(), 1);
    await page.getByLabel("Enrolment link").fill("");
  });

  const tryPin = async (pin) => {
    await page.getByLabel("PIN", { exact: true }).fill(pin);
    await page.getByRole("button", { name: "Unlock" }).click();
  };

  it("shows no passcode after a wrong PIN, and the passcodes again after the right one", async () => {
    await page.getByRole("button", { name: "Lock" }).click();
    await tryPin("000000");
    await page.getByText("Wrong PIN.", { exact: true }).waitFor();
    assert.equal(await passcodesOnPage(), 0);
    assert.ok(await page.locator("#tokens-view").isHidden());
    await page.reload();
    await tryPin(PIN);
    await checkPasscode(page, toolEnv, "alice");
  });

  it("makes the holder wait after three wrong PINs in a row, also across a reload", async () => {
    await page.getByRole("button", { name: "Lock" }).click();
    for (const pin of ["111111", "222222"]) {
      await tryPin(pin);
      await page.getByText("Wrong PIN.", { exact: true }).waitFor();
      await page.locator("#unlock-button:not([disabled])").waitFor();
    }
    await tryPin("333333");
    await page.getByText("Wrong PIN. Try again in 5 s.").waitFor();
    await page.reload();
    // The wait is shown at once, and the button stays shut while it runs.
    await page.getByText(/^Too many wrong PINs. Try again in [1-5] s.$/).waitFor();
    assert.ok(await page.getByRole("button", { name: "Unlock" }).isDisabled());
    assert.equal(await passcodesOnPage(), 0);
    // The right PIN opens the app once the wait is over (the click waits for
    // the button).
    await tryPin(PIN);
    await checkPasscode(page, toolEnv, "alice");
  });

  it("opens and shows passcodes with the web server stopped", async () => {
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    await stopServer(server);
    await page.reload();
    await page.getByLabel("PIN", { exact: true }).fill(PIN);
    await page.getByRole("button", { name: "Unlock" }).click();
    await checkPasscode(page, toolEnv, "alice");
  });

  it("renames and deletes a token, and keeps the change", async () => {
    await page.getByRole("button", { name: "Rename" }).click();
    await page.getByLabel("Name").fill("Work laptop");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("heading", { name: "Work laptop" }).waitFor();
    await page.reload();
    await page.getByLabel("PIN", { exact: true }).fill(PIN);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("heading", { name: "Work laptop" }).waitFor();
    // The app asks in its own dialog; Cancel keeps the token.
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("heading", { name: "Work laptop" }).waitFor();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("No tokens yet.", { exact: false }).waitFor();
    assert.equal(await passcodesOnPage(), 0);
  });
});

// Chromium's fake camera shows the QR code of a link; the app reads it
// (BarcodeDetector where Chromium has one, jsQR otherwise).
describe("the soft token's QR code scanner", { skip }, () => {
  let browser, server, work, toolEnv;
  const carolSeed = randomBytes(32);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "softtoken-camera-"));
    toolEnv = toolStore(work, { carol: carolSeed });
    server = await startServer();
    const link = enrolmentLink(server.url, { token: "carol", label: "Carol", seed: carolSeed, exp: nowSeconds() + 3600, code });
    writeQrVideo(join(work, "camera.y4m"), link);
    browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-video-capture=${join(work, "camera.y4m")}`]);
  });

  after(async () => {
    await browser?.close();
    await stopServer(server);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("imports a token from the QR code of its link", async () => {
    const context = await browser.newContext({ viewport: { width: 400, height: 780 } });
    await context.grantPermissions(["camera"], { origin: server.url.replace(/\/$/, "") });
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    await page.goto(server.url);
    await setPin(page);
    await page.getByRole("button", { name: "Scan QR code" }).click();
    await page.getByText("QR code read. Type the activation code.").waitFor();
    assert.match(await page.getByLabel("Enrolment link").inputValue(), /#enrol=/);
    assert.ok(await page.locator("#camera").evaluate((v) => v.srcObject === null), "the camera is released");
    await page.getByLabel("Activation code").fill(code);
    await page.getByRole("button", { name: "Add token" }).click();
    await checkPasscode(page, toolEnv, "carol");
  });
});

// With the tool's own enrolment: the link and activation code from
// `quorvin enrol`, the holder's first passcode confirms the token, the next
// one logs in once.
const enrolSkip = skip || (!existsSync(tool) || spawnSync(tool, ["help", "enrol"], { stdio: "ignore" }).status !== 0
  ? `${tool} has no enrol command: the enrolment round trip is not run`
  : false);
if (enrolSkip && !skip) console.log(`SKIP: ${enrolSkip}`);

describe("an enrolment from quorvin enrol to the first login", { skip: enrolSkip }, () => {
  let browser, server, work, toolEnv, service;

  // The verification service's answer to a POST on its Unix socket.
  const post = (path, body) => new Promise((resolve, reject) => {
    const request = http.request({ socketPath: join(work, "quorvin.sock"), path, method: "POST",
      headers: { "Content-Type": "application/json" } }, (response) => {
      let text = "";
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve(JSON.parse(text).result));
    });
    request.on("error", reject);
    request.end(JSON.stringify(body));
  });

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "softtoken-enrol-"));
    toolEnv = toolStore(work, {});
    server = await startServer();
    browser = await launch();
  });

  // quorvin serve on a Unix socket, once the store exists.
  const startService = async () => {
    service = spawn(tool, ["serve", "--listen", `unix:${join(work, "quorvin.sock")}`],
      { env: toolEnv, stdio: ["ignore", "ignore", "pipe"] });
    let said = "";
    await new Promise((resolve, reject) => {
      service.stderr.on("data", (chunk) => {
        said += chunk;
        if (said.includes("listening on unix:")) resolve();
      });
      service.on("exit", () => reject(new Error(`quorvin serve stopped: ${said}`)));
    });
  };

  after(async () => {
    await browser?.close();
    await stopServer(server);
    if (service && service.exitCode === null) {
      const exited = new Promise((resolve) => service.on("exit", resolve));
      process.kill(service.pid, "SIGTERM");
      await exited;
    }
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("imports, confirms with the first passcode and logs in once with the next", async () => {
    const printed = execFileSync(tool, ["enrol", "dana", "--label", "Dana", "--app-url", server.url], { env: toolEnv, encoding: "utf8" });
    const link = /^link: (\S+)$/m.exec(printed)?.[1];
    const activation = /activation code[^:]*: (\S+)$/m.exec(printed)?.[1];
    assert.ok(link && activation, "quorvin enrol printed a link and an activation code");
    await startService();

    const page = await (await browser.newContext()).newPage();
    page.setDefaultTimeout(30_000);
    await page.goto(link);
    await setPin(page);
    // The link as what it is: for whom, issued and expiring when.
    const terms = await page.locator("#link-info dt").allTextContents();
    assert.deepEqual(terms, ["For", "Issued", "Expires"]);
    assert.equal(await page.locator("#link-info dd").first().textContent(), "Dana (dana)");
    await page.getByLabel("Activation code").fill(activation);
    await page.getByRole("button", { name: "Add token" }).click();
    await checkPasscode(page, toolEnv, "dana");
    const field = page.locator("li.token .passcode").first();
    const first = await field.evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));
    // Pending until the holder has signed in with it, and said so.
    await page.getByText("Pending: sign in once with the passcode below", { exact: false }).waitFor();

    // Through the service, as a front end asks it.
    const login = (passcode) => post("/v1/verify", { token: "dana", passcode });
    assert.equal(await login(first.passcode), "rejected", "a pending token logs in");
    assert.equal(await post("/v1/enrol/confirm", { token: "dana", passcode: first.passcode }), "confirmed");
    assert.notEqual(await post("/v1/enrol/confirm", { token: "dana", passcode: first.passcode }), "confirmed",
      "a second claim is taken");
    assert.equal(await login(first.passcode), "rejected", "the confirming passcode logs in");

    // Once the holder says so, the confirming passcode shows as spent.
    await page.getByRole("button", { name: "I have signed in" }).click();
    await page.getByText(/^Used. The next passcode comes in \d+ s.$/).waitFor();
    assert.ok(await page.getByText("Pending:", { exact: false }).isHidden());
    if (Number(await field.evaluate((e) => e.dataset.step)) === first.step) {
      assert.ok(await field.isHidden(), "the spent passcode is shown");
      assert.ok(await page.getByRole("button", { name: "Copy" }).isDisabled());
    }

    // The next passcode comes with the next minute; it is typed as the page
    // shows it, in two groups.
    await page.waitForFunction((step) => Number(document.querySelector("li.token .passcode")?.dataset.step) > step,
      first.step, { timeout: 75_000 });
    const next = await field.textContent();
    assert.equal(await login(next), "accepted", "the next passcode is refused");
    assert.equal(await login(next), "rejected", "a replay is accepted");
  });

  it("moves a token to a second device, which shows the same passcodes until the server replaces it", async () => {
    const printed = execFileSync(tool, ["enrol", "erin", "--label", "Erin", "--app-url", server.url], { env: toolEnv, encoding: "utf8" });
    const link = /^link: (\S+)$/m.exec(printed)?.[1];
    const activation = /activation code[^:]*: (\S+)$/m.exec(printed)?.[1];
    if (!service) await startService();
    const first = await (await browser.newContext({ viewport: { width: 390, height: 844 } })).newPage();
    first.setDefaultTimeout(30_000);
    await first.goto(link);
    await setPin(first);
    await first.getByLabel("Activation code").fill(activation);
    await first.getByRole("button", { name: "Add token" }).click();
    await checkPasscode(first, toolEnv, "erin");

    // Behind the PIN, with the warning first.
    await first.getByRole("button", { name: "Move to another device" }).click();
    await first.getByRole("heading", { name: "Move Erin to another device" }).waitFor();
    assert.ok(await first.getByText("both devices hold this token", { exact: false }).isVisible());
    await first.getByLabel("Your PIN", { exact: true }).fill("000000");
    await first.getByRole("button", { name: "Make a link" }).click();
    await first.getByText("Wrong PIN.", { exact: true }).waitFor();
    await first.getByLabel("Your PIN", { exact: true }).fill(PIN);
    await first.getByRole("button", { name: "Make a link" }).click();
    await first.getByRole("heading", { name: "On the other device" }).waitFor();
    const moved = await first.getByLabel("Link for the other device").inputValue();
    const movedCode = await first.locator("#move-code").textContent();
    assert.match(moved, new RegExp(`^${server.url}#enrol=`));
    assert.match(movedCode, /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
    assert.notEqual(movedCode, activation);
    await first.getByRole("button", { name: "Done" }).click();

    // Another browser profile imports it as any enrolment.
    const second = await (await browser.newContext({ viewport: { width: 390, height: 844 } })).newPage();
    second.setDefaultTimeout(30_000);
    await second.goto(moved);
    await setPin(second);
    await second.getByRole("definition").first().getByText("Erin (erin)").waitFor();
    await second.getByLabel("Activation code").fill(movedCode);
    await second.getByRole("button", { name: "Add token" }).click();
    await checkPasscode(second, toolEnv, "erin");
    await checkPasscode(first, toolEnv, "erin");
    const shown = async (page) => page.locator("li.token .passcode").first()
      .evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));
    const [a, b] = [await shown(first), await shown(second)];
    if (a.step === b.step) assert.equal(a.passcode, b.passcode);

    // The help desk replaces the token: the seed both devices hold is no
    // longer the server's.
    execFileSync(tool, ["enrol", "erin", "--replace", "--app-url", server.url], { env: toolEnv, encoding: "utf8" });
    const now = await shown(second);
    const serverCode = execFileSync(tool, ["code", "erin", "--at", String(now.step * 60)], { env: toolEnv, encoding: "utf8" }).trim();
    assert.notEqual(now.passcode, serverCode);
    assert.equal(await post("/v1/verify", { token: "erin", passcode: now.passcode }), "rejected");
  });
});

// The wrong-PIN wait against a holder of the device who edits the page's
// storage, sets the clock ahead or guesses from many tabs at once.
describe("the PIN wait", { skip }, () => {
  let browser, server;

  before(async () => {
    server = await startServer();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await stopServer(server);
  });

  // A fresh browser profile with a PIN set and its unlock screen shown.
  const lockedApp = async (options = {}) => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, ...options });
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    await page.goto(server.url);
    await setPin(page);
    await page.getByRole("button", { name: "Lock" }).click();
    return { context, page };
  };

  const guess = async (page, pin) => {
    await page.getByLabel("PIN", { exact: true }).fill(pin);
    await page.getByRole("button", { name: "Unlock" }).click();
  };

  // The stored record as the page's storage holds it.
  const storedRecord = (page) => page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open("quorvin-soft-token", 1);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const get = open.result.transaction("state").objectStore("state").get("vault");
      get.onsuccess = () => { resolve(get.result?.guard ?? null); open.result.close(); };
      get.onerror = () => reject(get.error);
    };
  }));

  const threeWrongPins = async (page) => {
    for (const pin of ["111111", "222222", "333333"]) {
      await page.locator("#unlock-button:not([disabled])").waitFor();
      await guess(page, pin);
      await page.getByText(/^Wrong PIN\./).waitFor();
    }
    await page.getByText(/^Wrong PIN. Try again in [1-5] s.$/).waitFor();
  };

  it("eight tabs guessing at once count eight", async () => {
    const { context, page } = await lockedApp();
    const tabs = [page];
    for (let i = 1; i < 8; i++) {
      const tab = await context.newPage();
      tab.setDefaultTimeout(60_000);
      await tab.goto(server.url);
      await tab.getByRole("heading", { name: "Enter your PIN" }).waitFor();
      tabs.push(tab);
    }
    for (const [i, tab] of tabs.entries()) await tab.getByLabel("PIN", { exact: true }).fill(`90000${i}`);
    // Submitted in the same moment, from a script in each tab.
    await Promise.all(tabs.map((tab) => tab.evaluate(() => document.getElementById("unlock-form").requestSubmit())));
    await Promise.all(tabs.map((tab) => tab.locator("#unlock-error:not(:empty)").waitFor()));
    const guard = await storedRecord(page);
    assert.equal(guard.failures, 8, "every tab's try is counted");
    // Eight tries wait as eight do: 5 s doubled five times.
    assert.ok(guard.waitMs > 150_000 && guard.waitMs <= 160_000, `the wait is ${guard.waitMs} ms`);
    await context.close();
  });

  it("a storage edit does not shorten the wait", async () => {
    const { context, page } = await lockedApp();
    await threeWrongPins(page);
    // The count and the wait set back to nothing, in the record and in the
    // throttle record older versions kept.
    await page.evaluate(() => new Promise((resolve, reject) => {
      const open = indexedDB.open("quorvin-soft-token", 1);
      open.onsuccess = () => {
        const tx = open.result.transaction("state", "readwrite");
        const store = tx.objectStore("state");
        store.put({ failures: 0, notBefore: 0 }, "throttle");
        const get = store.get("vault");
        get.onsuccess = () => {
          const record = get.result;
          if (record.guard) store.put({ ...record, guard: { ...record.guard, failures: 0, waitMs: 0 } }, "vault");
        };
        tx.oncomplete = () => { open.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    }));
    await page.reload();
    await page.getByText(/^Too many wrong PINs. Try again in \d+ s.$/).waitFor();
    assert.ok(await page.getByRole("button", { name: "Unlock" }).isDisabled());
    // The right PIN, forced through the disabled button, opens nothing.
    await page.getByLabel("PIN", { exact: true }).fill(PIN);
    await page.evaluate(() => document.getElementById("unlock-form").requestSubmit());
    await page.waitForTimeout(1500);
    assert.ok(await page.locator("#tokens-view").isHidden(), "the edit opened the app");
    // An edited record reads as the longest wait.
    const text = await page.locator("#unlock-error").textContent();
    assert.ok(Number(/in (\d+) s/.exec(text)[1]) > 3000, text);
    await context.close();
  });

  it("nor does rewriting the record into the old, unguarded form", async () => {
    const { context, page } = await lockedApp();
    await threeWrongPins(page);
    // The sealed vault alone where the record was, beside a clear throttle
    // of nothing, as the first version of the app kept them.
    await page.evaluate(() => new Promise((resolve, reject) => {
      const open = indexedDB.open("quorvin-soft-token", 1);
      open.onsuccess = () => {
        const tx = open.result.transaction("state", "readwrite");
        const store = tx.objectStore("state");
        const get = store.get("vault");
        get.onsuccess = () => {
          store.put({ ...get.result.sealed, v: 1 }, "vault");
          store.put({ failures: 0, notBefore: 0 }, "throttle");
        };
        tx.oncomplete = () => { open.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    }));
    await page.reload();
    await page.getByRole("heading", { name: "Enter your PIN" }).waitFor();
    await page.locator("#unlock-button:not([disabled])").waitFor();
    await guess(page, PIN);
    await page.getByText("Wrong PIN.", { exact: true }).waitFor();
    assert.ok(await page.locator("#tokens-view").isHidden(), "the rewritten vault opened");
    await context.close();
  });

  it("the device's clock an hour ahead does not shorten the wait", async () => {
    const { context, page } = await lockedApp();
    await threeWrongPins(page);
    // Date, as the page sees it, an hour ahead from the next load on.
    await context.addInitScript(() => {
      const shift = 3600_000;
      const RealDate = Date;
      class ShiftedDate extends RealDate {
        constructor(...args) { super(...(args.length ? args : [RealDate.now() + shift])); }
        static now() { return RealDate.now() + shift; }
      }
      globalThis.Date = ShiftedDate;
    });
    await page.reload();
    assert.ok(await page.evaluate(() => Date.now() - performance.timeOrigin > 3000_000), "the page's clock is shifted");
    await page.getByText(/^Too many wrong PINs. Try again in [1-5] s.$/).waitFor();
    assert.ok(await page.getByRole("button", { name: "Unlock" }).isDisabled());
    assert.ok(await page.locator("#tokens-view").isHidden());
    // Served out, the wait lets the right PIN in.
    await guess(page, PIN);
    await page.getByRole("heading", { name: "Your passcodes" }).waitFor();
    await context.close();
  });
});
