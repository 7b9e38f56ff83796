// Vuvido in the built page in Chromium against a scripted host, with a snapshot whose video,
// sound tracks, waveforms and filmstrip FFmpeg makes at the start of the test and the test
// server serves with byte ranges: the sound tracks follow play, pause and seeks, and one pushed
// 0.5 s away is put back; one chosen screen of a tiled picture shows only that screen; and
// screenshots of the panel loading, ready, failed and after a save.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";
import { results, setUpBrowser } from "./harness/browser.mjs";

const FFMPEG = process.env.ZAVO_FFMPEG ?? "ffmpeg";
const TOKEN = "e2e-token";
const ID = "01J00000000000000000000SNP";
const SECONDS = 10;

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 30, maxHeight: null, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: "x11:DP-1", displayIds: ["x11:DP-1", "x11:HDMI-1"], multiDisplayOutput: "combined", captureSource: "screens",
  captureArea: null, captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: "default",
  audioSource: "system", audioApps: [], audioAppTracks: false,
  autoCapture: { enabled: false, steamGames: true, chosenApps: false, fullscreenGames: false, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "sameAsCapture", microphone: "sameAsCapture" },
  targets: [],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "Alt+F8" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false, ui: {},
};
// Two screens of the same size side by side, captured as one picture.
const displays = [
  { id: "x11:DP-1", name: "Left", width: 1920, height: 1080, x: 0, y: 0, primary: true },
  { id: "x11:HDMI-1", name: "Right", width: 1920, height: 1080, x: 1920, y: 0, primary: false },
];
const capturing = (over = {}) => ({
  capturing: true, recording: false, bufferedSeconds: 40, bufferBytes: 9_000_000, recordingSeconds: 0, displayId: "x11:DP-1",
  displays: ["x11:DP-1"], canChooseDisplays: false, encoder: "libx264", audioTracks: ["Game", "Microphone"], bufferStorage: "memory",
  autoCaptureTrigger: null, captureTarget: null, captureSource: "screens", error: null, ...over,
});
const review = (name) => `/review/${ID}${name}`;
const snapshot = {
  id: ID,
  path: review(".mp4"),
  durationSeconds: SECONDS,
  createdAt: "2026-03-05T21:07:09+01:00",
  filmstrip: [1, 2, 3, 4, 5, 6, 7, 8].map((n) => review(`-film-${n}.jpg`)),
  displays: [],
  previews: [],
  audio: [
    { label: "Game", path: review("-audio-0.m4a"), waveform: review("-wave-0.png"), kind: "app", silent: false },
    { label: "Microphone", path: review("-audio-1.m4a"), waveform: review("-wave-1.png"), kind: "microphone", silent: false },
  ],
};
const savedItem = {
  id: "01J0000000000000000000CLIP", kind: "clip", title: "Boss", path: "/home/player/Videos/Zavo/clips/01J0000000000000000000CLIP.mp4",
  createdAt: "2026-03-05T21:08:00+01:00", durationSeconds: 10, sizeBytes: 400_000, width: 640, height: 180, hasAudio: true, thumbnail: null, uploads: [],
};

const replies = (over = {}) => ({
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: capturing(),
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  list_displays: displays,
  list_audio_devices: { inputs: ["Built-in Audio Analog Stereo"], outputs: ["Built-in Audio Analog Stereo"] },
  buffer_kept: null,
  buffer_room: { diskFree: 50_000_000_000, memoryAvailable: 6_000_000_000, memoryTotal: 16_000_000_000, memoryCap: 8_000_000_000, autoMemoryBytes: 536870912 },
  auto_capture_support: { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true },
  check_hotkey: { ok: true, reason: null },
  capture_preview: { __reject: { code: "unsupported", message: "Previews are not available." } },
  buffer_snapshot: snapshot,
  buffer_discard: null,
  buffer_save_range: savedItem,
  library_rename: savedItem,
  ...over,
});

const ffmpeg = (...args) => execFileSync(FFMPEG, ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: ["ignore", "ignore", "inherit"] });

