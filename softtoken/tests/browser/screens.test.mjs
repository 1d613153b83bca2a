// Every screen of the app at a phone's width (390 px) at normal and at 200 %
// text, and at 320 px: axe-core finds no serious or critical violation, nothing
// runs off the side, each new view takes the focus to its heading. With
// SOFT_TOKEN_SCREENSHOTS=DIR each screen at 390 px, normal and 200 % text,
// is also saved there as a PNG (npm run screenshots: docs/soft-token/).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { randomBytes } from "node:crypto";
import { join, resolve } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { PIN, app, launch, nowSeconds, setPin, skip, startServer, stopServer } from "../support/browser.mjs";
import { enrolmentLink, newActivationCode } from "../support/enrolment-link.mjs";

const shots = process.env.SOFT_TOKEN_SCREENSHOTS ? resolve(process.env.SOFT_TOKEN_SCREENSHOTS) : null;
if (shots) mkdirSync(shots, { recursive: true });

// 200 % text as the browser's text size setting gives it: the root font
// scaled (the app's own 106.25 % twice over), through the CSSOM, which the
// page's content security policy allows.
const largeText = (context) => context.addInitScript(() => {
  document.addEventListener("DOMContentLoaded", () => { document.documentElement.style.fontSize = "212.5%"; });
});

const modes = [
  { name: "390", width: 390, large: false, shots: true },
  { name: "390-text-200", width: 390, large: true, shots: true },
  { name: "320", width: 320, large: false },
];

describe("every screen, at 390 px and 200 % text and at 320 px", { skip }, () => {
  let browser, server;

  let work;

  before(async () => {
    // The build with a deployment's settings: its name and help link show on
    // every screen.
    work = mkdtempSync(join(tmpdir(), "softtoken-screens-"));
    cpSync(app, join(work, "app"), { recursive: true });
    writeFileSync(join(work, "app", "config.json"),
      JSON.stringify({ name: "Example Ltd", help: { url: "https://help.example.org/otp", text: "IT help desk" } }));
    server = await startServer(join(work, "app"));
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await stopServer(server);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  for (const mode of modes) {
    it(`passes axe and fits the screen at ${mode.name}`, async () => {
      const context = await browser.newContext({ viewport: { width: mode.width, height: 844 } });
      if (mode.large) await largeText(context);
      let page = await context.newPage();
      page.setDefaultTimeout(30_000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));

      const check = async (screen, { heading } = {}) => {
        if (heading) {
          await page.waitForFunction((h) => document.activeElement?.textContent?.trim().startsWith(h), heading);
        }
        const results = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"]).analyze();
        const bad = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
        assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`), [], `${screen} at ${mode.name}`);
        const overflow = await page.evaluate(() => {
          const width = document.documentElement.clientWidth;
          const wide = [...document.querySelectorAll("body *")].filter((e) => {
            // The skip link waits off screen until it has the focus.
            if (!e.checkVisibility?.() || e.closest("dialog:not([open]), .skip:not(:focus)")) return false;
            const r = e.getBoundingClientRect();
            return r.width > 0 && (r.right > width + 1 || r.left < -1 || e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === "visible" && e.tagName !== "TEXTAREA");
          });
          return { page: document.documentElement.scrollWidth - width, wide: wide.map((e) => e.id || e.className || e.tagName).slice(0, 5) };
        });
        assert.ok(overflow.page <= 0 && overflow.wide.length === 0, `${screen} at ${mode.name} runs off the side: ${JSON.stringify(overflow)}`);
        if (shots && mode.shots) await page.screenshot({ path: join(shots, `${screen}-${mode.name}.png`) });
      };

      await page.goto(server.url);
      await page.getByRole("heading", { name: "Choose a PIN" }).waitFor();
      await page.getByRole("link", { name: "IT help desk" }).waitFor();
      await check("setup");
      await setPin(page);
      await check("tokens-empty", { heading: "Your passcodes" });

      const code = newActivationCode();
      const link = enrolmentLink(server.url, { token: "grace", label: "Grace Hopper's phone", seed: randomBytes(32), exp: nowSeconds() + 3600, code });
      await page.getByLabel("Enrolment link").fill(link);
      await page.getByLabel("Activation code").waitFor();
      await check("add-token");
      await page.getByLabel("Activation code").fill(code);
      await page.getByRole("button", { name: "Add token" }).click();
      await page.locator("li.token .passcode").first().waitFor();
      await page.waitForFunction(() => document.querySelector("li.token .passcode")?.textContent?.length === 9);
      await check("token-pending");

      await page.locator("#add summary").click();
      await page.getByLabel("Enrolment link").fill(link);
      await page.getByLabel("Activation code").fill(code);
      await page.getByRole("button", { name: "Add token" }).click();
      await page.getByRole("dialog").waitFor();
      await check("dialog-replace");
      await page.getByRole("button", { name: "Keep the current one" }).click();

      await page.getByRole("button", { name: "I have signed in" }).click();
      await page.getByText(/^Used\./).waitFor();
      await check("token-spent");

      await page.getByRole("button", { name: "Rename" }).click();
      await check("rename");
      await page.getByRole("button", { name: "Cancel" }).click();

      await page.getByRole("button", { name: "Change PIN" }).click();
      await check("change-pin", { heading: "Change your PIN" });
      await page.getByRole("button", { name: "Cancel" }).click();

      await page.getByRole("button", { name: "Move to another device" }).click();
      await check("move", { heading: "Move" });
      await page.getByLabel("Your PIN", { exact: true }).fill(PIN);
      await page.getByRole("button", { name: "Make a link" }).click();
      await page.getByRole("heading", { name: "On the other device" }).waitFor();
      await check("move-result");
      await page.getByRole("button", { name: "Done" }).click();

      await page.getByRole("button", { name: "Lock" }).click();
      await check("unlock", { heading: "Enter your PIN" });
      for (const pin of ["111111", "222222", "333333"]) {
        await page.locator("#unlock-button:not([disabled])").waitFor();
        await page.getByLabel("PIN", { exact: true }).fill(pin);
        await page.getByRole("button", { name: "Unlock" }).click();
        await page.getByText(/^Wrong PIN\./).waitFor();
      }
      await check("unlock-wait");
      assert.deepEqual(errors, []);
      await context.close();

      // A device whose clock is two minutes ahead: the warning.
      const shifted = await browser.newContext({ viewport: { width: mode.width, height: 844 } });
      if (mode.large) await largeText(shifted);
      await shifted.addInitScript(() => {
        const RealDate = Date;
        class ShiftedDate extends RealDate {
          constructor(...args) { super(...(args.length ? args : [RealDate.now() + 120_000])); }
          static now() { return RealDate.now() + 120_000; }
        }
        globalThis.Date = ShiftedDate;
      });
      const warned = await shifted.newPage();
      await warned.goto(server.url);
      await warned.getByText("This device's clock is 2 minutes ahead", { exact: false }).waitFor();
      page = warned;
      await page.evaluate(() => window.scrollTo(0, 0));
      await check("clock-warning");
      await shifted.close();
    });
  }
});
