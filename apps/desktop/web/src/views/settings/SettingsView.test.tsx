import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider, useApp } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { AppSettings, AudioApp, AutoCaptureSupport, EngineStatus, HotkeysNotInForce, Settings, Tools } from "../../bridge/types";
import { mockHost, sampleAppSettings, sampleSettings, sampleStatus, sampleTools } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import type { SettingsAnchor } from "./useAnchorScroll";
import { SettingsView } from "./SettingsView";

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15";
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

const allSupport: AutoCaptureSupport = { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true, waylandSession: false, screenCast: false, globalShortcuts: false };
const serverTarget = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };

function onPlatform(userAgent: string) {
  vi.spyOn(window.navigator, "userAgent", "get").mockReturnValue(userAgent);
}

// Stands in for the sections that store the settings' targets at once.
function TargetAdder() {
  const { settings, saveSettings } = useApp();
  return (
    <button type="button" onClick={() => settings && void saveSettings({ ...settings, targets: [...settings.targets, { ...serverTarget, id: "other" }] })}>
      add a target
    </button>
  );
}

function page(anchor: SettingsAnchor | null = null) {
  return (
    <AppProvider>
      <SettingsView anchor={anchor} />
      <TargetAdder />
      <Toasts />
    </AppProvider>
  );
}

interface Setup {
  settings?: Settings;
  appSettings?: AppSettings;
  status?: EngineStatus;
  tools?: Tools;
  audioApps?: AudioApp[] | { code: string; message: string };
  platform?: string;
  anchor?: SettingsAnchor | null;
  support?: AutoCaptureSupport;
  notInForce?: HotkeysNotInForce;
}

async function setup({ settings, appSettings, status, tools, audioApps = [], platform = LINUX_UA, anchor = null, support = allSupport, notInForce = {} }: Setup = {}) {
  onPlatform(platform);
  const host = mockHost({ settings: settings ?? sampleSettings({ targets: [serverTarget] }), appSettings, status, tools });
  host
    .reply("list_audio_devices", { inputs: ["Built-in Mic"], outputs: ["Speakers", "HDMI Out"] })
    .reply("buffer_room", { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8 * 2 ** 30, autoMemoryBytes: 536870912 })
    .reply("auto_capture_support", support)
    .reply("hotkey_commands", { saveClip: "zavo --save-clip", toggleRecording: "zavo --toggle-recording", toggleCapture: "zavo --toggle-capture", reviewBuffer: "zavo --open-review" })
    .reply("check_hotkey", { ok: true, reason: null })
    .reply("hotkeys_not_in_force", notInForce)
    .reply("list_running_apps", [{ exe: "steam", name: "steam", running: true }]);
  if (Array.isArray(audioApps)) host.reply("list_audio_apps", audioApps);
  else host.reject("list_audio_apps", audioApps);
  const view = render(page(anchor));
  await screen.findByRole("heading", { level: 1, name: "Settings" });
  await waitFor(() => expect(host.callsOf("list_audio_devices")).toHaveLength(1));
  // the device lists have arrived (the output select, where shown, offers more than its default)
  await waitFor(() => expect((document.getElementById("settings-output-device") as HTMLSelectElement | null)?.options.length ?? 2).toBeGreaterThan(1));
  return { host, view };
}

const saveBar = () => document.querySelector(".save-bar") as HTMLElement;
const dirty = () => saveBar().classList.contains("is-visible");
const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const radio = (group: string, name: string) => within(screen.getByRole("radiogroup", { name: group })).getByRole("radio", { name });
const switchOf = (name: string) => screen.getByRole("switch", { name });
const settingsUpdates = (host: MockIpc) => host.callsOf("update_settings").map((a) => a.settings as Settings);
const appUpdates = (host: MockIpc) => host.callsOf("update_app_settings").map((a) => a.settings as AppSettings);
const toastTexts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const optionTexts = (select: HTMLSelectElement) => [...select.options].map((o) => o.textContent);
const saveButton = () => within(saveBar()).getByText("Save changes").closest("button") as HTMLButtonElement;
const discardButton = () => within(saveBar()).getByText("Discard").closest("button") as HTMLButtonElement;

