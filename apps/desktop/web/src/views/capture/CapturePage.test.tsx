import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { AppSettings, Display, EngineStatus, HotkeysNotInForce, Settings } from "../../bridge/types";
import { mockHost, sampleAppSettings, sampleItem, sampleSettings, sampleStatus, sampleTools } from "../../test/fixtures";
import { installMatchMedia } from "../../test/media";
import { ContextMenu } from "../../ui/ContextMenu";
import { Toasts } from "../../ui/controls";
import { CapturePage } from "./CapturePage";
import { forgetReviewRequests } from "./model";

const left: Display = { id: "x11:DP-1", name: "Left", width: 1920, height: 1080, x: 0, y: 0, primary: true };
const right: Display = { id: "x11:HDMI-1", name: "Right", width: 1920, height: 1080, x: 1920, y: 0, primary: false };

interface Setup {
  settings?: Settings;
  appSettings?: AppSettings;
  status?: EngineStatus;
  displays?: Display[];
  reviewRequest?: number;
  wayland?: boolean;
  screenCast?: boolean;
  /** What the desktop remembers to share; each `auto_capture_support` answer reads it afresh. */
  remembered?: () => string[];
  notInForce?: HotkeysNotInForce;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

function page(reviewRequest = 0) {
  return (
    <AppProvider>
      <CapturePage onOpenLibrary={() => {}} onOpenSettings={() => {}} reviewRequest={reviewRequest} />
      <Toasts />
      <ContextMenu />
    </AppProvider>
  );
}

async function setup({ settings, appSettings, status, displays = [left], reviewRequest = 0, wayland = false, screenCast = false, remembered, notInForce = {} }: Setup = {}) {
  const host = mockHost({ settings, appSettings, status });
  host
    .reply("list_displays", displays)
    .reply("list_audio_devices", { inputs: ["Mic"], outputs: [] })
    .reply("buffer_kept", null)
    .reply("buffer_room", { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8 * 2 ** 30, autoMemoryBytes: 536870912 })
    .reply("auto_capture_support", () => ({
      steamGames: true,
      chosenApps: true,
      fullscreenGames: true,
      steamInstalled: true,
      waylandSession: wayland,
      screenCast,
      globalShortcuts: false,
      ...(remembered ? { rememberedScreens: remembered() } : {}),
    }))
    .reply("check_hotkey", { ok: true, reason: null })
    .reply("hotkeys_not_in_force", notInForce);
  const view = render(page(reviewRequest));
  await waitFor(() => expect(chip("Buffer length", "2 min").disabled).toBe(false));
  await waitFor(() => expect(host.callsOf("list_displays")).toHaveLength(1));
  await waitFor(() => expect(screen.queryByText(/Finding displays/)).toBeNull());
  return { host, view };
}

// Buttons are found by their label or text: role queries over the whole view are slow in jsdom.
function nameOf(el: Element): string {
  return el.getAttribute("aria-label") ?? (el.textContent ?? "").trim();
}
function findButton(root: ParentNode, name: string | RegExp): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].filter((b) => (typeof name === "string" ? nameOf(b) === name : name.test(nameOf(b))));
  if (found.length !== 1) throw new Error(`${found.length} buttons named ${String(name)}`);
  return found[0];
}
const button = (name: string | RegExp) => findButton(document, name);
const chip = (group: string, name: string) => findButton(document.querySelector(`[role="group"][aria-label="${group}"]`)!, name);
const toastTexts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const updates = (host: MockIpc) => host.callsOf("update_settings").map((a) => a.settings as Settings);
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;