// The snapshot's media as the program would make them: a tiled picture of two screens (red on
// the left, blue on the right), two AAC tracks, their waveforms and a filmstrip.
function makeMedia(dir) {
  const at = (name) => join(dir, review(name));
  const tile = (colour) => `color=c=${colour}:s=320x180:r=30:d=${SECONDS}`;
  ffmpeg("-f", "lavfi", "-i", tile("red"), "-f", "lavfi", "-i", tile("blue"), "-filter_complex", "[0][1]hstack=inputs=2",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-movflags", "+faststart", at(".mp4"));
  [440, 660].forEach((frequency, i) => {
    ffmpeg("-f", "lavfi", "-i", `sine=f=${frequency}:d=${SECONDS}`, "-c:a", "aac", "-b:a", "96k", "-f", "mp4", at(`-audio-${i}.m4a`));
    ffmpeg("-i", at(`-audio-${i}.m4a`), "-filter_complex", "showwavespic=s=600x60:colors=white", "-frames:v", "1", at(`-wave-${i}.png`));
  });
  ffmpeg("-i", at(".mp4"), "-vf", `fps=${8 / SECONDS},scale=160:-2`, "-frames:v", "8", at("-film-%d.jpg"));
}

// The share of pixels of a PNG that are mostly red and mostly blue, read through FFmpeg.
function colourShares(png) {
  const out = spawnSync(FFMPEG, ["-hide_banner", "-loglevel", "error", "-f", "png_pipe", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], { input: png, maxBuffer: 64 << 20 });
  assert.equal(out.status, 0, String(out.stderr));
  const px = out.stdout;
  let red = 0;
  let blue = 0;
  const n = px.length / 3;
  for (let i = 0; i < px.length; i += 3) {
    const [r, g, b] = [px[i], px[i + 1], px[i + 2]];
    if (r > 150 && g < 90 && b < 90) red += 1;
    if (b > 150 && r < 90 && g < 90) blue += 1;
  }
  return { red: red / n, blue: blue / n };
}

const env = setUpBrowser({
  token: TOKEN,
  profilePrefix: "zavo-e2e-vuvido-",
  prepareAssets: async (profile) => {
    const assets = join(profile, "assets");
    await mkdir(join(assets, "review"), { recursive: true });
    makeMedia(assets);
    return assets;
  },
  extraArgs: ["--mute-audio"],
});

const viewport = { width: 1360, height: 980 };

async function openVuvido(over = {}) {
  const opened = await openMockedPage(env.browser, env.served, replies(over), TOKEN, viewport);
  const deck = opened.page.getByRole("button", { name: "Vuvido", exact: true });
  await deck.waitFor();
  await opened.page.waitForFunction(() => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Vuvido");
    return b && !b.disabled;
  });
  await deck.click();
  return opened;
}

async function waitForMedia(page) {
  await page.waitForFunction(() => {
    const v = document.querySelector(".review-video");
    return v && v.readyState >= 2 && [...document.querySelectorAll("audio")].every((a) => a.readyState >= 2);
  });
}

// The video's and each track's time, paused state and rate.
const media = (page) =>
  page.evaluate(() => {
    const v = document.querySelector(".review-video");
    return {
      video: { t: v.currentTime, paused: v.paused, muted: v.muted },
      tracks: [...document.querySelectorAll("audio")].map((a) => ({ t: a.currentTime, paused: a.paused, muted: a.muted, rate: a.playbackRate })),
    };
  });

