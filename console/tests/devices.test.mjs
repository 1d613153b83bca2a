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
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { checkScreen, consoleSuite, post, press, skip, startSoftToken, stopService } from "./harness.mjs";

if (skip) console.log(`SKIP: ${skip}`);

const PIN = "735291";

describe("the device screens in Chromium", { skip }, () => {
  const suite = consoleSuite("devices");
  let work, store, service, app, newPage, logIn, apiStatus;
  // What the verification listener answers a front end: its result.
  const result = async (path, body) => (await post(service, path, body)).result;
  const consolePage = () => newPage(service.url);

  before(async () => {
    app = await startSoftToken();
    ({ work, store, service, newPage, logIn, apiStatus } = await suite.start(["alice", "bob", "carol"], {
      setUp: (run) => run(["label", "alice", "Alice Example"]),
      args: ["--app-url", app.url],
    }));
  });

  after(async () => {
    try {
      await suite.close();
    } finally {
      await stopService(app);
    }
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
    const holder = await newPage(link, page.context());
    await holder.getByLabel("New PIN", { exact: true }).fill(PIN);
    await holder.getByLabel("The same PIN again").fill(PIN);
    await holder.getByRole("button", { name: "Set PIN" }).click();
    await holder.getByLabel("Activation code").fill(code);
    await holder.getByRole("button", { name: "Add token" }).click();
    const shown = holder.locator("li.token .passcode").first();
    await holder.waitForFunction(() => document.querySelector("li.token .passcode")?.textContent?.length === 9);
    const first = await shown.evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));

    // Its first passcode confirms the new device; the next one logs in.
    assert.equal(await result("/v1/enrol/confirm", { token: "alice", passcode: first.passcode }), "confirmed");
    await holder.waitForFunction((step) => Number(document.querySelector("li.token .passcode")?.dataset.step) > step, first.step, { timeout: 75_000 });
    const next = await shown.evaluate((e) => ({ passcode: e.textContent.replace(" ", ""), step: Number(e.dataset.step) }));
    assert.equal(await result("/v1/verify", { token: "alice", passcode: next.passcode }), "accepted");
    const lost = oldPasscodes.get(next.step + 1) ?? oldPasscodes.get(next.step);
    assert.ok(lost, "an old passcode for the minute");
    assert.equal(await result("/v1/verify", { token: "alice", passcode: lost }), "rejected", "the lost device still logs in");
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
    for (const token of ["bob", "carol"]) for (let i = 0; i < 5; i++) await result("/v1/verify", { token, passcode: `8765432${i}` });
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