beforeEach(() => {
  installMatchMedia(1180);
  forgetReviewRequests();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("loading", () => {
  it("before the settings arrive B is 60 and C 30, buffer chips are disabled and nothing is written", async () => {
    const host = mockHost();
    host.reply("get_settings", () => new Promise(() => {})).reply("list_displays", [left]).reply("list_audio_devices", { inputs: [], outputs: [] }).reply("buffer_kept", null);
    render(page());
    await waitFor(() => expect(host.callsOf("list_displays")).toHaveLength(1));
    expect(button("Save last 30 s")).toBeTruthy();
    expect(document.querySelector(".cp-time")!.textContent).toBe("0:00 / 1:00");
    for (const b of within(screen.getByRole("group", { name: "Buffer length" })).getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(chip("Clip length", "15 s"));
    expect(button("Save last 15 s")).toBeTruthy();
    expect(select("Frame rate").disabled).toBe(true);
    expect(select("Frame rate").value).toBe("60");
    expect(host.callsOf("update_settings")).toEqual([]);
  });

  it("a failing display list leaves an empty list after the error toast; failing devices count as none", async () => {
    const host = mockHost();
    host.reject("list_displays", { code: "invalid", message: "No X display." }).reject("list_audio_devices", "gone").reply("buffer_kept", null);
    render(page());
    await waitFor(() => expect(toastTexts()).toContain("No X display."));
    await waitFor(() => expect(screen.getByText(/No displays found\./)).toBeTruthy());
    fireEvent.click(button("Look again"));
    expect(host.callsOf("list_displays")).toHaveLength(2);
  });
});

describe("start and stop capture", () => {
  it("start stores the returned status; every deck button waits while it runs", async () => {
    const { host } = await setup();
    const started = deferred<EngineStatus>();
    host.reply("start_capture", () => started.promise);
    expect(button("Save last 30 s").disabled).toBe(true);
    expect(button("Save last 30 s").title).toBe("Start capture first");
    fireEvent.click(button("Start capture"));
    await waitFor(() => expect(button("Start capture").disabled).toBe(true));
    expect(button("Record").disabled).toBe(true);
    expect(button("Start capture").getAttribute("aria-busy")).toBe("true");
    expect(button("Start capture").querySelector(".spinner")).toBeTruthy();
    await act(async () => started.resolve(sampleStatus({ capturing: true, bufferedSeconds: 0, displays: [left.id], audioTracks: ["Desktop", "Mic"] })));
    expect(button("Stop capture").getAttribute("aria-pressed")).toBe("true");
    expect(button("Stop capture").disabled).toBe(false);
    expect(button("Save last 30 s").disabled).toBe(false);
    expect(document.querySelector(".capture-page")!.className).toContain("is-buffering");
    expect(screen.getByText("Replay buffer on")).toBeTruthy();
    expect(screen.getByText("Desktop + Mic")).toBeTruthy();
    expect(host.callsOf("start_capture")).toEqual([{}]);
  });

  it("while the start waits for the desktop the view says capture is starting and its button stops it", async () => {
    const { host } = await setup({ wayland: true, screenCast: true });
    const started = deferred<EngineStatus>();
    host.reply("start_capture", () => started.promise);
    host.reply("stop_capture", () => {
      started.resolve(sampleStatus());
      return sampleStatus();
    });
    fireEvent.click(button("Start capture"));
    await waitFor(() => expect(button("Start capture").disabled).toBe(true));
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus({ starting: true }) }));
    expect(screen.getByText("Capture starting")).toBeTruthy();
    expect(document.querySelector(".capture-page")!.className).toContain("is-starting");
    expect(button("Stop capture").disabled).toBe(false);
    expect(button("Stop capture").getAttribute("aria-pressed")).toBe("true");
    expect(button("Stop capture").querySelector(".spinner")).toBeTruthy();
    expect(button("Record").disabled).toBe(true);
    fireEvent.click(button("Stop capture"));
    await waitFor(() => expect(host.callsOf("stop_capture")).toHaveLength(1));
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus() }));
    await waitFor(() => expect(button("Start capture").disabled).toBe(false));
    expect(screen.getByText("Capture off")).toBeTruthy();
    expect(host.callsOf("start_capture")).toHaveLength(1);
    expect(toastTexts()).toEqual([]);
  });

  it("a failing start is an error toast and the view stays as it was", async () => {
    const { host } = await setup();
    host.reject("start_capture", { code: "ffmpegMissing", message: "FFmpeg was not found. Install it or choose it in Settings." });
    fireEvent.click(button("Start capture"));
    await waitFor(() => expect(toastTexts()).toEqual(["FFmpeg was not found. Install it or choose it in Settings."]));
    expect(button("Start capture").disabled).toBe(false);
    expect(screen.getByText("Capture off")).toBeTruthy();
  });

  it("stop sends stop_capture; its failure is a toast too", async () => {
    const { host } = await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 40 }) });
    await waitFor(() => expect(button("Stop capture")).toBeTruthy());
    host.reject("stop_capture", { code: "notCapturing", message: "Capture is not running." });
    fireEvent.click(button("Stop capture"));
    await waitFor(() => expect(toastTexts()).toEqual(["Capture is not running."]));
    host.reply("stop_capture", sampleStatus());
    await waitFor(() => expect(button("Stop capture").disabled).toBe(false));
    fireEvent.click(button("Stop capture"));
    await waitFor(() => expect(button("Start capture")).toBeTruthy());
    expect(host.callsOf("stop_capture")).toHaveLength(2);
    expect(host.callsOf("start_capture")).toHaveLength(0);
  });

  it("settings are locked while capturing", async () => {
    await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 40 }) });
    await waitFor(() => expect(button("Stop capture")).toBeTruthy());
    for (const label of ["Resolution", "Frame rate", "Quality", "Encoder", "Buffer kept"]) expect(select(label).disabled).toBe(true);
    for (const radio of within(screen.getByRole("radiogroup", { name: "What to record" })).getAllByRole("radio")) expect((radio as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTitle("Stop capture to change what is recorded")).toBeTruthy();
    expect(screen.getByText("locked while capturing")).toBeTruthy();
    expect(chip("Clip length", "1 min").disabled).toBe(false);
  });
});

