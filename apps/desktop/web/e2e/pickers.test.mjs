// The source pickers, the sound panel, the clip-saved and export dialogs of the built page in
// Chromium against a scripted host, with screenshots; and the copy menu placed on a page of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";
import { results, setUpBrowser } from "./harness/browser.mjs";

const TOKEN = "e2e-token";
const MB = 1_000_000;

// A still as the program sends one: an image data URL.
function stillOf(label, hue) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="960" height="540"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${hue},70%,35%)"/><stop offset="1" stop-color="hsl(${hue + 60},70%,15%)"/></linearGradient></defs>` +
    `<rect width="960" height="540" fill="url(#g)"/><text x="40" y="500" font-size="64" font-family="sans-serif" fill="#fff">${label}</text></svg>`;
  return { dataUrl: `data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}`, width: 960, height: 540 };
}

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: null, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: "x11:DP-1", displayIds: ["x11:DP-1"], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: "default", audioSource: "apps",
  audioApps: ["Game.exe", "Discord"], audioAppTracks: true,
  autoCapture: { enabled: true, steamGames: true, chosenApps: false, fullscreenGames: true, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "app", microphone: "sameAsCapture" },
  targets: [{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" }],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "Alt+F8" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { theme: "amber", nameOnSave: "1", actionsOnSave: "1" },
};
const status = {
  capturing: false, recording: false, bufferedSeconds: 0, bufferBytes: 0, recordingSeconds: 0, displayId: null,
  displays: [], canChooseDisplays: false, encoder: null, audioTracks: [], bufferStorage: null, autoCaptureTrigger: null,
  captureTarget: null, captureSource: null, error: null,
};
const displays = [
  { id: "x11:DP-1", name: "DELL U2720Q", width: 2560, height: 1440, x: 0, y: 0, primary: true },
  { id: "x11:HDMI-1", name: "LG 24GL600F", width: 1920, height: 1080, x: 2560, y: 180, primary: false },
];
const windows = [
  { id: "0x3a00007", title: "Deep Rock Galactic", exe: "FSD-Win64-Shipping.exe", name: "FSD-Win64-Shipping", width: 1920, height: 1080, minimised: false },
  { id: "0x2c00003", title: "general — Discord", exe: "Discord", name: "Discord", width: 1280, height: 800, minimised: false },
  { id: "0x4800012", title: "~/src — Terminal", exe: "gnome-terminal-server", name: "gnome-terminal-server", width: 900, height: 600, minimised: true },
];
const item = {
  id: "01J9ZCLIPSAVED0000000000AA", kind: "clip", title: "Clip 2026-12-16 05-40", path: "/home/player/Videos/Zavo/clips/01J9ZCLIPSAVED0000000000AA.mp4",
  createdAt: "2026-12-16T05:40:00Z", durationSeconds: 30, sizeBytes: 30 * MB, width: 2560, height: 1440, hasAudio: true, thumbnail: null, uploads: [],
};

const replies = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: status,
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  list_displays: displays,
  list_audio_devices: { inputs: ["Built-in Audio Analog Stereo", "Blue Yeti"], outputs: ["Built-in Audio Analog Stereo"] },
  buffer_kept: null,
  buffer_room: { diskFree: 50_000_000_000, memoryAvailable: 6_000_000_000, memoryTotal: 16_000_000_000, memoryCap: 8_000_000_000, autoMemoryBytes: 536870912 },
  auto_capture_support: { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true },
  check_hotkey: { ok: true, reason: null },
  capture_preview: stillOf("desktop", 210),
  list_windows: windows,
  window_preview: stillOf("window", 20),
  list_audio_apps: [
    { exe: "Game.exe", name: "Game", active: true, running: true },
    { exe: "firefox", name: "firefox", active: false, running: true },
    { exe: "spotify", name: "spotify", active: true, running: true },
  ],
  clipboard_copy_file: null,
  library_rename: { ...item, title: "Triple kill" },
  library_reveal: null,
};

