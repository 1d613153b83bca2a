// Every console screen at a phone's width (390 px), at normal and at 200 %
// text, reached with the keyboard only (Tab, Shift+Tab, Enter and Space,
// never a click or a focus set by the test): the help desk's story from
// finding Alice Example to her backup codes and her new device, then each
// admin screen from the menu, a bulk change and a list enrolled among them.
// On each screen axe-core finds no serious or critical violation and
// nothing runs off the side; the status line says only what the screen it
// shows said.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { axeClean, consoleSuite, skip, verify } from "./harness.mjs";

if (skip) console.log(`SKIP: ${skip}`);

// The docs show the help desk's main screens at 200 % text too.
const shots = process.env.CONSOLE_SCREENSHOTS;
const shotScreens = ["search", "token", "user", "codes"];

// 200 % text as the browser's text size setting gives it: the root font
// doubled, through the CSSOM, which the console's content security policy
// allows.
const largeText = (context) =>
  context.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      document.documentElement.style.fontSize = "200%";
    });
  });

const modes = [
  { name: "390", large: false },
  { name: "390-text-200", large: true },
];

// What has the focus, by the name a keyboard user hears: a field's label,
// an aria-label, or its text.
const focusedName = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "";
    return (e.labels?.[0]?.textContent ?? e.getAttribute("aria-label") ?? e.textContent ?? "").trim();
  });

// Presses Tab (Shift+Tab when |back|) until |name| has the focus; fails
// when it is not reached in the tab order.
const tabTo = async (page, name, { back = false, most = 80 } = {}) => {
  const seen = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focusedName(page);
    if (now === name) return;
    seen.push(now);
  }
  assert.fail(`${name} is not reached by ${back ? "Shift+Tab" : "Tab"}: ${JSON.stringify(seen.slice(0, 30))}`);
};