function typeNumber(input: HTMLInputElement, text: string) {
  fireEvent.change(input, { target: { value: text } });
  fireEvent.blur(input);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("loading", () => {
  it("shows the spinner until both records are there", async () => {
    onPlatform(LINUX_UA);
    const host = mockHost();
    host.reply("get_settings", () => new Promise(() => {}));
    render(page());
    expect(await screen.findByText("Loading settings…")).toBeTruthy();
    expect(screen.queryByRole("heading", { level: 1 })).toBeNull();
  });
});

describe("unsaved edits", () => {
  it.each<[string, () => void | Promise<void>, boolean]>([
    ["a frame rate", () => void fireEvent.change(byId("settings-fps"), { target: { value: "30" } }), true],
    ["a desktop switch", () => void fireEvent.click(switchOf("Close to tray")), true],
    ["the screen preview preference", () => void fireEvent.click(radio("Screen preview", "Smooth")), false],
    ["a copy size", () => void fireEvent.click(screen.getByText("Add a size")), false],
    ["an upload target stored by its section", () => void fireEvent.click(screen.getByText("add a target")), false],
  ])("%s", async (_name, edit, shows) => {
    const { host } = await setup();
    expect(dirty()).toBe(false);
    await edit();
    // every preference and target store has landed before the bar is read
    await waitFor(() => expect(host.calls.length).toBeGreaterThan(0));
    await act(async () => host.idle());
    expect(dirty()).toBe(shows);
  });

  it("a stored preference never shows the save bar, not even for one frame", async () => {
    const { host } = await setup();
    let shown = false;
    const watch = new MutationObserver(() => {
      shown ||= dirty();
    });
    watch.observe(saveBar(), { attributes: true });
    fireEvent.click(radio("Screen preview", "Smooth"));
    fireEvent.click(screen.getByText("Add a size"));
    await waitFor(() => expect(appUpdates(host)).toHaveLength(2));
    await act(async () => host.idle());
    watch.disconnect();
    expect(shown).toBe(false);
    expect(appUpdates(host)[1].ui).toMatchObject({ preview: "2" });
  });

  it("a target added while other fields are edited neither saves nor clears those edits", async () => {
    const { host } = await setup();
    fireEvent.change(byId("settings-fps"), { target: { value: "30" } });
    fireEvent.click(screen.getByText("add a target"));
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].fps).toBe(60);
    await waitFor(() => expect(dirty()).toBe(true));
    expect((byId<HTMLSelectElement>("settings-fps")).value).toBe("30");
  });

  it("Discard brings both drafts back", async () => {
    await setup();
    fireEvent.change(byId("settings-fps"), { target: { value: "30" } });
    fireEvent.click(switchOf("Close to tray"));
    expect(dirty()).toBe(true);
    fireEvent.click(discardButton());
    expect(dirty()).toBe(false);
    expect(byId<HTMLSelectElement>("settings-fps").value).toBe("60");
  });

  it("while clean, the save bar's buttons are disabled, out of the tab order and hidden from assistive technology", async () => {
    await setup();
    expect(saveBar().getAttribute("aria-hidden")).toBe("true");
    for (const b of [saveButton(), discardButton()]) {
      expect(b.disabled).toBe(true);
      expect(b.tabIndex).toBe(-1);
    }
    fireEvent.click(switchOf("Close to tray"));
    expect(saveBar().getAttribute("aria-hidden")).toBe("false");
    for (const b of [saveButton(), discardButton()]) {
      expect(b.disabled).toBe(false);
      expect(b.tabIndex).toBe(0);
    }
  });
});

