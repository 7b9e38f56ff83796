// The Capture view of the built page in Chromium against a scripted host: idle, buffering and
// recording as the engine reports them, with screenshots; its selects showing every option whole
// at the window's default and smallest sizes; and the Trimmer dragged with the mouse on a page of
// its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";
import { results, setUpBrowser } from "./harness/browser.mjs";

const TOKEN = "e2e-token";

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: null, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: "x11:DP-1", displayIds: ["x11:DP-1"], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: "default", audioSource: "system",
  audioApps: [], audioAppTracks: false,
  autoCapture: { enabled: true, steamGames: true, chosenApps: false, fullscreenGames: true, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "sameAsCapture", microphone: "sameAsCapture" },
  targets: [],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "Alt+F8" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { theme: "amber" },
};
const status = (over) => ({
  capturing: false, recording: false, bufferedSeconds: 0, bufferBytes: 0, recordingSeconds: 0, displayId: null,
  displays: [], canChooseDisplays: false, encoder: null, audioTracks: [], bufferStorage: null, autoCaptureTrigger: null,
  captureTarget: null, captureSource: null, error: null, ...over,
});
const displays = [
  { id: "x11:DP-1", name: "DELL U2720Q", width: 2560, height: 1440, x: 0, y: 0, primary: true },
  { id: "x11:HDMI-1", name: "LG 24GL600F", width: 1920, height: 1080, x: 2560, y: 180, primary: false },
];
const live = status({
  capturing: true, bufferedSeconds: 75.4, bufferBytes: 81_000_000, displayId: "x11:DP-1", displays: ["x11:DP-1"],
  encoder: "h264_vaapi", audioTracks: ["Desktop sound", "Microphone"], bufferStorage: "memory",
});

const replies = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: status(),
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264", "h264_vaapi", "libvpx"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  list_displays: displays,
  list_audio_devices: { inputs: ["Built-in Audio Analog Stereo"], outputs: ["Built-in Audio Analog Stereo"] },
  buffer_kept: null,
  buffer_room: { diskFree: 50_000_000_000, memoryAvailable: 6_000_000_000, memoryTotal: 16_000_000_000, memoryCap: 8_000_000_000, autoMemoryBytes: 536870912 },
  auto_capture_support: { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true },
  start_capture: live,
  check_hotkey: { ok: true, reason: null },
  capture_preview: { __reject: { code: "unsupported", message: "Previews are not available." } },
};

const env = setUpBrowser({ token: TOKEN, harnessPage: "trimmer.html" });

function openPage(viewport = { width: 1280, height: 860 }) {
  return openMockedPage(env.browser, env.served, replies, TOKEN, viewport);
}

const emitStatus = (page, s) => page.evaluate((next) => window.__ZAVO_EMIT__("clips://event", { type: "status", ...next }), s);

