// The built page in Chromium under its content-security policy, against a scripted host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";
import { dist, results, setUpBrowser } from "./harness/browser.mjs";

const TOKEN = "e2e-token";

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: 1080, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: null, displayIds: [], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: null, audioSource: "system",
  audioApps: [], audioAppTracks: false,
  autoCapture: { enabled: false, steamGames: true, chosenApps: false, fullscreenGames: false, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "sameAsCapture", microphone: "sameAsCapture" },
  targets: [{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" }],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { zavoDefaultAdded: "1", theme: "amber" },
};
const status = (over) => ({
  capturing: false, recording: false, bufferedSeconds: 0, bufferBytes: 0, recordingSeconds: 0, displayId: null,
  displays: [], canChooseDisplays: false, encoder: null, audioTracks: [], bufferStorage: null, autoCaptureTrigger: null,
  captureTarget: null, captureSource: null, error: null, ...over,
});

const replies = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: status({ capturing: true, bufferedSeconds: 75, encoder: "libx264" }),
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  zavo_status: { online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 4, storageBytes: 734003200 },
  zavo_clip_views: {},
  list_displays: [{ id: "x11:DP-1", name: "DELL U2720Q", width: 2560, height: 1440, x: 0, y: 0, primary: true }],
  list_audio_devices: { inputs: [], outputs: [] },
  buffer_kept: null,
  buffer_room: { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8589934592, autoMemoryBytes: 536870912 },
};

const env = setUpBrowser({ token: TOKEN });

function openPage(viewport = { width: 1180, height: 820 }, over = {}) {
  return openMockedPage(env.browser, env.served, { ...replies, ...over }, TOKEN, viewport);
}