describe("Save", () => {
  it.each<[string, () => void, number, number]>([
    ["only the desktop settings", () => fireEvent.click(switchOf("Close to tray")), 0, 1],
    ["only the capture settings", () => fireEvent.change(byId("settings-fps"), { target: { value: "30" } }), 1, 0],
    ["both", () => {
      fireEvent.change(byId("settings-fps"), { target: { value: "30" } });
      fireEvent.click(switchOf("Close to tray"));
    }, 1, 1],
  ])("with %s changed sends only what changed", async (_name, edit, settingsSent, appSent) => {
    const { host } = await setup();
    edit();
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastTexts()).toContain("Settings saved"));
    expect(settingsUpdates(host)).toHaveLength(settingsSent);
    expect(appUpdates(host)).toHaveLength(appSent);
    expect(dirty()).toBe(false);
  });

  it("puts the stored targets back and takes the record the native side returned", async () => {
    const { host } = await setup();
    // The section's own write of the new target is answered only after Save was pressed.
    let answerTarget = () => {};
    host.reply("update_settings", ({ settings }) => new Promise((resolve) => (answerTarget = () => resolve(settings))));
    fireEvent.change(byId("settings-fps"), { target: { value: "30" } });
    fireEvent.click(screen.getByText("add a target"));
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    host.reply("update_settings", ({ settings }) => ({ ...(settings as Settings), clipSeconds: 25 }));
    fireEvent.click(saveButton());
    await act(async () => answerTarget());
    await waitFor(() => expect(toastTexts()).toContain("Settings saved"));
    const sent = settingsUpdates(host)[1];
    expect(sent.fps).toBe(30);
    expect(sent.targets.map((t) => t.id)).toEqual(["zavo", "other"]);
    await waitFor(() => expect(byId<HTMLInputElement>("settings-clip").value).toBe("25"));
    expect(dirty()).toBe(false);
  });

  it("a refused record stays edited and dirty; the one that stored is taken over", async () => {
    const { host } = await setup();
    host.reject("update_settings", { code: "invalid", message: "The frame rate must be 10 to 120 fps." });
    fireEvent.change(byId("settings-fps"), { target: { value: "30" } });
    fireEvent.click(switchOf("Close to tray"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(toastTexts()).toContain("The frame rate must be 10 to 120 fps."));
    await waitFor(() => expect(saveButton().disabled).toBe(false));
    expect(toastTexts()).not.toContain("Settings saved");
    expect(appUpdates(host)).toHaveLength(1);
    expect(byId<HTMLSelectElement>("settings-fps").value).toBe("30");
    expect(switchOf("Close to tray").getAttribute("aria-checked")).toBe("false");
    expect(dirty()).toBe(true);
    fireEvent.change(byId("settings-fps"), { target: { value: "60" } });
    expect(dirty()).toBe(false);
  });
});

describe("FFmpeg", () => {
  it("a path of only spaces stores null and shows the placeholder", async () => {
    const { host } = await setup({ settings: sampleSettings({ ffmpegPath: "/opt/ffmpeg/bin/ffmpeg" }) });
    const input = byId<HTMLInputElement>("settings-ffmpeg");
    fireEvent.change(input, { target: { value: "   " } });
    expect(input.value).toBe("");
    expect(input.placeholder).toBe("Auto-detect");
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].ffmpegPath).toBeNull();
  });

  it.each([
    ["Linux", LINUX_UA, undefined],
    ["macOS", MAC_UA, undefined],
    ["Windows", WINDOWS_UA, [{ name: "FFmpeg", extensions: ["exe"] }]],
  ])("Browse… on %s asks for one file (filters on Windows only)", async (_name, ua, filters) => {
    const { host } = await setup({ platform: ua });
    host.reply("plugin:dialog|open", "/opt/ffmpeg/ffmpeg");
    fireEvent.click(within(byId("settings-ffmpeg").parentElement!).getByText("Browse…"));
    await waitFor(() => expect(byId<HTMLInputElement>("settings-ffmpeg").value).toBe("/opt/ffmpeg/ffmpeg"));
    const options = host.callsOf("plugin:dialog|open")[0].options as Record<string, unknown>;
    expect(options).toMatchObject({ title: "Choose the FFmpeg executable", multiple: false, directory: false });
    expect(options.filters).toEqual(filters);
  });

  it("the library folder dialog starts at the folder in the draft", async () => {
    const { host } = await setup();
    host.reply("plugin:dialog|open", "/media/games/Zavo");
    fireEvent.click(within(byId("settings-library").parentElement!).getByText("Browse…"));
    await waitFor(() => expect(byId<HTMLInputElement>("settings-library").value).toBe("/media/games/Zavo"));
    expect(host.callsOf("plugin:dialog|open")[0].options).toEqual({
      multiple: false,
      title: "Choose the library folder",
      directory: true,
      defaultPath: "/home/player/Videos/Zavo",
    });
  });

  it("the tool report shows what was found", async () => {
    const { host } = await setup({ tools: { ffmpeg: "/usr/bin/ffmpeg", ffprobe: null, version: null, encoders: ["libx264", "h264_vaapi", "aac"], inputs: ["pulse"] } });
    const report = document.querySelector(".tool-report") as HTMLElement;
    expect(report.querySelector(".status-pill")!.className).toBe("status-pill is-ok");
    expect([...report.querySelectorAll("dt")].map((d) => [d.textContent, d.nextElementSibling!.textContent])).toEqual([
      ["Version", "unknown"],
      ["ffmpeg", "/usr/bin/ffmpeg"],
      ["ffprobe", "not found — library probing and trim need it"],
      ["H.264 encoders", "libx264h264_vaapi"],
      ["Capture inputs", ""],
    ]);
    host.reply("refresh_tools", { ...sampleTools, ffmpeg: null });
    fireEvent.click(within(report).getByText(/Detect again/));
    await waitFor(() => expect(report.querySelector(".status-pill")!.textContent).toBe("FFmpeg not found"));
    expect(report.querySelector(".kv")).toBeNull();
  });
});

