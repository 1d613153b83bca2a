// The app around its tokens, in Chromium: the clock check against the
// server's Date, the deployment's config.json, the install prompt, and
// changing the PIN.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { PIN, app, launch, nowSeconds, setPin, skip, startServer, stopServer } from "../support/browser.mjs";
import { enrolmentLink, newActivationCode } from "../support/enrolment-link.mjs";

// The page's Date shifted from the next load on, as a device clock set wrong
// shifts it.
const shiftClock = (context, seconds) => context.addInitScript((shift) => {
  const RealDate = Date;
  class ShiftedDate extends RealDate {
    constructor(...args) { super(...(args.length ? args : [RealDate.now() + shift])); }
    static now() { return RealDate.now() + shift; }
  }
  globalThis.Date = ShiftedDate;
}, seconds * 1000);

describe("the app's settings and checks", { skip }, () => {
  let browser, server, custom, work;

  before(async () => {
    server = await startServer();
    // The same build, with a deployment's own config.json.
    work = mkdtempSync(join(tmpdir(), "softtoken-config-"));
    cpSync(app, join(work, "app"), { recursive: true });
    writeFileSync(join(work, "app", "config.json"), JSON.stringify({
      name: "Example Ltd", help: { url: "https://help.example/otp", text: "IT help desk" }, move: "help-desk",
    }));
    custom = await startServer(join(work, "app"));
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await stopServer(server);
    await stopServer(custom);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const freshPage = async (url, shift = 0) => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    if (shift) await shiftClock(context, shift);
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    await page.goto(url);
    return { context, page };
  };

  it("warns past 30 s of clock difference, ahead or behind, and not within", async () => {
    for (const [shift, words] of [[90, /clock is 90 seconds ahead/], [-45, /clock is 45 seconds behind/], [-600, /10 minutes behind/]]) {
      const { context, page } = await freshPage(server.url, shift);
      const warning = page.getByRole("alert").filter({ hasText: "clock" });
      await warning.waitFor();
      assert.match(await warning.textContent(), words);
      assert.match(await warning.textContent(), /automatic date and time/);
      await context.close();
    }
    for (const shift of [0, 20]) {
      const { context, page } = await freshPage(server.url, shift);
      await page.getByRole("heading", { name: "Choose a PIN" }).waitFor();
      // The check is done once the fetch is answered.
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/config.json")));
      await page.waitForTimeout(300);
      assert.ok(await page.locator("#clock-warning").isHidden(), `a warning at ${shift} s`);
      await context.close();
    }
  });

  it("shows the deployment's name and help link, and moves only through the help desk where it says so", async () => {
    const { context, page } = await freshPage(custom.url);
    await page.getByText("Example Ltd").waitFor();
    const help = page.getByRole("link", { name: "IT help desk" });
    assert.equal(await help.getAttribute("href"), "https://help.example/otp");
    assert.equal(await page.title(), "Example Ltd: soft token");
    const code = newActivationCode();
    await page.goto(enrolmentLink(custom.url, { token: "frank", label: "Frank", seed: randomBytes(32), exp: nowSeconds() + 3600, code }));
    await setPin(page);
    await page.getByLabel("Activation code").fill(code);
    await page.getByRole("button", { name: "Add token" }).click();
    await page.getByRole("button", { name: "Move to another device" }).click();
    await page.getByText("Here tokens are moved to another device by the help desk", { exact: false }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Make a link" }).isHidden());
    await context.close();

    const plain = await freshPage(server.url);
    await plain.page.getByRole("heading", { name: "Choose a PIN" }).waitFor();
    assert.ok(await plain.page.locator("#help").isHidden(), "a help link without a setting");
    await plain.context.close();
  });

  it("clears a view's messages when another view shows", async () => {
    const { context, page } = await freshPage(server.url);
    await setPin(page);
    // No camera in this browser: the scanner says so.
    await page.getByRole("button", { name: "Scan QR code" }).click();
    await page.getByText("The camera is not available here: paste the link instead.").waitFor();
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("heading", { name: "Enter your PIN" }).waitFor();
    // The live region says what happened, and only that.
    await page.getByRole("status").getByText("Locked.", { exact: false }).waitFor();
    assert.equal(await page.getByRole("status").textContent(), "Locked. Your PIN opens the app again.");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "unlock-title");
    await context.close();
  });

  it("offers the browser's install prompt where the browser offers one", async () => {
    const { context, page } = await freshPage(server.url);
    await page.getByRole("heading", { name: "Choose a PIN" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Install app" }).isHidden());
    // The event as Chromium fires it, with its prompt.
    await page.evaluate(() => {
      const event = new Event("beforeinstallprompt", { cancelable: true });
      event.prompt = async () => { window.prompted = true; };
      event.userChoice = Promise.resolve({ outcome: "accepted" });
      window.dispatchEvent(event);
    });
    await page.getByRole("button", { name: "Install app" }).click();
    await page.getByText("Installing the app.").waitFor();
    assert.equal(await page.evaluate(() => window.prompted), true);
    assert.ok(await page.getByRole("button", { name: "Install app" }).isHidden());
    await context.close();
  });

  it("changes the PIN: the current one is checked, the new one opens, the old one no longer does", async () => {
    const { context, page } = await freshPage(server.url);
    await setPin(page);
    await page.getByRole("button", { name: "Change PIN" }).click();
    await page.getByRole("heading", { name: "Change your PIN" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "change-pin-title");
    const NEW = "468024";
    await page.getByLabel("Current PIN").fill("999999");
    await page.getByLabel("Your new PIN", { exact: true }).fill(NEW);
    await page.getByLabel("Your new PIN again").fill(NEW + "1");
    await page.getByRole("button", { name: "Change PIN" }).click();
    await page.getByText("The two PINs differ.").waitFor();
    await page.getByLabel("Your new PIN again").fill(NEW);
    await page.getByRole("button", { name: "Change PIN" }).click();
    await page.getByText("The current PIN is wrong.").waitFor();
    await page.getByLabel("Current PIN").fill(PIN);
    await page.getByRole("button", { name: "Change PIN" }).click();
    await page.getByText("PIN changed.").waitFor();
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByLabel("PIN", { exact: true }).fill(PIN);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByText("Wrong PIN.", { exact: true }).waitFor();
    await page.reload();
    await page.getByLabel("PIN", { exact: true }).fill(NEW);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("heading", { name: "Your passcodes" }).waitFor();
    await context.close();
  });
});