test("the Capture view idle, buffering and recording", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.locator(".capture-page.is-idle").waitFor();
    await page.getByRole("button", { name: "Start capture" }).waitFor();
    await page.locator(".screen-list .screen").nth(1).waitFor();
    await page.locator(".cp-cost-block").waitFor();
    assert.equal(await page.locator(".cp-phase").textContent(), "Capture off");
    assert.equal(await page.locator(".cp-time").textContent(), "0:00 / 2:00");
    assert.equal(await page.getByRole("button", { name: "Save last 30 s" }).isDisabled(), true);
    assert.equal(await page.locator(".cp-auto").textContent(), " Starts by itself when a Steam game or a full-screen game runs");
    await page.screenshot({ path: join(results, "capture-idle.png") });
    await assertAccessible(page, "the Capture view, idle");

    await page.getByRole("button", { name: "Start capture" }).click();
    await page.locator(".capture-page.is-buffering").waitFor();
    assert.equal(await page.locator(".cp-phase").textContent(), "Replay buffer on");
    assert.equal(await page.locator(".cp-time").textContent(), "1:15 / 2:00");
    assert.equal(await page.locator(".cp-cost-row").first().textContent(), "Buffer in memory77 MB now");
    assert.equal(await page.getByLabel("Frame rate").isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Save last 30 s" }).isEnabled(), true);
    await page.screenshot({ path: join(results, "capture-buffering.png") });
    await assertAccessible(page, "the Capture view, buffering");

    await emitStatus(page, { ...live, recording: true, recordingSeconds: 754, bufferedSeconds: 120 });
    await page.locator(".capture-page.is-recording").waitFor();
    assert.equal(await page.locator(".cp-phase").textContent(), "Recording");
    assert.match(await page.locator(".cp-time").textContent(), /^12:3\d$/);
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    await page.screenshot({ path: join(results, "capture-recording.png") });
    await assertAccessible(page, "the Capture view, recording");

    const calls = await page.evaluate(() => window.__ZAVO_CALLS__.map((c) => c.cmd));
    for (const cmd of ["list_displays", "list_audio_devices", "buffer_kept", "buffer_room", "start_capture"]) assert.ok(calls.includes(cmd), cmd);
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the save menu with two screens, and a hotkey recorded from the deck", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.getByRole("button", { name: "Start capture" }).waitFor();
    await emitStatus(page, { ...live, displays: ["x11:DP-1", "x11:HDMI-1"], canChooseDisplays: true });
    await page.locator(".capture-page.is-buffering").waitFor();
    const save = page.getByRole("button", { name: "Save last 30 s" });
    await save.click();
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const items = await menu.getByRole("menuitem").allTextContents();
    assert.deepEqual(items, ["Both screens in one video", "Both screens, a video each", "Only DELL U2720Q", "Only LG 24GL600F"]);
    const saveBox = await save.boundingBox();
    const menuBox = await menu.boundingBox();
    assert.ok(Math.abs(menuBox.x - saveBox.x) < 1 && Math.abs(menuBox.y - (saveBox.y + saveBox.height + 4)) < 1, "the menu opens under the button");
    await page.screenshot({ path: join(results, "capture-save-menu.png") });
    await assertAccessible(page, "the save menu");
    await page.keyboard.press("Escape");

    const badge = page.getByRole("button", { name: /^Capture hotkey: not set/ });
    await badge.click();
    await page.keyboard.press("Control+Shift+F7");
    await page.getByRole("status").filter({ hasText: "Hotkey set to Ctrl+Shift+F7" }).waitFor();
    const stored = await page.evaluate(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "update_app_settings").at(-1).args.settings.hotkeys.toggleCapture);
    assert.equal(stored, "Ctrl+Shift+F7");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The window's default inner size and the smallest it allows (its entry "main").
const WINDOW_SIZES = [
  { width: 1180, height: 820 },
  { width: 920, height: 650 },
];
const cutSelects = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "harness", "cut-selects.js"), "utf8");
// Every select the Capture page shows with these settings, by its name.
const RAIL_SELECTS = ["Sound to capture", "Microphone device", "App sound", "Microphone", "Records", "When it closes",
  "Resolution", "Frame rate", "Quality", "Encoder", "Buffer kept"];

