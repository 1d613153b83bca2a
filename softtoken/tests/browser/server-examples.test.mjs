// The web server example that docs/rollout.md ships, run as written (on a
// loopback port, without TLS, the built app as its root): what it serves,
// type and caching, for each kind of file the app has.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { app } from "../support/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const guide = resolve(here, "../../../docs/rollout.md");
const nginx = "/usr/sbin/nginx";
const skip = existsSync(nginx) ? false : `${nginx} is missing (apt-get install nginx-light): the guide's nginx example is not run`;
if (skip) console.log(`SKIP: ${skip}`);

// The guide's indented `server { ... }` block.
export function nginxBlock(markdown) {
  const lines = markdown.split("\n");
  const start = lines.findIndex((l) => l === "    server {");
  const end = lines.findIndex((l, i) => i > start && l === "    }");
  assert.ok(start >= 0 && end > start, "docs/rollout.md has an nginx server block");
  return lines.slice(start, end + 1).map((l) => l.slice(4)).join("\n");
}

const freePort = () => new Promise((resolve, reject) => {
  const probe = createServer();
  probe.on("error", reject);
  probe.listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

describe("the guide's nginx example", { skip }, () => {
  let work, child, base;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "softtoken-nginx-"));
    const port = await freePort();
    // nginx's workers may run as another user (nobody, when started as root).
    chmodSync(work, 0o755);
    writeFileSync(join(work, "soft-token.json"), JSON.stringify({ name: "Example Ltd" }), { mode: 0o644 });
    // As written, but on loopback without TLS, and with this run's paths.
    const server = nginxBlock(readFileSync(guide, "utf8"))
      .replace(/listen 443 ssl;/, `listen 127.0.0.1:${port};`)
      .replace(/^\s*ssl_certificate.*$/gm, "")
      .replace("/usr/share/quorvin/soft-token", app)
      .replace("/etc/quorvin/soft-token.json", join(work, "soft-token.json"));
    // Debian's nginx.conf: mime.types and the octet-stream default around
    // every site.
    writeFileSync(join(work, "nginx.conf"), `daemon off;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events {}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
${server}
}
`);
    child = spawn(nginx, ["-p", work, "-c", join(work, "nginx.conf")], { stdio: ["ignore", "ignore", "pipe"] });
    let said = "";
    child.stderr.on("data", (chunk) => { said += chunk; });
    base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10_000;
    for (;;) {
      assert.equal(child.exitCode, null, `nginx stopped: ${said}`);
      try {
        await fetch(base);
        break;
      } catch {
        assert.ok(Date.now() < deadline, `nginx did not answer: ${said}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });

  after(async () => {
    if (child && child.exitCode === null) {
      const exited = new Promise((r) => child.on("exit", r));
      process.kill(child.pid, "SIGTERM");
      await exited;
    }
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("serves every kind of the app's files with its type and caching", async () => {
    const script = readdirSync(join(app, "assets")).find((f) => f.endsWith(".js"));
    const style = readdirSync(join(app, "assets")).find((f) => f.endsWith(".css"));
    const cases = [
      ["/", /^text\/html/, /no-cache/],
      ["/index.html", /^text\/html/, /no-cache/],
      ["/manifest.webmanifest", /^application\/manifest\+json/, /no-cache/],
      ["/sw.js", /^(application|text)\/javascript/, /no-cache/],
      [`/assets/${script}`, /^(application|text)\/javascript/, /immutable/],
      [`/assets/${style}`, /^text\/css/, /immutable/],
      ["/icon.svg", /^image\/svg\+xml/, /no-cache/],
      ["/icon-192.png", /^image\/png/, /no-cache/],
      ["/config.json", /^application\/json/, /no-cache/],
    ];
    for (const [path, type, cache] of cases) {
      const response = await fetch(base + path);
      assert.equal(response.status, 200, `${path}: ${readFileSync(join(work, "error.log"), "utf8").slice(-400)}`);
      assert.match(response.headers.get("content-type") ?? "", type, path);
      assert.match(response.headers.get("cache-control") ?? "", cache, path);
      assert.ok(response.headers.get("date"), `${path} has no Date for the clock check`);
    }
    // The deployment's settings come from /etc, not the package's default.
    assert.deepEqual(await (await fetch(`${base}/config.json`)).json(), { name: "Example Ltd" });
  });
});
