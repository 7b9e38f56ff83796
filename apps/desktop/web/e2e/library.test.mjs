// The Library view of the built page in Chromium against a scripted host: the grid walked by arrow
// keys, the empty and busy states, the detail pane with the trim panel and its preview on a real
// video (made by ffmpeg, served with byte ranges), the trash dialog, the drop overlay and the
// panel shown for a file that cannot be played; with screenshots.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";
import { openMockedPage } from "./mocked-page.mjs";
import { assertAccessible } from "./harness/axe.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const dist = join(web, "dist");
const results = join(web, "test-results");
const CHROMIUM = process.env.ZAVO_CHROMIUM ?? "/usr/bin/chromium";
const FFMPEG = process.env.ZAVO_FFMPEG ?? "/usr/bin/ffmpeg";
const TOKEN = "e2e-token";
const MB = 1_000_000;

const settings = {
  ffmpegPath: null, libraryDir: "/home/player/Videos/Zavo", fps: 60, maxHeight: null, quality: "medium",
  encoder: "auto", bufferSeconds: 120, clipSeconds: 30, bufferStorage: "auto", recordingPartMinutes: 30,
  displayId: null, displayIds: [], multiDisplayOutput: "combined", captureSource: "screens", captureArea: null,
  captureWindow: null, systemAudio: true, systemAudioDevice: null, microphone: null, audioSource: "system",
  audioApps: [], audioAppTracks: false,
  autoCapture: { enabled: false, steamGames: true, chosenApps: false, fullscreenGames: false, apps: [], capture: "window",
    stopWhenClosed: true, stopDelaySeconds: 30, reviewWhenClosed: false, sound: "sameAsCapture", microphone: "sameAsCapture" },
  targets: [],
};
const appSettings = {
  hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "" },
  startCaptureOnLaunch: false, launchAtLogin: false, startInTray: false, closeToTray: true, minimizeToTray: false,
  ui: { theme: "amber" },
};
const status = {
  capturing: false, recording: false, bufferedSeconds: 0, bufferBytes: 0, recordingSeconds: 0, displayId: null,
  displays: [], canChooseDisplays: false, encoder: null, audioTracks: [], bufferStorage: null, autoCaptureTrigger: null,
  captureTarget: null, captureSource: null, error: null,
};

const KINDS = ["clip", "clip", "recording", "clip", "import", "clip", "clip"];
const item = (n, over = {}) => ({
  id: `01J9ZITEM00000000000000${String(n).padStart(3, "0")}`, kind: KINDS[(n - 1) % KINDS.length], title: `Round ${n}`,
  path: "/clips/good.webm", createdAt: `2026-12-${String(16 - n).padStart(2, "0")}T05:40:00Z`, durationSeconds: 12,
  sizeBytes: n * 7 * MB, width: 640, height: 360, hasAudio: n % 2 === 0, thumbnail: "/thumbs/one.jpg", uploads: [], ...over,
});
const seven = [1, 2, 3, 4, 5, 6, 7].map((n) => item(n));

const base = {
  get_settings: settings,
  get_app_settings: appSettings,
  get_status: status,
  get_tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: "/usr/bin/ffprobe", version: "5.1.6", encoders: ["libx264"], inputs: ["x11grab"] },
  take_pending_ui_action: null,
  update_app_settings: { __echo: "settings" },
  update_settings: { __echo: "settings" },
  list_displays: [],
  list_audio_devices: { inputs: [], outputs: [] },
  buffer_kept: null,
  auto_capture_support: { steamGames: false, chosenApps: false, fullscreenGames: false, steamInstalled: false },
  library_list: seven,
  library_delete: null,
  library_thumbnail: { __pending: true },
};

let browser;
let served;
let profile;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "build the page first (npm run build)");
  profile = await mkdtemp(join(tmpdir(), "zavo-e2e-library-"));
  const media = join(profile, "media");
  await mkdir(join(media, "clips"), { recursive: true });
  await mkdir(join(media, "thumbs"), { recursive: true });
  // twelve seconds of a test picture with a keyframe every second, and a still of it
  execFileSync(FFMPEG, ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=12", "-c:v", "libvpx", "-b:v", "400k", "-g", "25", join(media, "clips", "good.webm")]);
  execFileSync(FFMPEG, ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=1:duration=1", "-frames:v", "1", join(media, "thumbs", "one.jpg")]);
  await writeFile(join(media, "clips", "broken.webm"), Buffer.alloc(64 * 1024, 0x5a));
  served = await startServer(dist, TOKEN, media);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
    artifactsDir: profile,
  });
  await mkdir(results, { recursive: true });
});