describe("saving", () => {
  const live = sampleStatus({ capturing: true, bufferedSeconds: 90, displays: [left.id] });

  it("saves the clip length of the view with all displays; a failure is a toast", async () => {
    const { host } = await setup({ status: live });
    await waitFor(() => expect(button("Save last 30 s").disabled).toBe(false));
    host.reply("save_clip", sampleItem());
    fireEvent.click(button("Save last 30 s"));
    await waitFor(() => expect(host.callsOf("save_clip")).toEqual([{ seconds: 30, displays: null }]));
    host.reject("save_clip", { code: "invalid", message: "Nothing to save to." });
    fireEvent.click(chip("Clip length", "1 min"));
    await waitFor(() => expect(button("Save last 1 min").disabled).toBe(false));
    fireEvent.click(button("Save last 1 min"));
    await waitFor(() => expect(toastTexts()).toContain("Nothing to save to."));
    expect(host.callsOf("save_clip")[1]).toEqual({ seconds: 60, displays: null });
  });

  it("with two screens the menu offers one video, a video each and each screen; a video each saves one after the other", async () => {
    const both = sampleStatus({ capturing: true, bufferedSeconds: 90, displays: [left.id, right.id], canChooseDisplays: true });
    const { host } = await setup({ status: both, displays: [left, right] });
    await waitFor(() => expect(button("Save last 30 s").getAttribute("aria-haspopup")).toBe("menu"));
    fireEvent.click(button("Save last 30 s"));
    const menu = screen.getByRole("menu");
    expect(menu.querySelector(".menu-label")!.textContent).toBe("Save the last 30 s of");
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent)).toEqual([
      "Both screens in one video",
      "Both screens, a video each",
      "Only Left",
      "Only Right",
    ]);
    const first = deferred<unknown>();
    host.reply("save_clip", ({ displays }) => ((displays as string[])[0] === left.id ? first.promise : sampleItem()));
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Both screens, a video each" }));
    await waitFor(() => expect(host.callsOf("save_clip")).toEqual([{ seconds: 30, displays: [left.id] }]));
    await act(async () => first.resolve(sampleItem()));
    await waitFor(() => expect(host.callsOf("save_clip")).toEqual([
      { seconds: 30, displays: [left.id] },
      { seconds: 30, displays: [right.id] },
    ]));

    await waitFor(() => expect(button("Save last 30 s").disabled).toBe(false));
    fireEvent.click(button("Save last 30 s"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Only Right" }));
    await waitFor(() => expect(host.callsOf("save_clip")[2]).toEqual({ seconds: 30, displays: [right.id] }));
    await waitFor(() => expect(button("Save last 30 s").disabled).toBe(false));
    fireEvent.click(button("Save last 30 s"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Both screens in one video" }));
    await waitFor(() => expect(host.callsOf("save_clip")[3]).toEqual({ seconds: 30, displays: null }));
  });

  it("three screens are named All 3 screens", async () => {
    const third: Display = { ...right, id: "x11:DP-2", name: "Third", x: 3840 };
    const s = sampleStatus({ capturing: true, bufferedSeconds: 90, displays: [left.id, right.id, third.id], canChooseDisplays: true });
    await setup({ status: s, displays: [left, right, third] });
    await waitFor(() => expect(button("Save last 30 s").getAttribute("aria-haspopup")).toBe("menu"));
    fireEvent.click(button("Save last 30 s"));
    expect(screen.getByRole("menuitem", { name: "All 3 screens, a video each" })).toBeTruthy();
    expect(button("Record").title).toBe("Records the 3 selected screens");
  });
});

describe("recording", () => {
  it("record starts a recording, stores its status, then asks the status", async () => {
    const { host } = await setup();
    host.reply("start_recording", sampleStatus({ capturing: true, recording: true }));
    host.reply("get_status", sampleStatus({ capturing: true, recording: true, recordingSeconds: 3 }));
    fireEvent.click(button("Record"));
    await waitFor(() => expect(button("Stop recording").className).toContain("btn-danger"));
    await waitFor(() => expect(document.querySelector(".cp-time")!.textContent).toBe("0:03"));
    expect(host.calls.map((c) => c.cmd).filter((c) => c === "start_recording" || c === "get_status").slice(-2)).toEqual(["start_recording", "get_status"]);
    expect(document.querySelector(".cp-phase")!.textContent).toBe("Recording");
  });

  it("stop ends it and asks the status; a failure is a toast and asks nothing more", async () => {
    const { host } = await setup({ status: sampleStatus({ capturing: true, recording: true, recordingSeconds: 12, bufferedSeconds: 60 }) });
    await waitFor(() => expect(button("Stop recording")).toBeTruthy());
    const statusCalls = host.callsOf("get_status").length;
    host.reject("stop_recording", { code: "invalid", message: "Nothing was saved." });
    fireEvent.click(button("Stop recording"));
    await waitFor(() => expect(toastTexts()).toEqual(["Nothing was saved."]));
    expect(host.callsOf("get_status")).toHaveLength(statusCalls);
    host.reply("stop_recording", sampleItem({ kind: "recording" }));
    host.reply("get_status", sampleStatus({ capturing: true, bufferedSeconds: 60 }));
    await waitFor(() => expect(button("Stop recording").disabled).toBe(false));
    fireEvent.click(button("Stop recording"));
    await waitFor(() => expect(button("Record").className).toContain("btn-record"));
    expect(host.callsOf("stop_recording")).toHaveLength(2);
    expect(host.callsOf("start_recording")).toHaveLength(0);
  });

  it("a failing start is a toast", async () => {
    const { host } = await setup();
    host.reject("start_recording", { code: "invalid", message: "A recording is already in progress." });
    fireEvent.click(button("Record"));
    await waitFor(() => expect(toastTexts()).toEqual(["A recording is already in progress."]));
    expect(button("Record").disabled).toBe(false);
  });
});

describe("lengths", () => {
  it("a clip longer than the buffer is shown and saved as the buffer", async () => {
    const { host } = await setup({ settings: sampleSettings({ bufferSeconds: 120, clipSeconds: 200 }), status: sampleStatus({ capturing: true, bufferedSeconds: 130 }) });
    await waitFor(() => expect(button("Save last 2 min").disabled).toBe(false));
    host.reply("save_clip", sampleItem());
    fireEvent.click(button("Save last 2 min"));
    await waitFor(() => expect(host.callsOf("save_clip")).toEqual([{ seconds: 120, displays: null }]));
  });

  it("a clip chip sets the length at once and writes it; chips longer than the buffer are disabled", async () => {
    const { host } = await setup({ settings: sampleSettings({ bufferSeconds: 60, clipSeconds: 30 }) });
    expect(chip("Clip length", "2 min").disabled).toBe(true);
    expect(chip("Clip length", "30 s").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(chip("Clip length", "1 min"));
    expect(button("Save last 1 min")).toBeTruthy();
    await waitFor(() => expect(updates(host).map((s) => s.clipSeconds)).toEqual([60]));
  });

  it("the clip field is clamped to 1..B", async () => {
    const { host } = await setup({ settings: sampleSettings({ bufferSeconds: 120, clipSeconds: 30 }) });
    const field = document.getElementById("capture-clip-seconds") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "500" } });
    fireEvent.blur(field);
    await waitFor(() => expect(updates(host).map((s) => s.clipSeconds)).toEqual([120]));
  });

  it("lowering the buffer below the clip lowers the clip in the same write", async () => {
    const { host } = await setup({ settings: sampleSettings({ bufferSeconds: 120, clipSeconds: 60 }) });
    fireEvent.click(chip("Buffer length", "30 s"));
    await waitFor(() => expect(updates(host)).toHaveLength(1));
    expect([updates(host)[0].bufferSeconds, updates(host)[0].clipSeconds]).toEqual([30, 30]);
    // the stored record comes back before the view shows it
    await waitFor(() => expect(button("Save last 30 s")).toBeTruthy());
    await waitFor(() => expect(chip("Buffer length", "30 s").getAttribute("aria-pressed")).toBe("true"));
    fireEvent.click(chip("Buffer length", "30 s"));
    expect(updates(host)).toHaveLength(1);
  });

  it("the buffer field writes the total; a failed write is a toast", async () => {
    const { host } = await setup({ settings: sampleSettings({ bufferSeconds: 120, clipSeconds: 30 }) });
    host.reject("update_settings", { code: "invalid", message: "The buffer must be at least 15 seconds." });
    const minutes = document.getElementById("capture-buffer-seconds-m") as HTMLInputElement;
    fireEvent.change(minutes, { target: { value: "5" } });
    fireEvent.blur(minutes);
    await waitFor(() => expect(toastTexts()).toEqual(["The buffer must be at least 15 seconds."]));
    expect(updates(host).map((s) => s.bufferSeconds)).toEqual([300]);
  });

  it("the timeline shows the fill and a clip window that is short while the buffer fills", async () => {
    await setup({ settings: sampleSettings({ bufferSeconds: 120, clipSeconds: 60 }), status: sampleStatus({ capturing: true, bufferedSeconds: 20.7 }) });
    await waitFor(() => expect(screen.getByRole("progressbar", { name: "Replay buffer fill" }).getAttribute("aria-valuetext")).toBe("20 of 120 seconds buffered"));
    const clip = document.querySelector<HTMLElement>(".cp-clip")!;
    expect(clip.className).toBe("cp-clip is-short");
    expect(clip.style.width).toBe("50%");
    expect(clip.textContent).toBe("clip 1 min");
    expect(screen.getByText("Only 20 s buffered so far")).toBeTruthy();
    expect(document.querySelector(".cp-scale")!.textContent).toContain("−2:00");
    expect(document.querySelector(".cp-time")!.textContent).toBe("0:20 / 2:00");
  });
});