describe("video and buffer", () => {
  it("a stored fps of 50 is offered in order and chosen", async () => {
    await setup({ settings: sampleSettings({ fps: 50 }) });
    const fps = byId<HTMLSelectElement>("settings-fps");
    expect(optionTexts(fps)).toEqual(["24 fps", "30 fps", "48 fps", "50 fps", "60 fps", "90 fps", "120 fps"]);
    expect(fps.value).toBe("50");
  });

  it("a stored cap that is not listed keeps an option of its own; Native stores null", async () => {
    const { host } = await setup({ settings: sampleSettings({ maxHeight: 800 }) });
    const cap = byId<HTMLSelectElement>("settings-max-height");
    expect(optionTexts(cap)).toEqual(["Native", "2160p", "1440p", "1080p", "900p", "800p", "720p", "480p"]);
    expect(cap.value).toBe("800");
    fireEvent.change(cap, { target: { value: "" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].maxHeight).toBeNull();
  });

  it("with a 20 s buffer the default clip length stops at 20", async () => {
    await setup({ settings: sampleSettings({ bufferSeconds: 20, clipSeconds: 10 }) });
    const clip = byId<HTMLInputElement>("settings-clip");
    typeNumber(clip, "45");
    expect(clip.value).toBe("20");
  });

  it("while capturing, the lock line shows and the locked controls are disabled", async () => {
    await setup({ status: sampleStatus({ capturing: true }) });
    expect(document.querySelector(".settings-lock")!.textContent).toBe(
      " Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.",
    );
    for (const id of ["settings-fps", "settings-max-height", "settings-encoder", "settings-ffmpeg", "settings-output-device"])
      expect(byId<HTMLInputElement>(id).disabled, id).toBe(true);
    expect(switchOf("App and game sound").hasAttribute("disabled")).toBe(true);
    expect(byId<HTMLInputElement>("settings-library").disabled).toBe(false);
    expect(byId<HTMLInputElement>("settings-clip").disabled).toBe(false);
  });
});

describe("the anchor", () => {
  it.each([
    ["left alone, it aligns again at 450, 900 and 1500 ms", null, ["smooth", "auto", "auto", "auto"]],
    ["a wheel turn stops the later alignments", "wheel", ["smooth"]],
    ["a key press stops them", "keydown", ["smooth"]],
  ])("%s", async (_name, userEvent, behaviours) => {
    const { view } = await setup({ settings: sampleSettings({ targets: [serverTarget] }) });
    const scrolls: [string, string][] = [];
    Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      scrolls.push([this.id, typeof options === "object" ? String(options.behavior) : ""]);
    };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    view.rerender(page({ id: "zavo", n: 1 }));
    act(() => void vi.advanceTimersByTime(20));
    if (userEvent === "wheel") fireEvent.wheel(document.body);
    if (userEvent === "keydown") fireEvent.keyDown(document.body, { key: "ArrowDown" });
    act(() => void vi.advanceTimersByTime(2000));
    expect(scrolls.map(([, b]) => b)).toEqual(behaviours);
    expect(new Set(scrolls.map(([id]) => id))).toEqual(new Set(["zavo"]));
  });

  it("each new request scrolls again; the old one's timers are cancelled", async () => {
    const { view } = await setup();
    const scrolls: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolls.push(this.id);
    };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    view.rerender(page({ id: "zavo", n: 1 }));
    act(() => void vi.advanceTimersByTime(500));
    expect(scrolls).toHaveLength(2);
    view.rerender(page({ id: "zavo", n: 2 }));
    act(() => void vi.advanceTimersByTime(2000));
    // the first request's 900 and 1500 ms alignments never came: one frame and three more
    expect(scrolls).toHaveLength(2 + 4);
  });
});