test("while the buffer is being frozen", async () => {
  const { page, context, errors } = await openVuvido({ buffer_snapshot: { __pending: true } });
  try {
    await page.locator(".vuvido-wait").waitFor();
    assert.equal(await page.locator(".scroll-line").textContent(), "Freezing the buffer…");
    assert.equal(await page.getByRole("button", { name: "Refresh" }).isDisabled(), true);
    assert.equal(await page.getByLabel("Clip title").isDisabled(), true);
    await page.screenshot({ path: join(results, "vuvido-loading.png") });
    await assertAccessible(page, "Vuvido while the buffer is frozen");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("ready with tracks that follow play, pause and seeks; a drifted track is put back", async () => {
  const { page, context, errors } = await openVuvido();
  try {
    await waitForMedia(page);
    assert.equal(await page.locator(".review-length").textContent(), `0:${String(SECONDS).padStart(2, "0")}.0`);
    let now = await media(page);
    assert.equal(now.video.muted, true, "the video is muted when the snapshot has tracks");
    assert.deepEqual(now.tracks.map((t) => t.muted), [false, false]);
    await page.screenshot({ path: join(results, "vuvido-ready.png") });
    await assertAccessible(page, "Vuvido, ready");

    // play: every track plays with the video
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector(".review-video");
      return !v.paused && v.currentTime > 0.6;
    });
    now = await media(page);
    for (const t of now.tracks) {
      assert.equal(t.paused, false);
      assert.ok(Math.abs(t.t - now.video.t) < 0.3, `a track at ${t.t} while the video is at ${now.video.t}`);
    }

    // pause: every track pauses at the video's time
    await page.getByRole("button", { name: "Pause", exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll("audio")].every((a) => a.paused));
    now = await media(page);
    for (const t of now.tracks) assert.ok(Math.abs(t.t - now.video.t) < 0.05, `paused track at ${t.t}, video at ${now.video.t}`);

    // a seek on the position slider: the tracks follow
    const slider = await page.getByLabel("Position").boundingBox();
    await page.mouse.click(slider.x + slider.width * 0.75, slider.y + slider.height / 2);
    await page.waitForFunction((u) => {
      const v = document.querySelector(".review-video");
      return v.currentTime > 0.6 * u && v.currentTime < 0.9 * u && [...document.querySelectorAll("audio")].every((a) => Math.abs(a.currentTime - v.currentTime) < 0.05);
    }, SECONDS);

    // back to the start and play; one track pushed 0.5 s ahead is put back while the other plays on
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector(".review-video");
      return !v.paused && v.currentTime > 0.5;
    });
    // Only the drift check may put it back: a stall or seek of the video in between would align
    // it anyway, so such a round does not count and is tried again.
    let putBack = false;
    for (let round = 0; round < 3 && !putBack; round += 1) {
      await page.evaluate(() => {
        const v = document.querySelector(".review-video");
        const [a] = document.querySelectorAll("audio");
        window.__videoEvents = [];
        for (const name of ["waiting", "seeking", "seeked", "playing", "pause", "ratechange"]) v.addEventListener(name, () => window.__videoEvents.push(name));
        a.currentTime = v.currentTime + 0.5;
      });
      await page.waitForFunction(
        () => {
          const v = document.querySelector(".review-video");
          const [a] = document.querySelectorAll("audio");
          return !v.paused && !a.seeking && Math.abs(a.currentTime - v.currentTime) < 0.12;
        },
        null,
        { timeout: 2000 },
      );
      putBack = (await page.evaluate(() => window.__videoEvents)).length === 0;
    }
    assert.ok(putBack, "the drifted track is put back while the video plays on");
    now = await media(page);
    assert.equal(now.tracks[0].paused, false);
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("one chosen screen of a tiled picture shows only that screen", async () => {
  const { page, context, errors } = await openVuvido({
    get_status: capturing({ displays: ["x11:DP-1", "x11:HDMI-1"], canChooseDisplays: true }),
  });
  try {
    await waitForMedia(page);
    const frame = page.locator(".review-frame");
    const both = colourShares(await frame.screenshot());
    assert.ok(both.red > 0.2 && both.blue > 0.2, `both screens are shown: ${JSON.stringify(both)}`);

    await page.getByLabel("Screens to save").selectOption({ label: "Only Right" });
    await page.locator(".review-frame.is-clipped").waitFor();
    const right = colourShares(await frame.screenshot());
    assert.ok(right.blue > 0.9 && right.red < 0.01, `only the right screen is shown: ${JSON.stringify(right)}`);
    await page.screenshot({ path: join(results, "vuvido-one-screen.png") });
    await assertAccessible(page, "Vuvido with one screen chosen");

    await page.getByLabel("Screens to save").selectOption({ label: "Only Left" });
    await page.waitForTimeout(100);
    const left = colourShares(await frame.screenshot());
    assert.ok(left.red > 0.9 && left.blue < 0.01, `only the left screen is shown: ${JSON.stringify(left)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a failed freeze shows its message", async () => {
  const { page, context } = await openVuvido({ buffer_snapshot: { __reject: { code: "bufferTooShort", message: "The replay buffer only holds 1.5 s so far." } } });
  try {
    await page.locator(".scroll-error").waitFor();
    assert.equal(await page.locator(".scroll-error").textContent(), " The replay buffer only holds 1.5 s so far.");
    assert.equal(await page.locator(".scroll-line").textContent(), "Could not freeze the buffer");
    await page.screenshot({ path: join(results, "vuvido-error.png") });
    await assertAccessible(page, "Vuvido after a failed freeze");
  } finally {
    await context.close();
  }
});

test("a titled save by Enter: the range and tracks sent, the title given, the status says so", async () => {
  const { page, context, errors } = await openVuvido();
  try {
    await waitForMedia(page);
    await page.locator(".audio-track").getByRole("switch", { name: /Microphone/ }).click();
    const title = page.getByLabel("Clip title");
    await title.fill("Boss");
    await title.press("Enter");
    await page.locator(".review-saved-text").waitFor();
    assert.equal(await page.locator(".review-saved-text").textContent(), "Saved “Boss”");
    assert.equal(await title.inputValue(), "");
    const calls = await page.evaluate(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "buffer_save_range" || c.cmd === "library_rename"));
    assert.deepEqual(calls, [
      { cmd: "buffer_save_range", args: { id: ID, start: 0, end: SECONDS, precise: false, displays: null, audio: [0], mixFrom: null, denoise: null, gain: null } },
      { cmd: "library_rename", args: { id: savedItem.id, title: "Boss" } },
    ]);
    await page.screenshot({ path: join(results, "vuvido-saved.png") });
    await assertAccessible(page, "Vuvido after a save");

    // closing gives the frozen snapshot back (Escape typed in the title field is the field's)
    await title.press("Escape");
    assert.equal(await page.locator(".scroll-panel").count(), 1);
    await title.evaluate((el) => el.blur());
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Vuvido", exact: true }).waitFor();
    const discards = await page.evaluate(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "buffer_discard").map((c) => c.args));
    assert.deepEqual(discards, [{ id: ID }]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