test("the built page shows the shell under its policy and follows the engine", async () => {
  const { page, context, errors } = await openPage();
  try {
    const csp = (await (await fetch(`${env.served.origin}/`)).headers.get("content-security-policy")) ?? "";
    assert.equal(csp.split("; ").length, 11);

    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.getByRole("heading", { name: "Capture", level: 1 }).waitFor();
    assert.equal(await page.locator(".titlebar-name").textContent(), "ZAVO");
    await page.locator(".titlebar-version", { hasText: "0.3.7" }).waitFor();
    for (const name of ["Minimise", "Maximise", "Close"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1);

    // the capture state that get_status reported
    const capture = page.locator(".sidebar-status");
    await page.getByRole("button", { name: "Capture status: Buffer live 1:15" }).waitFor();
    assert.match(await capture.textContent(), /Buffer live\s*1:15/);
    await page.getByRole("button", { name: "Zavo: Connected as ana, 700 MB stored" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent")), "#ffb224");

    await page.screenshot({ path: join(results, "shell.png") });
    await assertAccessible(page, "the shell with the Capture view");

    // a status event is followed
    await page.evaluate((s) => window.__ZAVO_EMIT__("clips://event", { type: "status", ...s }), status({ capturing: true, recording: true, recordingSeconds: 62, bufferedSeconds: 120 }));
    await page.getByRole("button", { name: /^Capture status: Recording/ }).waitFor();
    assert.match(await capture.textContent(), /Recording\s*1:0\d/);

    // views by click and by Ctrl+2/3
    await page.getByTitle("Library (Ctrl+2)").click();
    await page.getByRole("heading", { name: "Library", level: 1 }).waitFor();
    await assertAccessible(page, "the shell with the Library view");
    await page.keyboard.press("Control+3");
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.locator("#zavo").getByText("Connected as ana").waitFor();
    await assertAccessible(page, "the shell with the Settings view");
    await page.keyboard.press("Control+Shift+1");
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.keyboard.press("Control+1");
    await page.getByRole("heading", { name: "Capture", level: 1 }).waitFor();

    // the title bar's drag region starts a window move with the primary button
    const box = await page.locator(".titlebar-drag").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    const calls = await page.evaluate(() => window.__ZAVO_CALLS__.map((c) => c.cmd));
    assert.ok(calls.includes("plugin:window|start_dragging"));
    for (const cmd of ["get_settings", "get_app_settings", "get_status", "get_tools", "take_pending_ui_action"]) assert.ok(calls.includes(cmd), cmd);

    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the policy shows data and asset images and blocks other origins", async () => {
  const { page, context } = await openPage();
  try {
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    const loaded = await page.evaluate(async () => {
      const tryImage = (src) =>
        new Promise((done) => {
          const img = new Image();
          img.onload = () => done(true);
          img.onerror = () => done(false);
          img.src = src;
        });
      return {
        data: await tryImage("data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs="),
        asset: await tryImage(window.__ZAVO_IPC__.convertFileSrc("/home/player/Videos/Zavo/thumbs/a.gif")),
        other: await tryImage("https://example.invalid/a.png"),
      };
    });
    assert.deepEqual(loaded, { data: true, asset: true, other: false });
    const violations = await page.evaluate(() => window.__ZAVO_VIOLATIONS__);
    assert.ok(violations.some((v) => v.directive.startsWith("img-src") && v.uri.startsWith("https://example.invalid")));
    const inline = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.head.appendChild(s);
      return window.__inline === true;
    });
    assert.equal(inline, false, "inline scripts are refused");
  } finally {
    await context.close();
  }
});

test("the page's own menu replaces the web view's menu", async () => {
  const { page, context } = await openPage();
  try {
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.getByTitle("Library (Ctrl+2)").click({ button: "right" });
    assert.equal(await page.getByRole("menu").count(), 0);
    const html = await readFile(join(dist, "index.html"), "utf8");
    assert.doesNotMatch(html, /<script>(?!<\/script>)/, "no inline script in the entry");
  } finally {
    await context.close();
  }
});

test("at the smallest window width the sidebar folds to icons; toasts sit over the main area", async () => {
  const { page, context, errors } = await openPage({ width: 920, height: 650 });
  try {
    await page.locator(".shell.is-nav-collapsed").waitFor();
    const nav = await page.getByRole("navigation", { name: "Main" }).boundingBox();
    assert.equal(Math.round(nav.width), 52);
    await page.evaluate(() =>
      window.__ZAVO_EMIT__("clips://event", {
        type: "clipSaved",
        item: { id: "01J0000000000000000000CLIP", kind: "clip", title: "Clip", path: "/v/a.mp4", createdAt: "2026-12-15T20:00:00+00:00",
          durationSeconds: 29.6, sizeBytes: 1, width: 1920, height: 1080, hasAudio: true, thumbnail: null, uploads: [] },
      }),
    );
    await page.getByRole("status").filter({ hasText: "Clip saved — 30 s" }).waitFor();
    // the Capture view offers the clip's actions in a dialog; Escape closes it
    await page.getByRole("dialog", { name: "Clip saved" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.screenshot({ path: join(results, "shell-folded.png") });
    await assertAccessible(page, "the shell with the sidebar folded");
    await page.getByRole("button", { name: "Show the menu" }).click();
    await page.locator(".shell:not(.is-nav-collapsed)").waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The page under test is built without a default clip-server address unless the build was
// configured with one (the build passes its value on as ZAVO_DEFAULT_SERVER_URL).
const builtDefault = process.env.ZAVO_DEFAULT_SERVER_URL ?? "";

test("without a default address the first start adds no server and asks none anything", { skip: builtDefault ? `this build names ${builtDefault}` : false }, async () => {
  const { page, context, errors } = await openPage(undefined, {
    get_settings: { ...settings, targets: [] },
    get_app_settings: { ...appSettings, ui: { theme: "amber" } },
  });
  const elsewhere = [];
  context.on("request", (r) => !r.url().startsWith(`${env.served.origin}/`) && elsewhere.push(r.url()));
  try {
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.keyboard.press("Control+3");
    await page.locator("#zavo").getByText("No Zavo server set up.").waitFor();
    const calls = () => page.evaluate(() => window.__ZAVO_CALLS__.map((c) => c.cmd));
    assert.ok((await calls()).includes("get_app_settings"));
    assert.deepEqual((await calls()).filter((c) => c === "update_settings" || c.startsWith("zavo_")), []);
    assert.equal(await page.getByRole("button", { name: /^Zavo:/ }).count(), 0, "no clip-server status in the sidebar");
    // Add asks for the address; there is no default to offer
    await page.locator("#zavo").getByRole("button", { name: "Add Zavo server" }).click();
    const dialog = page.getByRole("dialog", { name: "Zavo server" });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Use default" }).count(), 0);
    assert.equal(await dialog.getByRole("textbox", { name: "Address" }).getAttribute("placeholder"), null);
    await dialog.screenshot({ path: join(results, "zavo-add-server.png") });
    await assertAccessible(page, "the Zavo server dialog, adding a server");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.deepEqual((await calls()).filter((c) => c === "update_settings" || c.startsWith("zavo_")), []);
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
