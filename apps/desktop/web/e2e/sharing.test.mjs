// The sharing views of the built page in Chromium against a scripted host: screenshots of the
// upload dialog (server form, bucket form, uploading, done, failed), of the Zavo account section
// signed out and signed in, of each sign-in dialog with its error line and of the target editor;
// each dialog's first focus.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { startServer } from "./server.mjs";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const dist = join(web, "dist");
const results = join(web, "test-results");
const CHROMIUM = process.env.ZAVO_CHROMIUM ?? "/usr/bin/chromium";
const TOKEN = "e2e-token";

const server = { kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
const bucket = {
  kind: "s3", id: "s3-team", label: "Team R2", endpoint: "https://acc.r2.cloudflarestorage.com", region: "auto", bucket: "clips",
  accessKey: "AKIA0000", publicBaseUrl: "https://cdn.example.com", prefix: "clips", pathStyle: false,
};
const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: 1080, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: null, displayIds: [], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: null, audioSource: "system",
  audioApps: [], audioAppTracks: false,
  autoCapture: { enabled: false, steamGames: true, chosenApps: false, fullscreenGames: false, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "sameAsCapture", microphone: "sameAsCapture" },
  targets: [bucket, server],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { zavoDefaultAdded: "1" },
};
const ID = "3f2a9c1e-7b4d-4e21-9a0f-5c6d7e8f9a0b";
const signedIn = {
  online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 12, storageBytes: 734003200, zavoId: ID,
  discord: { id: "812345678901234567", username: "ana_d", displayName: "Ana", avatarUrl: null }, discordVisibility: "member_servers",
};
const signedOut = { online: true, hasKey: false, keyRejected: false, username: null, clipCount: null };
const now = Date.now();
const devices = {
  thisDevice: "Q1w2E3r4T5y6U7i8",
  devices: [
    { id: "dev-1", publicKey: "Q1w2E3r4T5y6U7i8", createdAt: new Date(now - 40 * 86400e3).toISOString(), lastSeenAt: new Date(now - 60e3).toISOString(), lastIp: "::ffff:203.0.113.9", current: true },
    { id: "dev-2", publicKey: "Zx9Yw8Vu7Ts6Rq5P", createdAt: new Date(now - 10 * 86400e3).toISOString(), lastSeenAt: null, lastIp: "2001:db8::7", current: false },
  ],
};

const replies = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: { capturing: false, recording: false, bufferedSeconds: 0, recordingSeconds: 0, displayId: null, encoder: null, audioTracks: [], error: null },
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  zavo_status: signedIn,
  zavo_clip_views: {},
  zavo_devices: devices,
  target_has_secret: true,
  hushreels_games: [{ slug: "cs2", title: "Counter-Strike 2" }, { slug: "quake", title: "Quake" }],
  list_audio_devices: { inputs: [], outputs: [] },
  list_audio_apps: [],
  list_running_apps: [],
  buffer_room: { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8_000_000_000, autoMemoryBytes: 536870912 },
  auto_capture_support: { steamGames: false, chosenApps: false, fullscreenGames: false, steamInstalled: false },
  check_hotkey: { ok: true, reason: null },
  list_displays: [],
  buffer_kept: null,
};

let browser;
let served;
let harness;
let profile;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "build the page first (npm run build)");
  served = await startServer(dist, TOKEN);
  profile = await mkdtemp(join(tmpdir(), "zavo-e2e-sharing-"));
  const harnessOut = join(profile, "harness");
  await build({
    configFile: false,
    logLevel: "warn",
    root: join(here, "harness"),
    plugins: [react()],
    build: { outDir: harnessOut, emptyOutDir: true, rollupOptions: { input: join(here, "harness", "upload.html") } },
  });
  harness = await startServer(harnessOut, TOKEN);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    artifactsDir: profile,
  });
  await mkdir(results, { recursive: true });
});

after(async () => {
  await browser?.close();
  served?.server.close();
  harness?.server.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function openUpload(over = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(({ r }) => {
    window.__ZAVO_REPLIES__ = r;
  }, { r: { ...replies, ...over } });
  await page.addInitScript({ path: join(here, "host-mock.js") });
  await page.goto(`${harness.origin}/upload.html`);
  await page.getByRole("dialog").waitFor();
  // the targets and games have arrived
  await page.getByRole("combobox", { name: "Target" }).locator("option").nth(1).waitFor({ state: "attached" });
  return { page, context, errors };
}

const activeName = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return `${el.tagName.toLowerCase()}:${el.getAttribute("aria-label") || el.closest("label")?.querySelector("span")?.textContent || el.textContent.trim()}`;
  });