describe("settings of the view", () => {
  it("several screens saved as separate videos are rewritten to combined while idle", async () => {
    const { host } = await setup({ settings: sampleSettings({ multiDisplayOutput: "separate" }) });
    await waitFor(() => expect(updates(host).map((s) => s.multiDisplayOutput)).toEqual(["combined"]));
  });

  it("switching to area starts from the default area of the default display", async () => {
    const { host } = await setup({ displays: [left, right] });
    fireEvent.click(screen.getByRole("radio", { name: "Area" }));
    await waitFor(() => expect(updates(host)).toHaveLength(1));
    expect(updates(host)[0].captureSource).toBe("area");
    expect(updates(host)[0].captureArea).toEqual({ desktop: true, displayId: "", x: 480, y: 270, width: 960, height: 540 });
  });

  it("ticking a second screen keeps the display order and saves combined", async () => {
    const { host } = await setup({ settings: sampleSettings({ displayId: right.id, displayIds: [right.id] }), displays: [left, right] });
    fireEvent.click(screen.getByRole("checkbox", { name: "Capture Left" }));
    await waitFor(() => expect(updates(host)).toHaveLength(1));
    expect(updates(host)[0]).toMatchObject({ displayId: left.id, displayIds: [left.id, right.id], multiDisplayOutput: "combined" });
  });

  it("the video selects write their field; Native writes no cap", async () => {
    const { host } = await setup();
    expect([...select("Resolution").options].map((o) => o.text)).toEqual(["Native (1080p)", "Up to 1080p", "Up to 720p", "Up to 480p"]);
    fireEvent.change(select("Resolution"), { target: { value: "native" } });
    await waitFor(() => expect(updates(host).map((s) => s.maxHeight)).toEqual([null]));
    expect([...select("Encoder").options].map((o) => o.text)).toEqual(["Auto", "libx264"]);
    expect([...select("Buffer kept").options].map((o) => o.text)).toEqual(["Auto (in memory)", "In memory", "On disk"]);
    expect([...select("Frame rate").options].map((o) => o.value)).toEqual(["24", "30", "48", "60", "90", "120"]);
  });

  it("the encoder select offers only the H.264 encoders the engine takes, in its order", async () => {
    const host = mockHost({
      tools: { ...sampleTools, encoders: ["libx264", "libx264rgb", "h264_nvenc", "h264_omx", "h264_qsv", "h264_v4l2m2m", "h264_vaapi", "libopenh264", "mjpeg"] },
    });
    host.reply("list_displays", [left]).reply("list_audio_devices", { inputs: [], outputs: [] }).reply("buffer_kept", null);
    render(page());
    await waitFor(() => expect(select("Encoder").options.length).toBe(5));
    expect([...select("Encoder").options].map((o) => o.value)).toEqual(["auto", "h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"]);
  });

  it("with a window captured only the window notice shows and Record names no screens", async () => {
    await setup({ status: sampleStatus({ capturing: true, captureTarget: "Half-Life", displays: [left.id], bufferedSeconds: 4 }) });
    await waitFor(() => expect(screen.getByText("Half-Life", { selector: "b" })).toBeTruthy());
    expect(document.querySelector(".cp-window")!.textContent).toBe("Capturing the Half-Life window, not the screens");
    expect(document.querySelector(".screen-list")).toBeNull();
    expect(button("Record").title).toBe("");
  });
});

