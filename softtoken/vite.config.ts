import { createHash } from "node:crypto";
import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The service worker learns the app's files at build time: every file of the
// build, hashed names included, is cached on the first visit, so the app opens
// offline from then on. The cache's name changes with the files.
function serviceWorker(): Plugin {
  return {
    name: "quorvin-service-worker",
    apply: "build",
    generateBundle(_options, bundle) {
      const publicFiles = readdirSync(resolve(__dirname, "public"));
      const files = [...Object.keys(bundle), ...publicFiles].filter((f) => f !== "sw.js").sort();
      const version = createHash("sha256");
      for (const name of Object.keys(bundle).sort()) {
        const item = bundle[name];
        version.update(name).update(item.type === "chunk" ? item.code : item.source);
      }
      const source = `// Generated at build time.
const CACHE = "quorvin-soft-token-${version.digest("hex").slice(0, 16)}";
const FILES = ${JSON.stringify(["./", ...files.map((f) => "./" + f)])};

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith("quorvin-soft-token-") && n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

// Pages from the network when it answers, so that a new version arrives;
// from the cache when it does not. Everything else from the cache first.
self.addEventListener("fetch", (event) => {
  const request = event.request;
  // no-store asks the server itself (the clock check reads its Date header).
  if (request.method !== "GET" || request.cache === "no-store" || new URL(request.url).origin !== self.location.origin) return;
  if (request.mode === "navigate") {
    event.respondWith(
      fetch(request).catch(() => caches.match("./", { ignoreSearch: true }).then((r) => r || caches.match("./index.html"))),
    );
    return;
  }
  event.respondWith(caches.match(request, { ignoreSearch: true }).then((hit) => hit || fetch(request)));
});
`;
      this.emitFile({ type: "asset", fileName: "sw.js", source });
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [serviceWorker()],
  build: { sourcemap: false, assetsInlineLimit: 0 },
  test: { include: ["tests/unit/**/*.test.ts"], testTimeout: 60_000 },
});