describe("the audio section", () => {
  const appsSettings = sampleSettings({ audioSource: "apps", audioApps: ["Game.EXE"], audioAppTracks: false });

  it("a chosen program the answer has under another case shows ticked, once", async () => {
    await setup({ settings: appsSettings, audioApps: [{ exe: "game.exe", name: "Game", active: true, running: true }] });
    const list = await screen.findByRole("group", { name: "Apps to capture sound from" });
    await waitFor(() => expect(list.querySelectorAll(".app-row")).toHaveLength(1));
    const row = list.querySelector(".app-row")!;
    expect((row.querySelector("input") as HTMLInputElement).checked).toBe(true);
    expect(row.querySelector(".app-row-state")!.className).toBe("app-row-state is-active");
    expect(list.querySelector(".app-list-head")!.textContent).toContain(" · 1 chosen");
  });

  it("unticking removes every entry equal to the program; the warning says no app is ticked", async () => {
    const { host } = await setup({ settings: sampleSettings({ audioSource: "apps", audioApps: ["Game.EXE", "game.exe"] }), audioApps: [{ exe: "game.exe", name: "Game", active: false, running: true }] });
    const list = await screen.findByRole("group", { name: "Apps to capture sound from" });
    await waitFor(() => expect(list.querySelectorAll(".app-row")).toHaveLength(1));
    fireEvent.click(list.querySelector("input")!);
    expect(list.textContent).toContain("No app is ticked, so clips will have no app sound.");
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].audioApps).toEqual([]);
  });

  it("'unsupported' hides Capture, the list and per-app tracks and brings back the output device", async () => {
    await setup({ settings: appsSettings, audioApps: { code: "unsupported", message: "list_audio_apps is not available yet." } });
    await waitFor(() => expect(byId("settings-output-device")).toBeTruthy());
    expect(screen.queryByRole("radiogroup", { name: "Sound to capture" })).toBeNull();
    expect(screen.queryByRole("group", { name: "Apps to capture sound from" })).toBeNull();
    expect(screen.queryByRole("switch", { name: "A sound track per app" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("another failure shows its message under the list", async () => {
    await setup({ settings: appsSettings, audioApps: { code: "io", message: "The mixer did not answer." } });
    const list = await screen.findByRole("group", { name: "Apps to capture sound from" });
    await waitFor(() => expect(within(list).getByRole("alert").textContent).toBe("The mixer did not answer."));
  });

  it.each([
    ["screens", "system", ["Everything you hear", "Only chosen apps"]],
    ["window", "system", ["Everything you hear", "Only chosen apps", "Only the window's app"]],
    ["screens", "window", ["Everything you hear", "Only chosen apps", "Only the window's app"]],
  ] as const)("capturing %s with sound from %s offers %j", async (captureSource, audioSource, options) => {
    await setup({ settings: sampleSettings({ captureSource, audioSource }) });
    const group = screen.getByRole("radiogroup", { name: "Sound to capture" });
    expect(within(group).getAllByRole("radio").map((r) => r.textContent)).toEqual([...options]);
  });

  it.each([
    ["Linux", LINUX_UA, "Saved as track 1.", ["Default output", "Speakers", "HDMI Out"]],
    ["Windows", WINDOWS_UA, "Saved as track 1.", ["Default output", "Speakers", "HDMI Out"]],
    ["macOS", MAC_UA, "Needs a loopback device such as BlackHole or a PulseAudio monitor.", ["Default", "Built-in Mic"]],
  ])("on %s the output device lists its devices", async (_name, ua, hint, options) => {
    await setup({ platform: ua });
    expect(screen.getByText(hint)).toBeTruthy();
    expect(optionTexts(byId("settings-output-device"))).toEqual(options);
  });

  it("a device that is gone stays selectable, marked as not connected", async () => {
    await setup({ settings: sampleSettings({ systemAudioDevice: "USB Headset", microphone: "USB Mic" }) });
    const output = byId<HTMLSelectElement>("settings-output-device");
    expect(optionTexts(output)).toEqual(["Default output", "Speakers", "HDMI Out", "USB Headset (not connected)"]);
    expect(output.value).toBe("USB Headset");
    const mic = screen.getByLabelText("Microphone device") as HTMLSelectElement;
    expect(optionTexts(mic)).toEqual(["Default input", "Built-in Mic", "USB Mic (not connected)"]);
    expect(mic.value).toBe("USB Mic");
  });

  it("the microphone switch stores default when on and null when off", async () => {
    const { host } = await setup();
    fireEvent.click(switchOf("Record your microphone"));
    expect((screen.getByLabelText("Microphone device") as HTMLSelectElement).value).toBe("default");
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].microphone).toBe("default");
    fireEvent.click(switchOf("Record your microphone"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(2));
    expect(settingsUpdates(host)[1].microphone).toBeNull();
  });

  it("devices that cannot be listed leave only the defaults", async () => {
    onPlatform(LINUX_UA);
    const host = mockHost({ settings: sampleSettings({ microphone: "default" }) });
    host.reject("list_audio_devices", { code: "unsupported", message: "list_audio_devices is not available yet." });
    host.reply("auto_capture_support", allSupport).reply("buffer_room", null);
    render(page());
    await screen.findByRole("heading", { level: 1, name: "Settings" });
    await waitFor(() => expect(byId<HTMLSelectElement>("settings-output-device").disabled).toBe(false));
    expect(optionTexts(byId("settings-output-device"))).toEqual(["Default output"]);
    expect(optionTexts(screen.getByLabelText("Microphone device") as HTMLSelectElement)).toEqual(["Default input"]);
  });
});

describe("the auto-start section", () => {
  const autoOn = (over: Partial<Settings["autoCapture"]> = {}) =>
    sampleSettings({ autoCapture: { ...sampleSettings().autoCapture, enabled: true, steamGames: false, chosenApps: true, fullscreenGames: false, apps: [], ...over } });

  async function typeProgram(text: string) {
    const field = screen.getByLabelText("Program file name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: text } });
    fireEvent.submit(field.closest("form")!);
    return field;
  }

  it.each([
    ["Windows", "C:\\Games\\Foo\\Launcher", "Launcher.exe", WINDOWS_UA],
    ["Windows", "bar.EXE", "bar.EXE", WINDOWS_UA],
    ["Linux", "/opt/foo/run_game", "run_game", LINUX_UA],
    ["Linux", "wine\\Launcher", "wine\\Launcher", LINUX_UA],
  ])("on %s typing %j adds %j and empties the field", async (_name, text, added, ua) => {
    const { host } = await setup({ settings: autoOn(), platform: ua });
    await screen.findByRole("group", { name: "Apps that start capture" });
    const field = await typeProgram(text);
    expect(field.value).toBe("");
    fireEvent.click(saveButton());
    await waitFor(() => expect(settingsUpdates(host)).toHaveLength(1));
    expect(settingsUpdates(host)[0].autoCapture.apps).toEqual([added]);
  });

  it("typing a chosen program in another case adds nothing and empties the field", async () => {
    await setup({ settings: autoOn({ apps: ["Launcher.exe"] }), platform: WINDOWS_UA });
    await screen.findByRole("group", { name: "Apps that start capture" });
    const field = await typeProgram("launcher.exe");
    expect(field.value).toBe("");
    expect(dirty()).toBe(false);
  });

  it("lists chosen programs first and keeps the ones not running", async () => {
    await setup({ settings: autoOn({ apps: ["game"] }) });
    const list = await screen.findByRole("group", { name: "Apps that start capture" });
    await waitFor(() => expect(list.querySelectorAll(".app-row")).toHaveLength(2));
    expect([...list.querySelectorAll(".app-row")].map((r) => r.querySelector(".app-row-state")!.textContent)).toEqual(["Not running", "Open"]);
  });

  it.each<[string, Partial<Settings["autoCapture"]>, boolean]>([
    ["no program chosen", {}, true],
    ["a program chosen", { apps: ["game"] }, false],
    ["only Steam games", { chosenApps: false, steamGames: true }, false],
  ])("the nothing-chosen warning with %s", async (_name, over, shown) => {
    await setup({ settings: autoOn(over) });
    expect(!!screen.queryByText(/Nothing is chosen yet, so capture will not start by itself\./)).toBe(shown);
  });

  it("with full-screen games unsupported, choosing only them still warns", async () => {
    onPlatform(LINUX_UA);
    const host = mockHost({ settings: autoOn({ chosenApps: false, fullscreenGames: true }) });
    host.reply("auto_capture_support", { ...allSupport, fullscreenGames: false }).reply("list_audio_devices", { inputs: [], outputs: [] });
    render(page());
    await screen.findByRole("heading", { level: 2, name: "Start capture automatically" });
    expect(screen.getByText(/Nothing is chosen yet/)).toBeTruthy();
    expect(screen.queryByRole("switch", { name: "Other full-screen games" })).toBeNull();
  });

  it("the summary of what it records begins with a capital; Linux words the system's texts for Linux", async () => {
    await setup({ settings: autoOn({ sound: "everything", microphone: "off" }) });
    expect(document.querySelector(".auto-sound-summary")!.textContent).toBe("Everything you hear, no microphone");
    expect(screen.getByText(/If the window cannot be captured on its own, the part of the screen/)).toBeTruthy();
    expect(screen.getByText(/if its program cannot be found or this system cannot record single apps\./)).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Start at login" })).toBeTruthy();
    expect(screen.getByText("When Zavo starts at login, keep the window closed until you open it.")).toBeTruthy();
  });

  it("on Windows the system's texts name Windows", async () => {
    onPlatform(WINDOWS_UA);
    const host = mockHost({ settings: autoOn({ steamGames: true }) });
    host.reply("auto_capture_support", { ...allSupport, steamInstalled: false }).reply("list_audio_devices", { inputs: [], outputs: [] }).reply("list_running_apps", []);
    render(page());
    await screen.findByRole("heading", { level: 2, name: "Start capture automatically" });
    expect(screen.getByText("Steam is not installed for this Windows user.")).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Start with Windows" })).toBeTruthy();
    expect(screen.getByText(/If Windows will not capture the window on its own/)).toBeTruthy();
  });

  it("is left out when no trigger is supported", async () => {
    onPlatform(LINUX_UA);
    const host = mockHost();
    host.reply("auto_capture_support", { steamGames: false, chosenApps: false, fullscreenGames: false, steamInstalled: false, waylandSession: false, screenCast: false, globalShortcuts: false }).reply("list_audio_devices", { inputs: [], outputs: [] });
    render(page());
    await screen.findByRole("heading", { level: 1, name: "Settings" });
    await waitFor(() => expect(host.callsOf("auto_capture_support")).toHaveLength(1));
    await act(async () => host.idle());
    expect(document.getElementById("s-auto")).toBeNull();
    expect([...document.querySelectorAll(".settings-section > h2, .settings-section > .section-head > h2")].map((h) => h.id)).toEqual([
      "s-ffmpeg", "s-library", "s-video", "s-replay", "s-performance", "s-audio", "s-copy-sizes", "s-hotkeys", "s-zavo", "s-targets",
    ]);
    expect(document.getElementById("zavo")!.getAttribute("aria-labelledby")).toBe("s-zavo");
  });
});

describe("copy sizes", () => {
  const withSizes = (text: string) => sampleAppSettings({ ui: { copySizes: text } });
  const rows = () => [...document.querySelectorAll(".copy-size")].map((r) => [(r.querySelector('input[aria-label="Name"]') as HTMLInputElement).value, (r.querySelector(".number-input input") as HTMLInputElement).value]);
  const storedSizes = (host: MockIpc) => appUpdates(host).map((s) => s.ui?.copySizes);
  const restore = () => screen.queryByText("Restore the defaults");

  it.each([
    ["'[]'", "[]", [], true],
    ["text that is not JSON", "{not json", [["Discord", "10"], ["Nitro Basic", "50"], ["Nitro", "500"], ["WhatsApp", "16"]], false],
  ])("a stored %s", async (_name, text, shown, offersRestore) => {
    await setup({ appSettings: withSizes(text) });
    expect(rows()).toEqual(shown);
    expect(!!screen.queryByText("No sizes: the Copy menus only offer the original file.")).toBe(shown.length === 0);
    expect(!!restore()).toBe(offersRestore);
  });

  it.each([
    ["0", 1],
    ["250000", 100000],
    ["64", 64],
  ])("a size typed as %s is stored as %i", async (typed, mb) => {
    const { host } = await setup({ appSettings: withSizes('[{"name":"Mail","mb":25}]') });
    typeNumber(document.querySelector(".copy-size .number-input input") as HTMLInputElement, typed);
    await waitFor(() => expect(storedSizes(host)).toHaveLength(1));
    expect(JSON.parse(storedSizes(host)[0]!)).toEqual([{ name: "Mail", mb }]);
  });

  it("every edit is stored at once; removing the last entry keeps an empty list; Restore brings the defaults", async () => {
    const { host } = await setup({ appSettings: withSizes('[{"name":"Mail","mb":25}]') });
    fireEvent.click(screen.getByText("Add a size"));
    await waitFor(() => expect(storedSizes(host)).toEqual(['[{"name":"Mail","mb":25},{"name":"","mb":25}]']));
    fireEvent.click(screen.getByRole("button", { name: "Remove this size" }));
    await waitFor(() => expect(storedSizes(host)).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Remove Mail" }));
    await waitFor(() => expect(storedSizes(host)).toHaveLength(3));
    expect(storedSizes(host)[2]).toBe("[]");
    expect(screen.getByText("No sizes: the Copy menus only offer the original file.")).toBeTruthy();
    fireEvent.click(restore()!);
    await waitFor(() => expect(rows()).toHaveLength(4));
    expect(restore()).toBeNull();
    expect(dirty()).toBe(false);
  });

  it("Add a size is disabled at 12 entries", async () => {
    const twelve = JSON.stringify(Array.from({ length: 12 }, (_, i) => ({ name: `S${i}`, mb: i + 1 })));
    await setup({ appSettings: withSizes(twelve) });
    expect(rows()).toHaveLength(12);
    expect(screen.getByText("Add a size").closest("button")!.disabled).toBe(true);
  });
});

describe("the hotkeys on a desktop without global shortcuts", () => {
  const NOTE =
    "On this desktop, Zavo's hotkeys work while a game that runs through XWayland has focus. To use them from anywhere, add shortcuts in your desktop's keyboard settings that run these commands:";
  const note = () => document.querySelector(".hotkey-commands");

  it("lists the four commands beside their labels on a Wayland session whose portal has none", async () => {
    await setup({ support: { ...allSupport, waylandSession: true, globalShortcuts: false } });
    await waitFor(() => expect(note()?.querySelectorAll("dt")).toHaveLength(4));
    const section = screen.getByRole("region", { name: "Hotkeys, startup & tray" });
    expect(within(section).getByRole("note").textContent).toContain(NOTE);
    const rows = [...note()!.querySelectorAll("dl > div")].map((row) => [row.querySelector("dt")?.textContent, row.querySelector("dd")?.textContent]);
    expect(rows).toEqual([
      ["Save clip", "zavo --save-clip"],
      ["Start / stop recording", "zavo --toggle-recording"],
      ["Start / stop capture", "zavo --toggle-capture"],
      ["Vuvido", "zavo --open-review"],
    ]);
  });

  it("says nothing where the portal has them, nor on X11", async () => {
    for (const support of [
      { ...allSupport, waylandSession: true, globalShortcuts: true },
      { ...allSupport, waylandSession: false, globalShortcuts: false },
    ]) {
      const { host, view } = await setup({ support });
      await waitFor(() => expect(host.callsOf("auto_capture_support").length).toBeGreaterThan(0));
      await screen.findByRole("heading", { name: "Hotkeys, startup & tray" });
      expect(note()).toBeNull();
      expect(host.callsOf("hotkey_commands")).toHaveLength(0);
      view.unmount();
    }
  });
});

describe("a hotkey set but not in force", () => {
  it("shows the reason under its field until another combination is drafted", async () => {
    const reason = "Cannot use Ctrl+Shift+S for Save clip: the system refused to register it (no key of this keyboard gives Ctrl+Shift+S).";
    const appSettings = sampleAppSettings({ hotkeys: { saveClip: "Ctrl+Shift+S", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "" } });
    await setup({ appSettings, notInForce: { saveClip: { accelerator: "Ctrl+Shift+S", reason } } });
    const off = () => document.querySelector(".hotkey-off")?.textContent ?? null;
    await waitFor(() => expect(off()).toBe(`Not in force: ${reason}`));
    expect(document.querySelectorAll(".hotkey-off")).toHaveLength(1);
    const field = screen.getByRole("button", { name: /^Save clip hotkey: Ctrl\+Shift\+S\. Not in force: / });
    fireEvent.click(field);
    fireEvent.keyDown(field, { key: "F6", code: "F6", ctrlKey: true });
    await waitFor(() => expect(screen.getByRole("button", { name: /^Save clip hotkey: Ctrl\+F6\. Press Enter/ })).toBeTruthy());
    expect(off()).toBeNull();
  });
});