// Nothing wider than the screen: neither the page nor an element in it
// (the skip link waits off screen until it has the focus; a caption or a
// heading row kept for screen readers only is off it or clipped away).
const overflowOf = (page) =>
  page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [...document.querySelectorAll("body *")].filter((e) => {
      if (!e.checkVisibility?.() || e.closest(".skip:not(:focus), .hidden-caption")) return false;
      for (let up = e; up; up = up.parentElement) if (getComputedStyle(up).clipPath !== "none") return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && (r.right > width + 1 || r.left < -1 || (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === "visible" && e.tagName !== "TEXTAREA"));
    });
    return { page: document.documentElement.scrollWidth - width, wide: wide.map((e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""}${e.className ? `.${e.className}` : ""}`).slice(0, 5) };
  });

describe("every screen at 390 px, at normal and 200 % text, by keyboard", { skip }, () => {
  const suite = consoleSuite("screens");
  let browser, service, made;

  before(async () => {
    made = await suite.start(["phone-a", "bob", "a-token-id-long-enough-to-need-a-line-of-its-own.example.org"], {
      setUp: (run) => {
        run(["assign", "phone-a", "alice"]);
        run(["label", "phone-a", "Alice Example"]);
      },
      args: ["--app-url", "https://token.example.org/"],
    });
    ({ browser, service } = made);
    for (let i = 0; i < 3; i++)
      await verify(service, { user: "alice", passcode: `1234567${i}`, pam_service: "sshd", pam_rhost: "203.0.113.9", pam_tty: "pts/3" });
  });

  after(() => suite.close());

  for (const mode of modes) {
    it(`walks every screen by keyboard at ${mode.name}`, async () => {
      const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
      if (mode.large) await largeText(context);
      const page = await made.newPage(service.url, context);
      const status = page.locator("#status");

      const check = async (screen, heading) => {
        await page.getByRole("heading", { name: heading, level: 1 }).waitFor();
        await axeClean(page, `${screen} at ${mode.name}`);
        const overflow = await overflowOf(page);
        assert.ok(overflow.page <= 0 && overflow.wide.length === 0, `${screen} at ${mode.name} runs off the side: ${JSON.stringify(overflow)}`);
        if (shots && mode.large && shotScreens.includes(screen)) await page.screenshot({ path: join(shots, `console-${screen}-${mode.name}.png`) });
      };

      await check("login", "Log in");
      await made.logIn(page, "root");

      // The search: the field has the focus; each result's columns are named
      // where the table's heading row is gone.
      await page.keyboard.type("Alice Ex");
      await status.filter({ hasText: "1 token shown." }).waitFor();
      await check("search", "Find a token or a user");
      const cells = await page.locator("tbody tr").first().locator("td").evaluateAll((tds) =>
        tds.map((td) => ({ label: td.dataset.label, shown: getComputedStyle(td, "::before").display === "block" && getComputedStyle(td, "::before").content !== "none" })));
      assert.deepEqual(cells, ["Token", "Label", "User", "State"].map((label) => ({ label, shown: true })), "each cell is named at this width");

      await tabTo(page, "phone-a");
      await page.keyboard.press("Enter");
      await check("token", "Token phone-a");
      assert.equal(await status.textContent(), "", "the search's result is not the token's");

      await tabTo(page, "alice");
      await page.keyboard.press("Enter");
      await check("user", "User alice");
      await tabTo(page, "Issue backup codes");
      await page.keyboard.press("Space");
      // Codes issued before (by the walk at the other size) are replaced
      // only once the in-page question is answered; its button has the focus.
      if ((await focusedName(page)) === "Issue new codes") await page.keyboard.press("Enter");
      await check("codes", "Backup codes of alice");
      await status.filter({ hasText: "backup codes issued for alice" }).waitFor();
      await tabTo(page, "Back to alice");
      await page.keyboard.press("Enter");
      await check("user-after-codes", "User alice");
      assert.equal(await status.textContent(), "", "the codes screen's result stays on the user's");
      await tabTo(page, "Unlock user");
      await page.keyboard.press("Space");
      await status.filter({ hasText: "alice unlocked" }).waitFor();

      // A new device: the link, then the code, then back on the token with
      // the result of the whole move.
      await tabTo(page, "phone-a");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Token phone-a" }).waitFor();
      await tabTo(page, "Replace lost device");
      await page.keyboard.press("Enter");
      await check("replace", "Replace the device of phone-a");
      await tabTo(page, "Replace the device");
      await page.keyboard.press("Enter");
      await check("replace-link", "New enrolment for phone-a");
      await tabTo(page, "Next: the activation code");
      await page.keyboard.press("Space");
      await check("replace-code", "Activation code for phone-a");
      await tabTo(page, "Done");
      await page.keyboard.press("Enter");
      await check("token-pending", "Token phone-a");
      await status.filter({ hasText: "The new device of phone-a is enrolled" }).waitFor();

      // The admin's screens from the menu, back up the page from each.
      const fromMenu = async (link, heading, ready) => {
        await tabTo(page, link, { back: true });
        await page.keyboard.press("Enter");
        if (ready) await status.filter({ hasText: ready }).waitFor();
        await check(link.toLowerCase().replace(" ", "-"), heading);
      };
      await fromMenu("Tokens", "Find a token or a user", /tokens? shown/);
      await fromMenu("Audit", "Audit", /console actions shown/);
      await fromMenu("Accounts", "Accounts");

      // Many tokens: one ticked with Space, the in-page question, its answer.
      await fromMenu("Change many", "Change many tokens", /tokens? shown/);
      await tabTo(page, "bob");
      await page.keyboard.press("Space");
      await tabTo(page, "Apply to the selected tokens");
      await page.keyboard.press("Enter");
      await page.getByRole("group", { name: "Unlock 1 token: bob?" }).waitFor();
      await check("bulk-confirm", "Change many tokens");
      await page.keyboard.press("Enter");
      await status.filter({ hasText: "1 of 1 token unlocked." }).waitFor();
      await check("bulk-done", "Change many tokens");

      // A list typed in and enrolled, its results a table of cards.
      await fromMenu("Enrol", "Enrol from a list");
      await tabTo(page, "Tokens to enrol");
      await page.keyboard.type(`# typed at ${mode.name}\nwalk-${mode.name} user=alice Alice's ${mode.name} phone\n`);
      await tabTo(page, "Enrol");
      await page.keyboard.press("Enter");
      await status.filter({ hasText: "1 of 1 line enrolled." }).waitFor();
      await check("enrol-done", "Enrol from a list");

      await fromMenu("Keys", "Record key", /Key status read/);
      await context.close();
    });
  }
});
