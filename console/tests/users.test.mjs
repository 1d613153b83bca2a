// A user's day-two tasks in Debian's Chromium against quorvin serve on
// loopback, with the keyboard only: a help desk finds Alice Example by her
// token's label and by her user name, sees her failures with where they
// came from, unlocks her, sets her PIN without it ever showing, issues her
// backup codes (one of which then logs in once through POST /v1/verify)
// and resynchronises her token with two passcodes she reads out; an
// auditor gets 403 from the API for each of these. axe-core checks every
// screen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { checkScreen, consoleSuite, skip, verify } from "./harness.mjs";

if (skip) console.log(`SKIP: ${skip}`);

const PIN = "48213";
// Alice's phone runs three hours ahead: what it shows is three hours on.
const AHEAD = 180;

describe("a user's tasks in Chromium", { skip }, () => {
  const suite = consoleSuite("users");
  let store, service, newPage, logIn, apiStatus;
  const codeAt = (offset) => store.run(["code", "phone-a", "--offset", String(offset)]).trim();

  before(async () => {
    ({ store, service, newPage, logIn, apiStatus } = await suite.start(["phone-a", "bob"], {
      setUp: (run) => {
        run(["assign", "phone-a", "alice"]);
        run(["label", "phone-a", "Alice Example"]);
        run(["label", "bob", "Bob Other"]);
      },
      // Locked for ten minutes from the fifth failure, so that the lock still
      // stands when the help desk looks.
      env: { QUORVIN_THROTTLE_FIRST_DELAY: "600" },
    }));
    // Alice's failed logins through the PAM module, from a host and a TTY.
    for (let i = 0; i < 6; i++)
      await verify(service, { user: "alice", passcode: `1234567${i}`, pam_service: "sshd", pam_rhost: "203.0.113.9", pam_tty: "pts/3" });
  });

  after(() => suite.close());

  it("lets a help desk find Alice, unlock her, set her PIN, issue her backup codes and resynchronise her token", async () => {
    const page = await newPage();
    await logIn(page, "hd");
    const search = page.getByLabel("Token id, label or user name");
    // By her token's label...
    await search.focus();
    await page.keyboard.type("Alice Ex");
    await page.getByRole("status").filter({ hasText: "1 token shown" }).waitFor();
    assert.ok(await page.getByRole("link", { name: "phone-a", exact: true }).isVisible());
    // ...and by her user name, which neither the token's id nor its label holds.
    await search.fill("");
    await search.focus();
    await page.keyboard.type("ALICE");
    await page.getByRole("status").filter({ hasText: "1 token shown" }).waitFor();
    await checkScreen(page, "search-user");
    await page.getByRole("link", { name: "alice", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "User alice" }).waitFor();

    // Her one failure count, the lock, and each failure with its origin in words.
    const facts = await page.locator("dl").innerText();
    assert.match(facts, /Failures\s+5/);
    assert.match(facts, /Locked\s+yes/);
    const failures = page.getByRole("row").filter({ hasText: "host 203.0.113.9" }).filter({ hasText: "TTY pts/3" }).filter({ hasText: "The passcode was wrong" });
    assert.ok((await failures.count()) >= 5, await page.locator("main").innerText());
    await checkScreen(page, "user");

    await page.getByRole("button", { name: "Unlock user" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "alice unlocked: 5 failures cleared" }).waitFor();
    assert.match(await page.locator("dl").innerText(), /Locked\s+no/);

    // The PIN: a password field, emptied once sent, never shown or answered.
    const pinField = page.getByLabel("New PIN");
    assert.equal(await pinField.getAttribute("type"), "password");
    const answers = [];
    page.on("response", (response) => {
      if (response.url().includes("/console/api/")) answers.push(response.text().catch(() => ""));
    });
    await pinField.focus();
    await page.keyboard.type(PIN);
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "PIN of alice set" }).waitFor();
    assert.equal(await page.getByLabel("New PIN").inputValue(), "");
    assert.match(await page.locator("dl").innerText(), /PIN\s+set/);
    assert.match(store.run(["user", "alice"]), /^PIN set/m);

    // Backup codes on a screen of their own, shown once, printable.
    await page.getByRole("button", { name: "Issue backup codes" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Backup codes of alice" }).waitFor();
    const codes = await page.locator("ol.codes li").allInnerTexts();
    assert.equal(codes.length, 10);
    for (const code of codes) assert.match(code, /^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$/);
    await checkScreen(page, "codes");
    await page.emulateMedia({ media: "print" });
    assert.equal(await page.getByRole("button", { name: "Print" }).isVisible(), false, "printed without the console around the codes");
    assert.equal(await page.getByRole("navigation").isVisible(), false);
    assert.ok(await page.locator("ol.codes").isVisible());
    await page.emulateMedia({ media: "screen" });
    const code = codes[2];
    assert.equal((await verify(service, { user: "alice", passcode: code, pin: PIN })).result, "accepted");
    assert.equal((await verify(service, { user: "alice", passcode: code, pin: PIN })).result, "rejected", "a backup code logs in once");
    // Coming back to the screen shows the codes no more.
    await page.getByRole("link", { name: "Back to alice" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "User alice" }).waitFor();
    assert.match(await page.locator("dl").innerText(), /Backup codes left\s+9/);
    await page.goBack();
    await page.getByRole("heading", { name: "Backup codes of alice" }).waitFor();
    assert.equal(await page.locator("ol.codes").count(), 0);
    await page.goForward();
    await page.getByRole("heading", { name: "User alice" }).waitFor();

    // Resynchronised with the passcode her phone shows now and the next one.
    await page.getByLabel("Passcode shown now").focus();
    await page.keyboard.type(codeAt(AHEAD));
    await page.getByLabel("The next passcode").focus();
    await page.keyboard.type(codeAt(AHEAD + 1));
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "phone-a resynchronised" }).waitFor();
    assert.equal(await page.getByLabel("Passcode shown now").inputValue(), "");
    assert.equal((await verify(service, { user: "alice", passcode: codeAt(AHEAD + 2), pin: PIN })).result, "accepted");

    // No answer the console had carried the PIN; only the issuing one the codes.
    const bodies = await Promise.all(answers);
    assert.ok(bodies.length > 0);
    for (const body of bodies) assert.ok(!body.includes(PIN), `an answer carried the PIN: ${body}`);
    assert.equal(bodies.filter((body) => body.includes(code)).length, 1);
    const events = store.run(["log", "--json", "--limit", "1000"]);
    for (const secret of [PIN, ...codes]) assert.ok(!events.includes(secret), "an event carried a secret");
    for (const action of ["unlock user", "set PIN", "issue backup codes", "resynchronise"])
      assert.ok(JSON.parse(events).some((e) => e.console_action === action && e.console_account === "hd" && e.result === "done"), action);
    await page.context().close();
  });

  it("refuses each of these to an auditor, who only reads", async () => {
    const page = await newPage();
    await logIn(page, "aud");
    await page.goto(`${service.url}#/user/alice`);
    await page.getByRole("heading", { name: "User alice" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Unlock user" }).count(), 0);
    assert.equal(await page.getByLabel("New PIN").count(), 0);
    await checkScreen(page, "user-auditor");
    const refused = [
      ["users/alice/unlock"],
      ["users/alice/pin", { pin: "97531" }],
      ["users/alice/pin/clear"],
      ["users/alice/backup-codes"],
      ["tokens/phone-a/resync", { first: codeAt(AHEAD + 3), next: codeAt(AHEAD + 4) }],
    ];
    for (const [path, body] of refused) assert.equal(await apiStatus(page, "POST", path, body), 403, path);
    assert.match(store.run(["user", "alice"]), /^PIN set  failures 0  backup codes left 9$/m, "nothing changed");
    await page.context().close();
  });
});