describe("on a Wayland desktop", () => {
  const note = () => document.querySelector(".cp-wayland")?.textContent ?? null;
  const text =
    'This is a Wayland desktop: Zavo cannot capture its screens or areas, so their clips would be black. Choose "Window" to capture a program\'s window.';

  it("the screen and area pickers show the note", async () => {
    for (const source of ["screens", "area"] as const) {
      const { view } = await setup({ settings: sampleSettings({ captureSource: source }), displays: [left, right], wayland: true });
      await waitFor(() => expect(note()).toBe(text));
      view.unmount();
    }
  });

  it("where the desktop shares screens, the note gives way to the line of its dialog", async () => {
    for (const source of ["screens", "area"] as const) {
      const { view } = await setup({ settings: sampleSettings({ captureSource: source }), displays: [left, right], wayland: true, screenCast: true });
      await waitFor(() =>
        expect(note()).toBe("Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice."),
      );
      view.unmount();
    }
  });

  const asks = "Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice.";
  const remembers = "Your desktop remembers which screen Zavo may record, so it does not ask again. Its own settings can take that choice back.";
  const warningTexts = () => [...document.querySelectorAll(".cp-warning-text")].map((w) => w.textContent);
  const capturingStatus = (over: Partial<EngineStatus> = {}) => ({ type: "status", ...sampleStatus({ capturing: true, displayId: left.id, displays: [left.id], bufferedSeconds: 1 }), ...over });

  it("once capture runs the dialog's warning is gone and the note says the choice is remembered", async () => {
    let kept: string[] = [];
    const { host } = await setup({ displays: [left, right], wayland: true, screenCast: true, remembered: () => kept });
    await waitFor(() => expect(note()).toBe(asks));
    const asked = host.callsOf("auto_capture_support").length;

    // The start shows the desktop's dialog; another warning comes with it.
    act(() => host.emit("clips://event", { type: "warning", message: asks }));
    act(() => host.emit("clips://event", { type: "warning", message: "The desktop did not share Right, so capture leaves it out." }));
    await waitFor(() => expect(warningTexts()).toEqual([asks, "The desktop did not share Right, so capture leaves it out."]));
    // Shared and remembered: capture runs.
    kept = [left.id];
    act(() => host.emit("clips://event", capturingStatus()));
    await waitFor(() => expect(warningTexts()).toEqual(["The desktop did not share Right, so capture leaves it out."]));
    await waitFor(() => expect(host.callsOf("auto_capture_support").length).toBe(asked + 1));
    await waitFor(() => expect(note()).toBe(remembers));

    // Stopped, the choice stays remembered.
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus() }));
    await waitFor(() => expect(host.callsOf("auto_capture_support").length).toBe(asked + 2));
    expect(note()).toBe(remembers);
  });

  it("the note says the choice is remembered only when it covers every screen the capture needs", async () => {
    const both = sampleSettings({ captureSource: "screens", displayId: left.id, displayIds: [left.id, right.id] });
    const across = { desktop: true, displayId: "", x: 1800, y: 100, width: 400, height: 300 };
    const onLeft = { desktop: true, displayId: "", x: 100, y: 100, width: 400, height: 300 };
    const cases: { settings: Settings; remembered: string[]; expected: string }[] = [
      { settings: sampleSettings({ captureSource: "screens", displayId: left.id }), remembered: [left.id], expected: remembers },
      { settings: sampleSettings({ captureSource: "screens", displayId: right.id }), remembered: [left.id], expected: asks },
      { settings: both, remembered: [left.id], expected: asks },
      { settings: both, remembered: [right.id, left.id], expected: remembers },
      { settings: sampleSettings({ captureSource: "screens", displayId: left.id }), remembered: [], expected: asks },
      { settings: sampleSettings({ captureSource: "area", captureArea: onLeft }), remembered: [left.id], expected: remembers },
      { settings: sampleSettings({ captureSource: "area", captureArea: across }), remembered: [left.id], expected: asks },
      { settings: sampleSettings({ captureSource: "area", captureArea: across }), remembered: [left.id, right.id], expected: remembers },
    ];
    for (const c of cases) {
      const { view } = await setup({ settings: c.settings, displays: [left, right], wayland: true, screenCast: true, remembered: () => c.remembered });
      await waitFor(() => expect(note()).toBe(c.expected));
      view.unmount();
    }
  });

  it("choosing Window hides it and choosing Area shows it again", async () => {
    await setup({ wayland: true });
    await waitFor(() => expect(note()).toBe(text));
    fireEvent.click(screen.getByRole("radio", { name: "Window" }));
    await waitFor(() => expect(screen.getByRole("radio", { name: "Window" }).getAttribute("aria-checked")).toBe("true"));
    expect(note()).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Area" }));
    await waitFor(() => expect(note()).toBe(text));
  });

  it("elsewhere neither picker shows it", async () => {
    for (const source of ["screens", "area"] as const) {
      const { host, view } = await setup({ settings: sampleSettings({ captureSource: source }), displays: [left, right] });
      await waitFor(() => expect(host.callsOf("auto_capture_support").length).toBeGreaterThan(0));
      await waitFor(() => expect(document.querySelector(".screen-list, .area-picker")).not.toBeNull());
      await act(async () => {});
      expect(note()).toBeNull();
      view.unmount();
    }
  });
});