test("the upload dialog: server form, bucket form, uploading, done and failed", async () => {
  {
    const { page, context, errors } = await openUpload();
    try {
      await page.getByRole("combobox", { name: "Game" }).locator("option", { hasText: "Quake" }).waitFor({ state: "attached" });
      assert.equal(await page.getByRole("combobox", { name: "Target" }).inputValue(), "zavo");
      assert.equal(await activeName(page), "select:Target");
      await page.getByRole("combobox", { name: "Game" }).selectOption("cs2");
      await page.getByRole("textbox", { name: "Tags" }).fill("ace, clutch");
      await page.getByRole("dialog").screenshot({ path: join(results, "upload-server-form.png") });
      await assertAccessible(page, "the Upload dialog for the clip server");
      await page.getByRole("combobox", { name: "Target" }).selectOption("s3-team");
      await page.getByText("the link is the bucket's public URL; the bucket must allow public reads", { exact: false }).waitFor();
      assert.equal(await page.getByRole("combobox", { name: "Game" }).count(), 0);
      await page.getByRole("dialog").screenshot({ path: join(results, "upload-s3-form.png") });
      await assertAccessible(page, "the Upload dialog for a bucket");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await openUpload({ upload: { __pending: true } });
    try {
      await page.getByRole("button", { name: "Upload", exact: true }).click();
      await page.getByText("Starting…").waitFor();
      await page.evaluate(() =>
        window.__ZAVO_EMIT__("clips://upload-progress", { id: "01J0000000000000000000CLIP", targetId: "zavo", uploadedBytes: 20_000_000, totalBytes: 48_234_496 }),
      );
      await page.getByText("19 MB of 46 MB · 41%").waitFor();
      await page.getByRole("dialog").screenshot({ path: join(results, "upload-uploading.png") });
      await assertAccessible(page, "the Upload dialog, uploading");
      assert.equal(await page.getByRole("button", { name: "Close", exact: true }).getAttribute("title"), "The upload carries on; its progress shows on the clip");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await openUpload({ upload: { url: "https://clips.test/c/8fK2pQ", remoteId: "8fK2pQ", processing: false } });
    try {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.origin });
      await page.getByRole("button", { name: "Upload", exact: true }).click();
      await page.getByText("Uploaded to Zavo.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Done" }).count(), 1);
      await page.getByRole("dialog").screenshot({ path: join(results, "upload-done.png") });
      await assertAccessible(page, "the Upload dialog, done");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await openUpload({ upload: { __reject: { code: "api", message: "The clip server refused the file: it is larger than 500 MB." } } });
    try {
      await page.getByRole("button", { name: "Upload", exact: true }).click();
      await page.getByRole("alert").filter({ hasText: "larger than 500 MB" }).first().waitFor();
      await page.getByRole("button", { name: "Retry" }).waitFor();
      await page.getByRole("dialog").screenshot({ path: join(results, "upload-error.png") });
      await assertAccessible(page, "the Upload dialog, failed");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

async function openSettings(over = {}, viewport = { width: 1180, height: 1600 }) {
  const opened = await openMockedPage(browser, served, { ...replies, ...over }, TOKEN, viewport);
  const { page } = opened;
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await page.keyboard.press("Control+3");
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  await page.locator("#zavo").scrollIntoViewIfNeeded();
  return opened;
}

test("the account section signed out and signed in with devices and Discord", async () => {
  {
    const { page, context, errors } = await openSettings({ zavo_status: signedOut, target_has_secret: false });
    try {
      await page.locator("#zavo").getByRole("button", { name: "Create account" }).waitFor();
      await page.locator("#zavo .zavo-state").filter({ hasText: "Not signed in" }).waitFor();
      await page.locator("#zavo").screenshot({ path: join(results, "zavo-signed-out.png") });
      await assertAccessible(page, "the Settings view signed out of Zavo");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await openSettings();
    try {
      await page.locator("#zavo .zavo-device").nth(1).waitFor();
      await page.locator("#zavo").getByText("Connected as ana").waitFor();
      assert.match(await page.locator("#zavo .zavo-device").nth(0).textContent(), /This device.*Q1w2E3r4 · Last used .* · 203\.0\.113\.9$/);
      await page.locator("#zavo").screenshot({ path: join(results, "zavo-signed-in.png") });
      await page.locator('section[aria-labelledby="s-targets"]').screenshot({ path: join(results, "targets-section.png") });
      await assertAccessible(page, "the Settings view signed in to Zavo");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test("the sign-in dialogs with their error lines, and each dialog's first focus", async () => {
  const { page, context, errors } = await openSettings({
    zavo_status: signedOut,
    target_has_secret: false,
    hushreels_register: { __reject: { code: "api", message: "That username is taken." } },
    zavo_device_sign_in: { __reject: { code: "api", message: "That Zavo ID is not known to the server." } },
  });
  try {
    const zavo = page.locator("#zavo");
    const dialog = page.getByRole("dialog");
    await zavo.getByRole("button", { name: "Create account" }).click();
    assert.equal(await activeName(page), "input:Username");
    await dialog.getByRole("textbox", { name: "Username" }).fill("ana");
    await dialog.getByRole("textbox", { name: "Email" }).fill("ana@example.com");
    await dialog.getByRole("button", { name: "Create account" }).click();
    await dialog.getByRole("alert").filter({ hasText: "That username is taken." }).waitFor();
    await dialog.screenshot({ path: join(results, "zavo-create-account-error.png") });
    await assertAccessible(page, "the Create a Zavo account dialog");
    await page.keyboard.press("Escape");

    await zavo.getByRole("button", { name: "Use Zavo ID" }).click();
    assert.equal(await activeName(page), "input:Zavo ID");
    await dialog.getByRole("textbox", { name: "Zavo ID" }).fill(ID.toUpperCase());
    await dialog.getByRole("button", { name: "Sign in" }).click();
    await dialog.getByRole("alert").filter({ hasText: "That Zavo ID is not known to the server." }).waitFor();
    await dialog.screenshot({ path: join(results, "zavo-id-sign-in-error.png") });
    await assertAccessible(page, "the Sign in with Zavo ID dialog");
    await page.keyboard.press("Escape");

    await zavo.getByRole("button", { name: "Use Zavo key" }).click();
    assert.equal(await activeName(page), "input:Zavo key");
    await page.keyboard.type(ID);
    await page.keyboard.press("Enter");
    await dialog.getByRole("alert").filter({ hasText: "That is a Zavo ID, not a Zavo key. Use Sign in with Zavo ID instead." }).waitFor();
    await dialog.screenshot({ path: join(results, "zavo-key-sign-in-error.png") });
    await assertAccessible(page, "the Use a Zavo key dialog");
    await page.keyboard.press("Escape");

    await zavo.getByRole("button", { name: "Change server" }).click();
    assert.equal(await activeName(page), "input:Address");
    await assertAccessible(page, "the Zavo server dialog");
    await page.keyboard.press("Escape");
    await zavo.getByRole("button", { name: "Remove server" }).click();
    assert.equal(await activeName(page), "button:Remove");
    await assertAccessible(page, "the Remove the Zavo server? dialog");
    await page.keyboard.press("Escape");

    const targets = page.locator('section[aria-labelledby="s-targets"]');
    await targets.getByRole("button", { name: "Edit Team R2" }).click();
    assert.equal(await activeName(page), "input:Name");
    await dialog.screenshot({ path: join(results, "target-editor-edit.png") });
    await assertAccessible(page, "the Edit S3 bucket dialog");
    await page.keyboard.press("Escape");
    await targets.getByRole("button", { name: "S3 bucket" }).click();
    await dialog.getByRole("heading", { name: "Add S3 bucket" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Save target" }).getAttribute("title"), "Endpoint, bucket, access key and public URL are required.");
    await dialog.screenshot({ path: join(results, "target-editor-new.png") });
    await assertAccessible(page, "the Add S3 bucket dialog");
    await page.keyboard.press("Escape");
    await targets.getByRole("button", { name: "Remove Team R2" }).click();
    assert.equal(await activeName(page), "button:Remove");
    await assertAccessible(page, "the Remove upload target? dialog");
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the signed-in dialogs put the focus on their main button", async () => {
  const { page, context, errors } = await openSettings();
  try {
    const zavo = page.locator("#zavo");
    await zavo.getByText(ID).waitFor();
    for (const [open, focused] of [["Sign out", "Sign out"], ["New ID", "Make a new ID"], ["Unlink", "Unlink"]]) {
      await zavo.getByRole("button", { name: open, exact: true }).click();
      assert.equal(await activeName(page), `button:${focused}`);
      await assertAccessible(page, `the dialog of ${open}`);
      await page.keyboard.press("Escape");
    }
    await zavo.getByRole("button", { name: "Remove device Zx9Yw8Vu" }).click();
    assert.equal(await activeName(page), "button:Remove");
    await page.getByRole("dialog").screenshot({ path: join(results, "zavo-remove-device.png") });
    await assertAccessible(page, "the Remove this device? dialog");
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
