import { defineConfig } from "vite";

// The service serves the build under /console/: the page at /console/, every
// other file under /console/assets/ with its content's hash in its name.
// Nothing inline: the service's policy allows scripts and styles from its
// own files only.
export default defineConfig({
  base: "/console/",
  build: { sourcemap: false, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
});