describe("hotkeys of the deck", () => {
  it("a new combination is stored and confirmed; clearing says so; a refused store is a toast", async () => {
    const { host } = await setup();
    const badge = screen.getByRole("button", { name: /^Save clip hotkey: Alt\+F10\./ });
    fireEvent.click(badge);
    fireEvent.keyDown(badge, { key: "F8", code: "F8", ctrlKey: true });
    await waitFor(() => expect(toastTexts()).toEqual(["Hotkey set to Ctrl+F8"]));
    expect(host.callsOf("check_hotkey")).toEqual([{ accelerator: "Ctrl+F8", action: "saveClip" }]);
    expect((host.callsOf("update_app_settings").at(-1)!.settings as AppSettings).hotkeys.saveClip).toBe("Ctrl+F8");

    const recording = screen.getByRole("button", { name: /^Recording hotkey: Alt\+F9\./ });
    fireEvent.click(recording);
    fireEvent.keyDown(recording, { key: "Backspace", code: "Backspace" });
    await waitFor(() => expect(toastTexts()).toContain("Hotkey cleared"));

    host.reject("update_app_settings", { code: "invalid", message: "Cannot use Ctrl+F7 for Start / stop capture: it is already in use by another application." });
    const capture = screen.getByRole("button", { name: /^Capture hotkey: not set\./ });
    fireEvent.click(capture);
    fireEvent.keyDown(capture, { key: "F7", code: "F7", ctrlKey: true });
    await waitFor(() => expect(toastTexts()).toContain("Cannot use Ctrl+F7 for Start / stop capture: it is already in use by another application."));
  });

  it("a combination set but not in force is marked with its reason, as the native side tells", async () => {
    const refused = "Cannot use Alt+F10 for Save clip: the system refused to register it (no key of this keyboard gives Alt+F10).";
    const { host } = await setup({ notInForce: { saveClip: { accelerator: "Alt+F10", reason: refused } } });
    const save = () => button(/^Save clip hotkey/);
    const recording = () => button(/^Recording hotkey/);
    await waitFor(() => expect(save().classList.contains("is-off")).toBe(true));
    expect(save().getAttribute("aria-label")).toBe(`Save clip hotkey: Alt+F10. Not in force: ${refused} Activate to change.`);
    expect(save().title).toBe(`Not in force: ${refused}`);
    expect(recording().classList.contains("is-off")).toBe(false);

    act(() => host.emit("clips://hotkeys", { toggleRecording: { accelerator: "alt+f9", reason: "Cannot use Alt+F9: why." } }));
    await waitFor(() => expect(recording().classList.contains("is-off")).toBe(true));
    expect(save().classList.contains("is-off")).toBe(false);
    expect(save().title).toBe("Save clip hotkey: click to change");
    // A reason that names another combination than the one shown is not this one's.
    act(() => host.emit("clips://hotkeys", { toggleRecording: { accelerator: "Alt+F8", reason: "Cannot use Alt+F8: why." } }));
    await waitFor(() => expect(recording().classList.contains("is-off")).toBe(false));
  });

  it("a combination another action holds is refused in the badge", async () => {
    await setup({ appSettings: sampleAppSettings({ hotkeys: { saveClip: "Shift+Ctrl+F9", toggleRecording: "", toggleCapture: "", reviewBuffer: "" } }) });
    const capture = screen.getByRole("button", { name: /^Capture hotkey/ });
    fireEvent.click(capture);
    fireEvent.keyDown(capture, { key: "F9", code: "F9", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe('Ctrl+Shift+F9: already used for "Save clip".'));
  });
});

describe("Vuvido requests", () => {
  it("idle with nothing kept: a toast and no Vuvido", async () => {
    const { view } = await setup();
    view.rerender(page(1));
    await waitFor(() => expect(toastTexts()).toEqual(["Start capture to scroll back through the buffer."]));
    expect(button("Vuvido").disabled).toBe(true);
    expect(button("Vuvido").title).toBe("Start capture first");
  });

  it("with 1.5 s buffered the buffer is still filling", async () => {
    const { view } = await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 1.5 }) });
    await waitFor(() => expect(button("Stop capture")).toBeTruthy());
    view.rerender(page(1));
    await waitFor(() => expect(toastTexts()).toEqual(["The buffer is still filling — try again in a moment."]));
  });

  it("with enough buffered Vuvido opens, once per request", async () => {
    const { host, view } = await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 10 }) });
    await waitFor(() => expect(button("Vuvido").disabled).toBe(false));
    view.rerender(page(1));
    await waitFor(() => expect(button("Close Vuvido").getAttribute("aria-pressed")).toBe("true"));
    expect(document.querySelector(".cp-stage")!.className).toBe("cp-stage is-vuvido");
    expect(document.querySelector(".cp-stage")!.getAttribute("aria-label")).toBe("Vuvido");
    expect(screen.queryByRole("progressbar", { name: "Replay buffer fill" })).toBeNull();
    fireEvent.click(button("Close Vuvido"));
    view.rerender(page(1));
    await waitFor(() => expect(host.callsOf("buffer_kept").length).toBeGreaterThan(0));
    expect(screen.queryByRole("button", { name: "Close Vuvido" })).toBeNull();
  });

  it("a kept buffer opens Vuvido while idle", async () => {
    const host = mockHost();
    host.reply("list_displays", [left]).reply("list_audio_devices", { inputs: [], outputs: [] });
    host.reply("buffer_kept", { id: "01J00000000000000000000SNP", path: "/r/a.mp4", durationSeconds: 40, createdAt: "", filmstrip: [], displays: [], previews: [], audio: [] });
    render(page(1));
    await waitFor(() => expect(button("Close Vuvido")).toBeTruthy());
  });
});

