// The built console in Debian's Chromium against quorvin serve on loopback:
// a help desk finds a token by its label, sees its failures and where they
// came from and unlocks it; an auditor's change and a help desk's account
// management are refused by the service (403); a forged cross-site request
// is refused; an idle session ends. axe-core checks every screen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { once } from "node:events";
import { checkScreen, consoleSuite, skip, startService, stopService, verify } from "./harness.mjs";

if (skip) console.log(`SKIP: ${skip}`);

// A failed login of alice's through the verification listener, told as the
// PAM module tells where it came from.
const failLogin = (service, passcode) => verify(service, { token: "alice", passcode, pam_service: "sshd", pam_rhost: "203.0.113.9", pam_tty: "ssh" });

describe("the console in Chromium", { skip }, () => {
  const suite = consoleSuite("browser");
  let work, store, service, newPage, logIn, apiStatus;
  before(async () => {
    ({ work, store, service, newPage, logIn, apiStatus } = await suite.start(["alice", "bob"], {
      setUp: (run) => {
        run(["label", "alice", "Alice Example"]);
        run(["label", "bob", "Bob Other"]);
      },
    }));
    for (let i = 0; i < 6; i++) await failLogin(service, `1234567${i}`);
  });

  after(() => suite.close());

  it("lets a help desk find a token by its label, see its failures and unlock it", async () => {
    const page = await newPage();
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    await checkScreen(page, "login");
    await logIn(page, "hd");
    await page.getByLabel("Token id, label or user name").fill("alice ex");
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
      await page.getByLabel("Token id, label or user name").fill("bob");
      await page.getByRole("alert").filter({ hasText: "Your session has ended" }).waitFor();
      await page.getByRole("heading", { name: "Log in" }).waitFor();
      await page.context().close();
    } finally {
      await stopService(short);
    }
  });
});