after(async () => {
  await browser?.close();
  served?.server.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function openLibrary(over = {}, viewport = { width: 1280, height: 900 }, prepare = null) {
  const opened = await openMockedPage(browser, served, { ...base, ...over }, TOKEN, viewport, prepare);
  await opened.page.getByTitle("Library (Ctrl+2)").click();
  await opened.page.locator(".library-view").waitFor();
  return opened;
}

const focusedTitle = (page) => page.evaluate(() => document.activeElement?.getAttribute("title"));

test("seven cards in three columns are walked by the arrow keys", async () => {
  const { page, context, errors } = await openLibrary({}, { width: 900, height: 900 });
  try {
    await page.locator(".item-card:not(.is-skeleton)").nth(6).waitFor();
    const columns = await page.evaluate(() => {
      const grid = document.querySelector(".item-grid");
      const first = document.querySelector(".item-open");
      return Math.round(grid.clientWidth / first.getBoundingClientRect().width);
    });
    assert.equal(columns, 3, "the window is sized for three columns");
    const open = (n) => page.locator(".item-open").nth(n);
    await open(5).focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedTitle(page), "Round 7", "Down from the 6th is clamped to the 7th");
    await open(1).focus();
    await page.keyboard.press("ArrowUp");
    assert.equal(await focusedTitle(page), "Round 1", "Up from the 2nd is clamped to the 1st");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedTitle(page), "Round 4");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focusedTitle(page), "Round 5");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focusedTitle(page), "Round 4");
    await page.locator(".item-thumb img").nth(6).evaluate((img) => img.decode());
    await page.locator(".library-view").screenshot({ path: join(results, "library-grid.png") });
    await assertAccessible(page, "the Library view");
    await assertAccessible(page, "the Library view's headings", { rules: ["heading-order"] });
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A library of `count` items made in the page itself (too large to send as a reply): "Round n",
// newest first, none with a thumbnail.
function manyItems(count) {
  return {
    script: (n) => {
      const kinds = ["clip", "clip", "recording", "clip", "import", "clip", "clip"];
      const list = [];
      for (let i = 1; i <= n; i++)
        list.push({
          id: `01J9ZBIG${String(i).padStart(18, "0")}`, kind: kinds[(i - 1) % kinds.length], title: `Round ${i}`,
          path: `/clips/${i}.mp4`, createdAt: new Date(Date.UTC(2026, 11, 16) - i * 60_000).toISOString(), durationSeconds: 30 + (i % 90),
          sizeBytes: 1_000_000 + i, width: 1920, height: 1080, hasAudio: true, thumbnail: null, uploads: [],
        });
      window.__ZAVO_REPLIES__.library_list = list;
    },
    arg: count,
  };
}

const drawnCards = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".item-card:not(.is-skeleton)")].map((c) => Number(c.getAttribute("aria-posinset"))));
const thumbnailAsks = (page) =>
  page.evaluate(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "library_thumbnail").map((c) => Number(c.args.id.slice(8))));
// The cards seen (in part or whole) in the scrolling main area, by their place in the list.
const cardsInView = (page) =>
  page.evaluate(() => {
    const view = document.querySelector(".main-content").getBoundingClientRect();
    return [...document.querySelectorAll(".item-card:not(.is-skeleton)")]
      .filter((c) => {
        const r = c.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      })
      .map((c) => Number(c.getAttribute("aria-posinset")))
      .sort((a, b) => a - b);
  });