describe("clip-saved dialog", () => {
  it("opens for a new clip while the page has the focus, never for a recording", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const { host } = await setup();
    act(() => host.emit("clips://event", { type: "recordingSaved", item: sampleItem({ id: "01J000000000000000000000RC", kind: "recording" }) }));
    await waitFor(() => expect(toastTexts()).toContain("Recording saved"));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => host.emit("clips://event", { type: "clipSaved", item: sampleItem() }));
    await waitFor(() => expect(screen.getByRole("dialog", { name: "Clip saved" })).toBeTruthy());
  });

  it("opens nothing while the page lacks the focus", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const { host } = await setup();
    act(() => host.emit("clips://event", { type: "clipSaved", item: sampleItem() }));
    await waitFor(() => expect(toastTexts()).toContain("Clip saved — 30 s"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("what it costs", () => {
  it("shows the estimate of the current display and the buffer-room warning", async () => {
    const host = mockHost({ settings: sampleSettings({ bufferSeconds: 60, maxHeight: null, microphone: "default", bufferStorage: "disk" }) });
    host
      .reply("list_displays", [left])
      .reply("list_audio_devices", { inputs: [], outputs: [] })
      .reply("buffer_kept", null)
      .reply("buffer_room", { diskFree: 100 * 2 ** 20, memoryAvailable: null, memoryTotal: null, memoryCap: 2 ** 33, autoMemoryBytes: 536870912 });
    vi.spyOn(navigator, "hardwareConcurrency", "get").mockReturnValue(8);
    render(page());
    await waitFor(() => expect(document.querySelector(".cp-cost-block")).toBeTruthy());
    const rows = [...document.querySelectorAll(".cp-cost-row")].map((r) => [r.querySelector("dt")!.textContent, r.querySelector("dd")!.textContent, r.getAttribute("title")]);
    expect(rows).toEqual([
      ["Buffer on disk", "~62 MB", "19 MB for a still screen, 137 MB for a fast game"],
      ["Memory", "~181 MB", "While capturing, whatever the buffer length"],
      ["Processor", "Encoded on the graphics card when available · about 3–6% CPU", null],
      ["Recording", "~3.7 GB/h", "8.7 Mbit/s"],
    ]);
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("On disk this buffer can grow to 137 MB and only 100 MB is free on its drive. If the disk fills up, capture stops."),
    );
    const asked = host.callsOf("buffer_room").length;
    fireEvent.change(select("Frame rate"), { target: { value: "30" } });
    await waitFor(() => expect(updates(host).map((s) => s.fps)).toEqual([30]));
    expect(host.callsOf("buffer_room")).toHaveLength(asked);
    fireEvent.click(chip("Buffer length", "5 min"));
    await waitFor(() => expect(host.callsOf("buffer_room")).toHaveLength(asked + 1));
  });

  it("while capturing in memory it counts the buffer the engine holds", async () => {
    await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 30, bufferBytes: 50 * 2 ** 20, bufferStorage: "memory", encoder: "libx264" }) });
    await waitFor(() => expect(document.querySelector(".cp-cost-row dd")!.textContent).toBe("50 MB now"));
    expect(document.querySelector(".cp-cost-row dt")!.textContent).toBe("Buffer in memory");
    expect(document.querySelector(".cp-cost-warn")!.getAttribute("title")).toBe("Software encoding: expect a hit in games");
    expect(select("Encoder").options[0].text).toBe("Auto (libx264)");
  });
});

