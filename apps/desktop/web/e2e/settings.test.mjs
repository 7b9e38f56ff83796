// The Settings view and the first-run FFmpeg screen of the built page in Chromium against a
// scripted host: the sidebar's anchor scrolls to the clip-server section each time it is asked;
// screenshots of the view clean, dirty and locked, of the audio, auto-start and copy-size
// sections, and of the first-run progress, manual and failed states.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";
import { results, setUpBrowser } from "./harness/browser.mjs";

const TOKEN = "e2e-token";

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: 1080, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: null, displayIds: [], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: "Old USB Headset", microphone: "default", audioSource: "apps",
  audioApps: ["Game.EXE", "discord"], audioAppTracks: true,
  autoCapture: { enabled: true, steamGames: false, chosenApps: true, fullscreenGames: false, apps: ["retroarch"], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: true, sound: "app", microphone: "sameAsCapture" },
  targets: [{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" }],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "Alt+F8" },
  startCaptureOnLaunch: false, launchAtLogin: true, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { zavoDefaultAdded: "1", theme: "mint", copySizes: '[{"name":"Discord","mb":10},{"name":"Email","mb":25}]' },
};
const status = (over) => ({
  capturing: false, recording: false, bufferedSeconds: 0, bufferBytes: 0, recordingSeconds: 0, displayId: null,
  displays: [], canChooseDisplays: false, encoder: null, audioTracks: [], bufferStorage: null, autoCaptureTrigger: null,
  captureTarget: null, captureSource: null, error: null, ...over,
});
const tools = { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6-0+deb12u1", encoders: ["libx264", "h264_vaapi", "libvpx", "aac"], inputs: ["x11grab", "lavfi", "pulse", "alsa"] };

const replies = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: status(),
  get_tools: tools,
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  zavo_status: { online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 4, storageBytes: 734003200 },
  zavo_clip_views: {},
  list_audio_devices: { inputs: ["Built-in Audio Analog Stereo", "Webcam C920"], outputs: ["Built-in Audio Analog Stereo", "HDMI / DisplayPort 2"] },
  list_audio_apps: [
    { exe: "game.exe", name: "Game", active: true, running: true },
    { exe: "firefox", name: "Firefox", active: false, running: true },
  ],
  list_running_apps: [
    { exe: "steam", name: "Steam", running: true },
    { exe: "retroarch", name: "RetroArch", running: true },
  ],
  buffer_room: { diskFree: 50_000_000_000, memoryAvailable: 6_000_000_000, memoryTotal: 16_000_000_000, memoryCap: 8_000_000_000, autoMemoryBytes: 536870912 },
  auto_capture_support: { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: false },
  check_hotkey: { ok: true, reason: null },
  list_displays: [{ id: "x11:DP-1", name: "DELL U2720Q", width: 2560, height: 1440, x: 0, y: 0, primary: true }],
  buffer_kept: null,
  capture_preview: { __reject: { code: "unsupported", message: "Previews are not available." } },
};

const env = setUpBrowser({ token: TOKEN });

function openPage(over = {}, viewport = { width: 1180, height: 820 }) {
  return openMockedPage(env.browser, env.served, { ...replies, ...over }, TOKEN, viewport);
}

async function openSettings(page) {
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await page.keyboard.press("Control+3");
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  // the lists have arrived
  await page.locator(".app-row-name", { hasText: "Firefox" }).waitFor();
  await page.locator(".app-row-name", { hasText: "RetroArch" }).waitFor();
}

const section = (page, id) => page.locator(`section[aria-labelledby="${id}"]`);

test("the clip-server status scrolls to its section each time it is clicked", async () => {
  const { page, context, errors } = await openPage();
  try {
    const server = page.getByRole("button", { name: "Zavo: Connected as ana, 700 MB stored" });
    await server.waitFor();
    // the section's distance from the top of the scrolling area
    const offset = () =>
      page.evaluate(() => {
        const box = document.querySelector(".main-content").getBoundingClientRect();
        return Math.round(document.getElementById("zavo").getBoundingClientRect().top - box.top);
      });
    const scrollTop = () => page.evaluate(() => document.querySelector(".main-content").scrollTop);
    for (let round = 0; round < 2; round += 1) {
      await server.click();
      await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
      // the section's top at the top of the scrolling area (its scroll margin below it)
      await page.waitForFunction(() => {
        const main = document.querySelector(".main-content");
        const section = document.getElementById("zavo");
        const top = section.getBoundingClientRect().top - main.getBoundingClientRect().top;
        return Math.abs(top - parseFloat(getComputedStyle(section).scrollMarginTop)) < 2;
      }, null, { timeout: 30_000 });
      assert.ok((await scrollTop()) > 500, "the section lies far below the top of the view");
      // after the last re-alignment the user scrolls back up; the second click comes back down
      await page.waitForTimeout(1600);
      await page.evaluate(() => document.querySelector(".main-content").scrollTo({ top: 0 }));
      assert.ok((await offset()) > 500);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("every section of the view can be scrolled to the top, the last one too", async () => {
  for (const viewport of [{ width: 1180, height: 820 }, { width: 1180, height: 1400 }]) {
    const { page, context, errors } = await openPage({}, viewport);
    try {
      await openSettings(page);
      const offsets = await page.evaluate(async () => {
        const main = document.querySelector(".main-content");
        const out = {};
        for (const section of document.querySelectorAll(".settings-view > section")) {
          section.scrollIntoView({ block: "start", behavior: "auto" });
          await new Promise((done) => requestAnimationFrame(done));
          const top = section.getBoundingClientRect().top - main.getBoundingClientRect().top;
          out[section.getAttribute("aria-labelledby")] = Math.round(top - parseFloat(getComputedStyle(section).scrollMarginTop));
        }
        return out;
      });
      assert.ok(Object.keys(offsets).length >= 8, JSON.stringify(offsets));
      for (const [id, off] of Object.entries(offsets)) assert.ok(Math.abs(off) < 2, `${id} stops ${off} px below the top at ${viewport.height} px`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test("a wheel turn right after the jump stops the view being pulled back", async () => {
  const { page, context, errors } = await openPage();
  try {
    const server = page.getByRole("button", { name: "Zavo: Connected as ana, 700 MB stored" });
    await server.click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.waitForFunction(() => document.querySelector(".main-content").scrollTop > 500);
    const main = await page.locator(".main-content").boundingBox();
    await page.mouse.move(main.x + main.width / 2, main.y + 200);
    await page.mouse.wheel(0, -3000);
    await page.waitForTimeout(1700);
    // where the anchor would have put the view again: the section at the top, or the end of the view
    const { top, target } = await page.evaluate(() => {
      const main = document.querySelector(".main-content");
      const at = document.getElementById("zavo").getBoundingClientRect().top - main.getBoundingClientRect().top + main.scrollTop;
      return { top: main.scrollTop, target: Math.min(at, main.scrollHeight - main.clientHeight) };
    });
    assert.ok(top < target - 1000, `stayed scrolled up (${top}, the anchor's place is ${target})`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the audio, auto-start and copy-size sections", async () => {
  // tall enough for the longest section to be seen whole
  const { page, context, errors } = await openPage({}, { width: 1180, height: 1800 });
  try {
    await openSettings(page);
    await section(page, "s-audio").screenshot({ path: join(results, "settings-audio.png") });
    assert.equal(await page.locator("#settings-output-device").count(), 0, "chosen apps replace the output device");
    await section(page, "s-auto").screenshot({ path: join(results, "settings-auto-start.png") });
    assert.equal(await page.locator(".auto-sound-summary").textContent(),
      "The game's or app's sound + microphone (Default input). Everything you hear if its program is not found.");
    await section(page, "s-copy-sizes").screenshot({ path: join(results, "settings-copy-sizes.png") });
    await assertAccessible(page, "the Settings view with chosen apps and auto-start");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the view clean, dirty and locked", async () => {
  const { page, context, errors } = await openPage();
  try {
    await openSettings(page);
    const bar = page.locator(".save-bar");
    assert.equal(await bar.getAttribute("class"), "save-bar");
    await page.screenshot({ path: join(results, "settings-clean.png") });
    await assertAccessible(page, "the Settings view");

    // an edit shows the save bar; the chosen preview preference does not
    await page.getByRole("radiogroup", { name: "Screen preview" }).getByRole("radio", { name: "Smooth" }).click();
    await page.locator("#settings-fps").selectOption("30");
    await page.locator(".save-bar.is-visible").waitFor();
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(results, "settings-dirty.png") });
    await assertAccessible(page, "the Settings view with unsaved changes");
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByRole("status").filter({ hasText: "Settings saved" }).waitFor();
    const calls = await page.evaluate(() => window.__ZAVO_CALLS__);
    const saved = calls.filter((c) => c.cmd === "update_settings").map((c) => c.args.settings);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].fps, 30);
    assert.equal(await bar.getAttribute("class"), "save-bar");

    // capture starts elsewhere: the view locks
    await page.evaluate((s) => window.__ZAVO_EMIT__("clips://event", { type: "status", ...s }), status({ capturing: true, bufferedSeconds: 12 }));
    await page.locator(".settings-lock").waitFor();
    assert.equal(await page.locator("#settings-fps").isDisabled(), true);
    assert.equal(await page.locator("#settings-library").isDisabled(), false);
    await page.evaluate(() => document.querySelector(".main-content").scrollTo({ top: 0 }));
    await page.screenshot({ path: join(results, "settings-locked.png") });
    await assertAccessible(page, "the Settings view while capturing");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the audio section without per-program sound lists the output devices", async () => {
  const { page, context, errors } = await openPage({ list_audio_apps: { __reject: { code: "unsupported", message: "list_audio_apps is not available yet." } } });
  try {
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.keyboard.press("Control+3");
    const output = page.locator("#settings-output-device");
    await output.waitFor();
    await page.waitForFunction(() => document.getElementById("settings-output-device").options.length > 1);
    assert.deepEqual(await output.locator("option").allTextContents(), [
      "Default output",
      "Built-in Audio Analog Stereo",
      "HDMI / DisplayPort 2",
      "Old USB Headset (not connected)",
    ]);
    assert.equal(await page.getByRole("radiogroup", { name: "Sound to capture" }).count(), 0);
    await section(page, "s-audio").screenshot({ path: join(results, "settings-audio-unsupported.png") });
    await assertAccessible(page, "the Settings view without per-program sound");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the first-run screen: progress, the manual page and a failed install", async () => {
  const noFfmpeg = { ...tools, ffmpeg: null, ffprobe: null, version: null };
  const states = [
    ["progress", { __pending: true }],
    ["manual", { __reject: { code: "unsupported", message: "FFmpeg comes from the package manager here." } }],
    ["failed", { __reject: { code: "network", message: "The download stalled for 30 seconds." } }],
  ];
  for (const [name, install] of states) {
    const { page, context, errors } = await openPage({ get_tools: noFfmpeg, refresh_tools: noFfmpeg, install_ffmpeg: install });
    try {
      if (name === "progress") {
        await page.getByRole("heading", { name: "Setting up FFmpeg" }).waitFor();
        await page.evaluate(() =>
          window.__ZAVO_EMIT__("clips://ffmpeg-install", { phase: "downloading", receivedBytes: 31457280, totalBytes: 83886080 }),
        );
        await page.getByText("Downloading… 30 MB / 80 MB").waitFor();
        assert.equal(await page.getByRole("progressbar", { name: "FFmpeg download" }).getAttribute("aria-valuenow"), "38");
      } else {
        await page.getByRole("heading", { name: "Install FFmpeg to start capturing" }).waitFor();
        await page.getByText("sudo apt install ffmpeg").waitFor();
        const alert = page.locator(".first-run-error");
        if (name === "failed") assert.equal(await alert.textContent(), " Automatic install failed: The download stalled for 30 seconds.");
        else assert.equal(await alert.count(), 0);
        assert.equal(await page.getByRole("button", { name: /Install automatically|Try again/ }).count(), 0);
      }
      await page.screenshot({ path: join(results, `first-run-${name}.png`) });
      await assertAccessible(page, `the first-run screen, ${name}`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
