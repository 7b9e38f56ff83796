// The browser tests' set-up: the built page served by the e2e server, a
// headless Chromium whose profiles lie in a temporary folder, the results
// folder for screenshots and, where a test file asks, a harness page built
// from this folder and served of its own. Everything ends after the file's
// tests.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { startServer } from "../server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const web = join(here, "..", "..");
export const dist = join(web, "dist");
export const results = join(web, "test-results");
const CHROMIUM = process.env.ZAVO_CHROMIUM ?? "/usr/bin/chromium";

const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Registers the file's before and after hooks; the returned object holds
// `browser`, `served` (the page's server), `profile` and `harness` (the
// harness page's server, when `harnessPage` names one of this folder's HTML
// files) once the hooks have run. `prepareAssets(profile)` may fill and
// return a folder the server hands out as assets; `extraArgs` go to Chromium.
export function setUpBrowser({ token, profilePrefix = "zavo-e2e-", harnessPage, prepareAssets, extraArgs = [] }) {
  const env = {};
  before(async () => {
    assert.ok(existsSync(join(dist, "index.html")), "build the page first (npm run build)");
    env.profile = await mkdtemp(join(tmpdir(), profilePrefix));
    const assets = prepareAssets ? await prepareAssets(env.profile) : null;
    env.served = await startServer(dist, token, assets);
    if (harnessPage) {
      const harnessOut = join(env.profile, "harness");
      await build({
        configFile: false,
        logLevel: "warn",
        root: here,
        plugins: [react()],
        build: { outDir: harnessOut, emptyOutDir: true, rollupOptions: { input: join(here, harnessPage) } },
      });
      env.harness = await startServer(harnessOut, token);
    }
    env.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [...chromiumArgs, ...extraArgs],
      // Playwright starts every launch with a fresh --user-data-dir of its own in this folder.
      artifactsDir: env.profile,
    });
    await mkdir(results, { recursive: true });
  });
  after(async () => {
    await env.browser?.close();
    env.served?.server.close();
    env.harness?.server.close();
    if (env.profile) await rm(env.profile, { recursive: true, force: true });
  });
  return env;
}