const env = setUpBrowser({ token: TOKEN, profilePrefix: "zavo-e2e-pickers-", harnessPage: "copymenu.html" });

const openPage = (viewport = { width: 1280, height: 900 }) => openMockedPage(env.browser, env.served, replies, TOKEN, viewport);
const callsOf = (page, cmd) => page.evaluate((c) => window.__ZAVO_CALLS__.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const lastSettings = async (page) => (await callsOf(page, "update_settings")).at(-1)?.settings;

test("the screen picker shows live stills of the displays", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.locator(".screen-box .screen").nth(1).waitFor();
    // the first still of each display is never shown; the second one is
    await page.locator(".screen-still").nth(1).waitFor();
    // each tile lies where its display does on the 4480 × 1440 desktop
    const frame = await page.locator(".screen-box").boundingBox();
    const second = await page.locator(".screen-box .screen").nth(1).boundingBox();
    assert.ok(Math.abs(frame.width / frame.height - 4480 / 1440) < 0.01, "the box has the desktop's shape");
    assert.ok(Math.abs(second.x - frame.x - (2560 / 4480) * frame.width) < 1, "the second display starts at 2560");
    assert.ok(Math.abs(second.y - frame.y - (180 / 1440) * frame.height) < 1, "and 180 pixels down");
    assert.equal(await page.getByRole("checkbox", { name: "Preview" }).isChecked(), true);
    const asked = await callsOf(page, "capture_preview");
    assert.ok(asked.length >= 4, `stills asked: ${asked.length}`);
    assert.deepEqual(asked.slice(0, 2), [{ displayId: "x11:DP-1", maxWidth: 960 }, { displayId: "x11:HDMI-1", maxWidth: 960 }]);
    await page.locator(".cp-stage").screenshot({ path: join(results, "picker-screens.png") });
    await assertAccessible(page, "the screen picker");
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the window picker lists windows with thumbnails; choosing one stores it", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.getByRole("radio", { name: "Window" }).click();
    await page.getByRole("listbox", { name: "Window to capture" }).waitFor();
    await page.locator(".window-card img").nth(1).waitFor();
    assert.deepEqual(await callsOf(page, "window_preview"), [{ id: "0x3a00007", maxWidth: 320 }, { id: "0x2c00003", maxWidth: 320 }]);
    await page.getByRole("option", { name: /Deep Rock Galactic/ }).click();
    await page.waitForFunction(() => window.__ZAVO_CALLS__.some((c) => c.cmd === "update_settings" && c.args.settings.captureWindow));
    assert.deepEqual((await lastSettings(page)).captureWindow, { id: "0x3a00007", exe: "FSD-Win64-Shipping.exe", title: "Deep Rock Galactic", name: "FSD-Win64-Shipping" });
    await page.locator(".window-card.is-on").waitFor();
    await page.locator(".cp-stage").screenshot({ path: join(results, "picker-window.png") });
    await assertAccessible(page, "the window picker");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("an area drawn on the tile with the mouse is stored fitted to the desktop", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.getByRole("radio", { name: "Area" }).click();
    const tile = page.locator(".area-tile");
    await tile.waitFor();
    await page.locator(".area-display img").nth(1).waitFor(); // area stills are shown from the first
    const box = await tile.boundingBox();
    const B = { left: 0, top: 0, width: 4480, height: 1440 };
    const toDesk = (px, py) => [
      B.left + Math.min(B.width, Math.max(0, Math.round(((px - box.x) / box.width) * B.width))),
      B.top + Math.min(B.height, Math.max(0, Math.round(((py - box.y) / box.height) * B.height))),
    ];
    const from = [box.x + box.width * 0.4, box.y + box.height * 0.2];
    const to = [box.x + box.width * 0.7 + 0.37, box.y + box.height * 0.75 + 0.61];
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5, { steps: 4 });
    await page.locator(".area-rect.is-drawing").waitFor();
    await page.mouse.move(...to, { steps: 4 });
    await page.mouse.up();
    await page.waitForFunction(() => window.__ZAVO_CALLS__.some((c) => c.cmd === "update_settings" && c.args.settings.captureArea));
    const [x0, y0] = toDesk(...from);
    const [x1, y1] = toDesk(...to);
    const even = (v) => Math.max(0, Math.floor(v / 2) * 2);
    assert.deepEqual((await lastSettings(page)).captureArea, { desktop: true, displayId: "", x: x0, y: y0, width: even(x1 - x0), height: even(y1 - y0) });
    await page.locator(".area-rect:not(.is-drawing)").waitFor();
    assert.match(await page.locator(".area-rect").textContent(), / · 2 screens$/);

    // a slip of the mouse (under 32 desktop pixels) changes nothing
    const before = (await callsOf(page, "update_settings")).length;
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 22, box.y + 80, { steps: 2 });
    await page.mouse.up();
    await page.waitForTimeout(100);
    assert.equal((await callsOf(page, "update_settings")).length, before);
    await page.locator(".cp-stage").screenshot({ path: join(results, "picker-area.png") });
    await assertAccessible(page, "the area picker");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the sound panel with the apps playing sound", async () => {
  const { page, context, errors } = await openPage({ width: 1280, height: 1100 });
  try {
    const group = page.getByRole("group", { name: "Apps to capture sound from" });
    await group.getByRole("listitem").nth(3).waitFor();
    assert.deepEqual(await group.getByRole("listitem").allTextContents(), ["Gameplaying", "firefoxquiet", "spotifyplaying", "Discordclosed"]);
    assert.equal(await page.locator(".sound-apps-count").textContent(), "2 chosen");
    assert.match(await page.locator(".sound-auto-summary").textContent(), /^Records: the game's or app's sound \+ microphone \(Default input\)\. /);
    await page.locator(".sound-panel").screenshot({ path: join(results, "sound-panel-apps.png") });
    await assertAccessible(page, "the sound panel with the apps playing sound");
    await group.getByTitle("spotify").check();
    await page.waitForFunction(() => window.__ZAVO_CALLS__.some((c) => c.cmd === "update_settings" && c.args.settings.audioApps.includes("spotify")));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the clip-saved dialog, then the export dialog's form, progress, done and failure", async () => {
  const { page, context, errors } = await openPage();
  try {
    await page.getByRole("button", { name: "Start capture" }).waitFor();
    await page.bringToFront();
    const saved = (over) => page.evaluate((it) => window.__ZAVO_EMIT__("clips://event", { type: "clipSaved", item: it }), { ...item, ...over });
    await saved({});
    const dialog = page.getByRole("dialog", { name: "Clip saved" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Clip title");
    await dialog.getByLabel("Clip title").fill("Triple kill");
    assert.deepEqual(await dialog.getByRole("group", { name: "Copy to clipboard" }).getByRole("button").allTextContents(), [
      " Copy", "Discord 10 MB", "Nitro Basic 50 MB ✓", "Nitro 500 MB ✓", "WhatsApp 16 MB", " Upload & copy link",
    ]);
    await dialog.screenshot({ path: join(results, "clip-saved-dialog.png") });
    await assertAccessible(page, "the Clip saved dialog");

    // Export… renames first, then opens the export dialog on the smallest size the clip does not fit
    await dialog.getByRole("button", { name: "Export…" }).click();
    const exporting = page.getByRole("dialog", { name: "Export a copy" });
    await exporting.waitFor();
    assert.deepEqual(await callsOf(page, "library_rename"), [{ id: item.id, title: "Triple kill" }]);
    assert.equal(await exporting.getByRole("radio", { name: /Discord/ }).isChecked(), true);
    assert.equal(await page.locator("#export-custom-mb").inputValue(), "15");
    await exporting.screenshot({ path: join(results, "export-form.png") });
    await assertAccessible(page, "the Export a copy dialog");

    await page.evaluate(() => {
      window.__ZAVO_REPLIES__.library_export = new Promise((done) => {
        window.__finishExport = done;
      });
    });
    await exporting.getByRole("button", { name: "Copy to clipboard" }).click();
    await exporting.getByText("Re-encoding to fit…").waitFor();
    await page.evaluate((id) => window.__ZAVO_EMIT__("clips://export-progress", { id, fraction: 0.42 }), item.id);
    await exporting.getByText("42%").waitFor();
    assert.equal(await exporting.getByRole("button", { name: "Close dialog" }).isDisabled(), true);
    await exporting.screenshot({ path: join(results, "export-progress.png") });
    await assertAccessible(page, "the Export a copy dialog, working");
    await page.evaluate(() => window.__finishExport({ path: "/home/player/Videos/Zavo/exports/Triple kill (discord).mp4", sizeBytes: 9_420_000, width: 1920, height: 1080, durationSeconds: 30 }));
    await exporting.getByText("Copied to the clipboard — paste it into Discord, a chat or a folder.").waitFor();
    assert.deepEqual((await callsOf(page, "library_export"))[0], { id: item.id, targetBytes: 9_700_000, dest: null });
    assert.deepEqual((await callsOf(page, "clipboard_copy_file")).at(-1), { path: "/home/player/Videos/Zavo/exports/Triple kill (discord).mp4" });
    await exporting.screenshot({ path: join(results, "export-done.png") });
    await assertAccessible(page, "the Export a copy dialog, done");
    await exporting.getByRole("button", { name: "Done" }).click();
    await exporting.waitFor({ state: "detached" });

    // a failure stays in the dialog under the form
    await page.evaluate(() => {
      window.__ZAVO_REPLIES__.library_export = { __reject: { code: "ffmpeg", message: "FFmpeg stopped: the clip's file could not be read." } };
    });
    await saved({ id: "01J9ZCLIPSAVED0000000000BB" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Export…" }).click();
    await exporting.waitFor();
    await exporting.getByRole("button", { name: "Copy to clipboard" }).click();
    await exporting.getByRole("alert").filter({ hasText: "FFmpeg stopped" }).waitFor();
    await exporting.getByRole("button", { name: "Save as…" }).waitFor();
    await exporting.screenshot({ path: join(results, "export-failure.png") });
    await assertAccessible(page, "the Export a copy dialog, failed");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the copy menu opens below its buttons, above them near the bottom edge, and kept inside at the right", async () => {
  const context = await env.browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  try {
    await page.goto(`${env.harness.origin}/copymenu.html`);
    const open = async (spot, name) => {
      const anchor = page.locator(`#spot-${spot} .copy-menu-anchor`);
      await anchor.getByRole("button", { name }).click();
      const menu = page.getByRole("menu");
      await menu.waitFor();
      // placed and focused on its first entry
      await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
      return { a: await anchor.boundingBox(), m: await menu.boundingBox(), menu };
    };
    const near = (x, y, what) => assert.ok(Math.abs(x - y) < 1, `${what}: ${x} is not ${y}`);

    let { a, m, menu } = await open("top", "Copy at a smaller size");
    near(m.width, 232, "width");
    near(m.y, a.y + a.height + 4, "below");
    near(m.x, a.x + a.width - 232, "right-aligned");
    assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), [
      "Copy original11 MB", "Upload & copy Zavo link", "Discord · 10 MBshrink", "Nitro Basic · 50 MBfits as is", "Nitro · 500 MBfits as is", "WhatsApp · 16 MBfits as is",
    ]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.locator("#state").filter({ hasText: "top:10000000" }).waitFor();
    await menu.waitFor({ state: "detached" });

    ({ a, m, menu } = await open("bottom", "Save and copy at a smaller size"));
    near(m.y + m.height, a.y - 4, "above");
    await page.screenshot({ path: join(results, "copy-menu-above.png") });
    await assertAccessible(page, "the copy menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    ({ a, m, menu } = await open("right", "Copy Ace at a smaller size"));
    near(m.x, 900 - 240, "clamped at the right");
    near(m.y, a.y + a.height + 4, "below at the right");
    await page.mouse.click(20, 20);
    await menu.waitFor({ state: "detached" });
  } finally {
    await context.close();
  }
});