test("the Capture view's selects show every option whole at the window's default and smallest sizes", async () => {
  // The window's app as sound source offers the longest source; capturing names the encoder in use.
  const windowSound = { ...replies, get_settings: { ...settings, audioSource: "window" } };
  for (const viewport of WINDOW_SIZES) {
    for (const [what, scripted, capture] of [["idle", replies, false], ["idle, the window's app as sound", windowSound, false], ["capturing", replies, true]]) {
      const { page, context } = await openMockedPage(env.browser, env.served, scripted, TOKEN, viewport);
      const where = `${what}, ${viewport.width}×${viewport.height}`;
      try {
        await page.getByRole("button", { name: "Start capture" }).waitFor();
        await page.getByLabel("Microphone device").waitFor();
        await page.locator(".cp-cost-block").waitFor();
        if (capture) {
          await page.getByRole("button", { name: "Start capture" }).click();
          await page.locator(".capture-page.is-buffering").waitFor();
        }
        const names = await page.evaluate(() =>
          [...document.querySelectorAll(".capture-page select")].map((s) => s.getAttribute("aria-label") || s.closest("label").querySelector("span").textContent.trim()),
        );
        assert.deepEqual(names, RAIL_SELECTS, where);
        if (what === "idle, the window's app as sound") assert.ok((await page.getByLabel("Sound to capture").textContent()).includes("Only the window's app"), where);
        const cut = await page.evaluate(`(() => {${cutSelects}})()`);
        assert.deepEqual(cut, [], `${where}: option texts cut by their select`);
        await page.screenshot({ path: join(results, `capture-rail-${what.replace(/[^a-z]+/g, "-")}-${viewport.width}.png`), fullPage: true });
      } finally {
        await context.close();
      }
    }
  }
});

async function openHarness() {
  const context = await env.browser.newContext({ viewport: { width: 760, height: 240 } });
  const page = await context.newPage();
  await page.goto(`${env.harness.origin}/trimmer.html`);
  await page.locator(".trim-track").waitFor();
  const state = async () => JSON.parse(await page.locator("#state").textContent());
  const bar = await page.locator(".trim-track").boundingBox();
  const xAt = (t) => bar.x + (t / 60) * bar.width;
  const y = bar.y + bar.height / 2;
  return { context, page, state, xAt, y };
}

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.25, `${what}: ${actual} is not near ${expected}`);

test("Trimmer: dragging the handles, the range and the bar", async () => {
  const { context, page, state, xAt, y } = await openHarness();
  try {
    // the end handle follows the pointer
    await page.mouse.move(xAt(40), y);
    await page.mouse.down();
    await page.mouse.move(xAt(45), y, { steps: 5 });
    await page.mouse.move(xAt(50), y, { steps: 5 });
    await page.mouse.up();
    let s = await state();
    near(s.end, 50, "end");
    near(s.playhead, 50, "playhead after the end drag");
    assert.equal(s.start, 20);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Trim end");

    // the start handle stops 0.2 s before the end
    await page.mouse.move(xAt(20), y);
    await page.mouse.down();
    await page.mouse.move(xAt(58), y, { steps: 8 });
    await page.mouse.up();
    s = await state();
    near(s.start, s.end - 0.2, "start against the end");
    assert.ok(s.end - s.start >= 0.2 - 1e-9);

    // Home on the start handle, then the range keeps its length when dragged and stops at the end
    await page.keyboard.press("Home");
    s = await state();
    assert.equal(s.start, 0);
    const length = s.end - s.start;
    await page.mouse.move(xAt(length / 2), y);
    await page.mouse.down();
    await page.mouse.move(xAt(length / 2 + 5), y, { steps: 4 });
    s = await state();
    near(s.start, 5, "range start while dragging");
    near(s.end - s.start, length, "range length");
    await page.mouse.move(xAt(59.9), y, { steps: 6 });
    await page.mouse.move(xAt(200), y, { steps: 2 });
    await page.mouse.up();
    s = await state();
    near(s.end, 60, "range end at the duration");
    near(s.end - s.start, length, "range length at the end");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Move selection (keeps its length)");

    // pressing the bar outside the range seeks there and follows the pointer, leaving the selection
    const before = await state();
    await page.mouse.move(xAt(3), y);
    await page.mouse.down();
    s = await state();
    near(s.playhead, 3, "playhead on press");
    await page.mouse.move(xAt(7), y, { steps: 3 });
    await page.mouse.up();
    s = await state();
    near(s.playhead, 7, "playhead after the drag");
    assert.equal(s.start, before.start);
    assert.equal(s.end, before.end);
    await page.screenshot({ path: join(results, "trimmer.png") });
  } finally {
    await context.close();
  }
});