describe("the recording clock", () => {
  it("advances the recording time from the last status every 500 ms while recording", async () => {
    let clock = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    try {
      const host = mockHost({ status: sampleStatus({ capturing: true, recording: true, recordingSeconds: 10, bufferedSeconds: 60 }) });
      host.reply("list_displays", [left]).reply("list_audio_devices", { inputs: [], outputs: [] }).reply("buffer_kept", null);
      render(page());
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(document.querySelector(".cp-time")!.textContent).toBe("0:10");
      clock += 2600;
      await act(async () => {
        await vi.advanceTimersByTimeAsync(500);
      });
      expect(document.querySelector(".cp-time")!.textContent).toBe("0:12");
      expect(document.querySelector(".cp-note")!.textContent).toBe("buffer 1:00 / 2:00");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("in the shell", () => {
  it("a review request that switches to the view is handled once; coming back does not repeat it", async () => {
    const { Shell } = await import("../../shell/Shell");
    const host = mockHost();
    host.reply("list_displays", [left]).reply("list_audio_devices", { inputs: [], outputs: [] }).reply("buffer_kept", null).reply("library_list", []);
    render(
      <AppProvider>
        <Shell />
      </AppProvider>,
    );
    await waitFor(() => expect(host.listenerCount("clips://ui-action")).toBe(1));
    await waitFor(() => expect(screen.getByRole("button", { name: "Start capture" })).toBeTruthy());
    fireEvent.click(screen.getByTitle("Library (Ctrl+2)"));
    act(() => host.emit("clips://ui-action", "reviewBuffer"));
    await waitFor(() => expect(toastTexts()).toEqual(["Start capture to scroll back through the buffer."]));
    fireEvent.click(screen.getByTitle("Library (Ctrl+2)"));
    fireEvent.click(screen.getByTitle("Capture (Ctrl+1)"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Start capture" })).toBeTruthy());
    await waitFor(() => expect(host.callsOf("list_displays").length).toBe(3));
    expect(toastTexts()).toEqual(["Start capture to scroll back through the buffer."]);
  });
});

describe("Vuvido button and layout", () => {
  it("the button toggles Vuvido without asking for a kept buffer; a clip saved meanwhile opens no dialog", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const { host } = await setup({ status: sampleStatus({ capturing: true, bufferedSeconds: 10 }) });
    await waitFor(() => expect(button("Vuvido").disabled).toBe(false));
    expect(button("Vuvido").title).toBe("Vuvido back through the buffer and save any part of it");
    const asked = host.callsOf("buffer_kept").length;
    fireEvent.click(button("Vuvido"));
    expect(button("Close Vuvido").getAttribute("aria-pressed")).toBe("true");
    expect(host.callsOf("buffer_kept")).toHaveLength(asked);
    act(() => host.emit("clips://event", { type: "clipSaved", item: sampleItem() }));
    await waitFor(() => expect(toastTexts()).toContain("Clip saved — 30 s"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button("Close Vuvido"));
    expect(document.querySelector(".cp-timeline")).toBeTruthy();
  });

  it("a roomy window puts the cost block below the deck", async () => {
    installMatchMedia(1600);
    await setup();
    await waitFor(() => expect(document.querySelector(".capture-page")!.className).toBe("view capture-page is-idle is-roomy"));
    expect(document.querySelector(".cp-below .cp-cost-block")).toBeTruthy();
    expect(document.querySelector(".cp-rail .cp-cost-block")).toBeNull();
  });
});