test("50,000 items: the count and the first cards show, keys reach undrawn rows, thumbnails in view come first", async () => {
  const { page, context, errors } = await openLibrary({ library_thumbnail: { __held: true } }, { width: 1280, height: 900 }, manyItems(50_000));
  try {
    await page.getByText(/^50000 items · /).waitFor();
    await page.locator(".item-card:not(.is-skeleton) .item-open").first().waitFor();
    assert.equal(await page.locator(".item-open").first().getAttribute("title"), "Round 1");
    const drawn = await drawnCards(page);
    assert.ok(drawn.length > 0 && drawn.length < 200, `${drawn.length} cards drawn`);
    assert.equal(await page.locator(".item-grid").getAttribute("aria-busy"), null);

    // several thumbnails asked at once, all of cards in view, none twice
    const columns = await page.evaluate(() => {
      const grid = document.querySelector(".item-grid");
      const first = document.querySelector(".item-open");
      return Math.round(grid.clientWidth / first.getBoundingClientRect().width);
    });
    await page.waitForFunction(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "library_thumbnail").length >= 2);
    const inView = await cardsInView(page);
    const first = await thumbnailAsks(page);
    assert.ok(first.length >= 2 && first.length <= 8, `asked ${first.length} at once`);
    for (const n of first) assert.ok(inView.includes(n), `thumbnail of ${n} asked while ${inView[0]}…${inView.at(-1)} are in view`);

    // the arrow keys walk down past the rows drawn at first; the focused card is in view
    await page.locator(".item-open").first().focus();
    const steps = 40;
    for (let i = 0; i < steps; i++) await page.keyboard.press("ArrowDown");
    const want = 1 + steps * columns;
    assert.equal(await focusedTitle(page), `Round ${want}`);
    assert.ok((await cardsInView(page)).includes(want), "the focused card was scrolled into view");
    assert.ok(!drawn.includes(want), "it was not drawn at first");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focusedTitle(page), `Round ${want + 1}`);

    // the middle of the list: its cards are drawn, and the next thumbnails asked are theirs; the
    // focused card stays drawn and focused far above them, and the next key brings it back
    await page.evaluate(() => {
      const main = document.querySelector(".main-content");
      main.scrollTop = main.scrollHeight / 2;
    });
    await page.waitForFunction(() => [...document.querySelectorAll(".item-card")].some((c) => Number(c.getAttribute("aria-posinset")) > 20_000));
    assert.equal(await focusedTitle(page), `Round ${want + 1}`);
    assert.ok(!(await cardsInView(page)).includes(want + 1));
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedTitle(page), `Round ${want + 1 + columns}`);
    assert.ok((await cardsInView(page)).includes(want + 1 + columns), "the key scrolled the focused card into view");
    await page.evaluate(() => {
      const main = document.querySelector(".main-content");
      main.scrollTop = main.scrollHeight / 2;
    });
    await page.waitForFunction(() => [...document.querySelectorAll(".item-card")].some((c) => Number(c.getAttribute("aria-posinset")) > 20_000));
    const middle = await cardsInView(page);
    assert.ok(middle[0] > 20_000 && middle[0] < 30_000, `in view from ${middle[0]}`);
    assert.ok((await drawnCards(page)).length < 200);
    const before = (await thumbnailAsks(page)).length;
    await page.evaluate((n) => window.__ZAVO_RELEASE__(n), before);
    await page.waitForFunction((n) => window.__ZAVO_CALLS__.filter((c) => c.cmd === "library_thumbnail").length >= n + 2, before);
    const next = (await thumbnailAsks(page)).slice(before);
    const nowInView = await cardsInView(page);
    for (const n of next) assert.ok(nowInView.includes(n), `thumbnail of ${n} asked while ${nowInView[0]}…${nowInView.at(-1)} are in view`);
    const all = await thumbnailAsks(page);
    assert.equal(new Set(all).size, all.length, "no thumbnail asked twice");
    await page.screenshot({ path: join(results, "library-50000.png") });

    // the search narrows all of them
    await page.getByPlaceholder("Search titles").fill("Round 49999");
    await page.waitForFunction(() => document.querySelectorAll(".item-card").length === 1);
    assert.equal(await page.locator(".item-open").first().getAttribute("title"), "Round 49999");
    await assertAccessible(page, "the Library view of 50,000 items, searched");
    await page.getByPlaceholder("Search titles").fill("");
    await page.waitForFunction(() => document.querySelectorAll(".item-card").length > 1);
    await assertAccessible(page, "the Library view of 50,000 items");
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
  } finally {
    await context.close();
  }
});

test("the busy skeleton, the empty library and no match", async () => {
  let opened = await openLibrary({ library_list: { __pending: true } });
  try {
    assert.equal(await opened.page.locator(".item-card.is-skeleton").count(), 8);
    await opened.page.getByText("Loading…").waitFor();
    await opened.page.locator(".library-view").screenshot({ path: join(results, "library-skeleton.png") });
    await assertAccessible(opened.page, "the Library view, loading");
  } finally {
    await opened.context.close();
  }
  opened = await openLibrary({ library_list: [] });
  try {
    await opened.page.getByText("No clips yet").waitFor();
    assert.equal(await opened.page.locator(".empty-state kbd").textContent(), "Alt+F10");
    await opened.page.locator(".library-view").screenshot({ path: join(results, "library-empty.png") });
    await assertAccessible(opened.page, "the Library view, empty");
    await assertAccessible(opened.page, "the Library view's headings, empty", { rules: ["heading-order"] });
  } finally {
    await opened.context.close();
  }
  opened = await openLibrary();
  try {
    await opened.page.getByPlaceholder("Search titles").fill("no such round");
    await opened.page.getByText("Nothing matches").waitFor();
    await opened.page.locator(".library-view").screenshot({ path: join(results, "library-no-match.png") });
    await assertAccessible(opened.page, "the Library view, nothing matches");
    await assertAccessible(opened.page, "the Library view's headings, nothing matches", { rules: ["heading-order"] });
    assert.deepEqual(opened.errors, []);
  } finally {
    await opened.context.close();
  }
});

test("the detail pane's preview plays the range [4, 9] of a real video and pauses at 9", async () => {
  const { page, context, errors } = await openLibrary();
  try {
    await page.locator(".item-open").first().click();
    const video = page.locator(".player video");
    await page.waitForFunction(() => document.querySelector(".player video")?.readyState >= 1);
    await page.getByRole("button", { name: /Trim/ }).click();
    await page.locator(".trim-panel").waitFor();
    const seekTo = (t) =>
      video.evaluate((v, at) => new Promise((done) => {
        v.addEventListener("seeked", () => done(), { once: true });
        v.currentTime = at;
      }), t);
    await seekTo(4);
    await page.locator(".detail-header").click({ position: { x: 2, y: 2 } });
    await page.keyboard.press("i");
    await seekTo(9);
    await page.keyboard.press("o");
    await page.getByRole("button", { name: /Preview/ }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector(".player video");
      return v && !v.paused && v.currentTime > 4.05;
    });
    await page.waitForFunction(() => document.querySelector(".player video").paused, null, { timeout: 15_000 });
    const at = await video.evaluate((v) => v.currentTime);
    assert.ok(at >= 9 && at < 9.6, `paused at ${at}`);
    await seekTo(4);
    await page.locator(".detail").screenshot({ path: join(results, "library-detail-trim.png") });
    await assertAccessible(page, "the Library's detail pane with the trim panel");
    await assertAccessible(page, "the Library's detail pane's headings", { rules: ["heading-order"] });
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_VIOLATIONS__), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the trash dialog, the drop overlay and a file that cannot be played", async () => {
  const { page, context, errors } = await openLibrary({ library_list: [item(1, { path: "/clips/broken.webm", title: "Broken" }), ...seven.slice(1)] });
  try {
    await page.locator(".item-open").first().click();
    await page.locator(".player-error").waitFor();
    assert.equal(await page.getByRole("button", { name: /Trim/ }).isDisabled(), true);
    await page.locator(".library-view").screenshot({ path: join(results, "library-error-panel.png") });
    await assertAccessible(page, "the Library's detail pane of a file that cannot be played");

    await page.locator(".item-open").nth(1).focus();
    await page.keyboard.press("Delete");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Round 2 will be moved to the system trash \(13 MB\)\. You can restore it from there\./);
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /Move to trash/);
    await page.screenshot({ path: join(results, "library-trash.png") });
    await assertAccessible(page, "the Move to trash? dialog");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await page.evaluate(() => window.__ZAVO_CALLS__.filter((c) => c.cmd === "library_delete").map((c) => c.args)), [{ id: item(2).id }]);

    await page.evaluate(() => window.__ZAVO_EMIT__("shell://drag-drop", { type: "enter", paths: ["/v/a.mp4"], position: { x: 300, y: 300 } }));
    await page.locator(".drop-overlay").waitFor();
    assert.equal(await page.locator(".drop-overlay").evaluate((el) => getComputedStyle(el).pointerEvents), "none");
    await page.screenshot({ path: join(results, "library-drop.png") });
    await assertAccessible(page, "the Library view with the drop overlay");
    await page.evaluate(() => window.__ZAVO_EMIT__("shell://drag-drop", { type: "leave", position: { x: 0, y: 0 } }));
    await page.locator(".drop-overlay").waitFor({ state: "detached" });
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|MEDIA_ERR|broken\.webm/i.test(e)), []);
  } finally {
    await context.close();
  }
});

test("the Capture view's last-saved card shows the newest clip, and quick auto-start its choices", async () => {
  const auto = { ...settings.autoCapture, enabled: true, chosenApps: true, apps: ["game.exe"] };
  const newest = [item(5, { createdAt: "2026-12-20T05:40:00Z" }), ...seven];
  const { page, context, errors } = await openMockedPage(browser, served, {
    ...base,
    get_settings: { ...settings, autoCapture: auto },
    library_list: newest,
    auto_capture_support: { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true },
  }, TOKEN, { width: 1280, height: 1400 });
  try {
    const title = page.getByRole("textbox", { name: "Title — click to rename" });
    await title.waitFor();
    assert.equal(await title.inputValue(), "Round 1", "the import dated later is not shown");
    await page.locator(".last-saved-thumb img").evaluate((img) => img.decode());
    await page.locator(".last-saved-panel").screenshot({ path: join(results, "capture-last-saved.png") });
    await page.locator(".quick-auto").screenshot({ path: join(results, "capture-quick-auto.png") });
    await assertAccessible(page, "the Capture view with the last-saved card and quick auto-start");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
