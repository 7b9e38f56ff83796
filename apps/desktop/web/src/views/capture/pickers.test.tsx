import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MockIpc } from "../../bridge/mock";
import { setPort } from "../../bridge/port";
import type { AudioApp, CaptureArea, Display, Settings, WindowInfo } from "../../bridge/types";
import { sampleSettings } from "../../test/fixtures";
import { AreaPicker } from "./AreaPicker";
import { usePreviewFrames } from "./previews";
import { ScreenPicker } from "./ScreenPicker";
import { mergeAudioApps, SoundPanel, tickAudioApp } from "./SoundPanel";
import { WindowPicker } from "./WindowPicker";

const left: Display = { id: "x11:DP-1", name: "Left", width: 1920, height: 1080, x: 0, y: 0, primary: true };
const right: Display = { id: "x11:HDMI-1", name: "", width: 1920, height: 1080, x: 1920, y: 0, primary: false };

function host(): MockIpc {
  const mock = new MockIpc();
  setPort(mock);
  return mock;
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

const still = (id: string, n: number) => ({ dataUrl: `data:image/jpeg;base64,${id}-${n}`, width: 960, height: 540 });

describe("usePreviewFrames", () => {
  let mock: MockIpc;
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    mock = host();
    hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  });
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(document, "hidden");
  });

  const flush = async () => {
    for (let i = 0; i < 10; i += 1) await act(async () => {});
  };
  const at = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await flush();
  };

  it("asks at once, after 250 ms, then every second, display after display at 960 px; the first still of each is not shown", async () => {
    let n = 0;
    mock.reply("capture_preview", ({ displayId }) => still(String(displayId), ++n));
    const { result } = renderHook(() => usePreviewFrames([left.id, right.id], true, false));
    await flush();
    expect(mock.callsOf("capture_preview")).toEqual([
      { displayId: left.id, maxWidth: 960 },
      { displayId: right.id, maxWidth: 960 },
    ]);
    expect(result.current.frames).toEqual({});
    await at(250);
    expect(mock.callsOf("capture_preview")).toHaveLength(4);
    expect(result.current.frames).toEqual({ [left.id]: still(left.id, 3).dataUrl, [right.id]: still(right.id, 4).dataUrl });
    await at(749);
    expect(mock.callsOf("capture_preview")).toHaveLength(4);
    await at(1);
    expect(mock.callsOf("capture_preview")).toHaveLength(6);
    await at(1000);
    expect(mock.callsOf("capture_preview")).toHaveLength(8);
    expect(result.current.supported).toBe(true);
  });

  it("smooth asks every 160 ms; turned off, no frame is shown even though some were taken", async () => {
    let n = 0;
    mock.reply("capture_preview", () => still("a", ++n));
    const { result, rerender } = renderHook(({ on }) => usePreviewFrames([left.id], on, true), { initialProps: { on: true } });
    await flush();
    await at(250);
    // ticks at 0, 160 and 250 ms; the first still is not shown
    expect(result.current.frames[left.id]).toBe(still("a", 3).dataUrl);
    const before = mock.callsOf("capture_preview").length;
    await at(160 * 3);
    expect(mock.callsOf("capture_preview").length - before).toBe(3);
    rerender({ on: false });
    expect(result.current.frames).toEqual({});
    const off = mock.callsOf("capture_preview").length;
    await at(5000);
    expect(mock.callsOf("capture_preview")).toHaveLength(off);
  });

  it("starts no tick while the last one runs", async () => {
    const slow = deferred<ReturnType<typeof still>>();
    mock.reply("capture_preview", () => slow.promise);
    renderHook(() => usePreviewFrames([left.id, right.id], true, false));
    await flush();
    await at(3250);
    expect(mock.callsOf("capture_preview")).toHaveLength(1);
    slow.resolve(still("a", 1));
    await flush();
    // the tick goes on to the second display, and the next tick starts on schedule
    expect(mock.callsOf("capture_preview")).toHaveLength(2);
    await at(750);
    expect(mock.callsOf("capture_preview")).toHaveLength(4);
  });

  it("takes no still while the document is hidden or the window is hidden or minimised", async () => {
    mock.reply("capture_preview", still("a", 1));
    let visible = true;
    let minimised = false;
    mock.reply("plugin:window|is_visible", () => visible).reply("plugin:window|is_minimized", () => minimised);
    hidden = true;
    renderHook(() => usePreviewFrames([left.id], true, false));
    await flush();
    await at(2250);
    expect(mock.callsOf("capture_preview")).toHaveLength(0);
    hidden = false;
    await at(1000);
    expect(mock.callsOf("capture_preview")).toHaveLength(1);

    minimised = true;
    await at(1000); // the window is asked every two seconds
    const atMinimise = mock.callsOf("capture_preview").length;
    await at(3000);
    expect(mock.callsOf("capture_preview")).toHaveLength(atMinimise);
    expect(mock.callsOf("plugin:window|is_minimized").length).toBeGreaterThan(0);
    minimised = false;
    visible = false;
    await at(4000);
    expect(mock.callsOf("capture_preview")).toHaveLength(atMinimise);
    visible = true;
    await at(2000);
    expect(mock.callsOf("capture_preview").length).toBeGreaterThan(atMinimise);
  });

  it.each([
    ["the code unsupported ends stills", { code: "unsupported", message: "capture_preview is not available yet." }, false],
    ["a missing command ends stills", "Command capture_preview not found", false],
    ["an ordinary failure is skipped", { code: "io", message: "The display went away." }, true],
  ])("%s", async (_name, failure, supported) => {
    mock.reject("capture_preview", failure);
    const { result } = renderHook(() => usePreviewFrames([left.id, right.id], true, false));
    await flush();
    expect(result.current.supported).toBe(supported);
    await at(1250);
    // unsupported ends the first tick at its first display and nothing more is asked
    expect(mock.callsOf("capture_preview")).toHaveLength(supported ? 6 : 1);
  });
});

const screenProps = {
  displays: [left, right],
  selected: [left.id],
  multi: true,
  locked: false,
  live: false,
  preview: false,
  smooth: false,
  onPreview: () => {},
  onPick: () => {},
  onToggle: () => {},
  onRefresh: () => {},
};

describe("ScreenPicker", () => {
  it("the one selected display cannot be unpicked; tiles sit where the displays are", () => {
    host();
    const onPick = vi.fn();
    render(<ScreenPicker {...screenProps} onPick={onPick} />);
    const pick = screen.getByRole("button", { name: /Left/, pressed: true }) as HTMLButtonElement;
    expect(pick.disabled).toBe(true);
    expect(pick.title).toBe("Left");
    expect((screen.getByRole("checkbox", { name: "Capture Left" }) as HTMLInputElement).disabled).toBe(true);
    const other = screen.getByTitle("Capture Display x11:HDMI-1");
    fireEvent.click(other);
    expect(onPick).toHaveBeenCalledWith(right.id);
    const tile = other.closest(".screen") as HTMLElement;
    expect([tile.style.left, tile.style.width]).toEqual(["50%", "50%"]);
    expect(screen.getByText("1920×1080 · primary")).toBeTruthy();
    expect(screen.getByText("Selected")).toBeTruthy();
  });

  it("locked and live: every tile says so; the Preview box goes once stills are unsupported", async () => {
    const mock = host();
    mock.reject("capture_preview", { code: "unsupported", message: "no" });
    const onPreview = vi.fn();
    render(<ScreenPicker {...screenProps} selected={[left.id, right.id]} locked live preview onPreview={onPreview} />);
    expect(screen.getAllByTitle("Stop capture to change the screen")).toHaveLength(2);
    expect(screen.getAllByText("Capturing")).toHaveLength(2);
    expect(document.querySelectorAll(".screen.is-live")).toHaveLength(2);
    await waitFor(() => expect(screen.queryByRole("checkbox", { name: "Preview" })).toBeNull());
  });

  it("the Preview box follows the wish; Displays looks again", () => {
    host();
    const onPreview = vi.fn();
    const onRefresh = vi.fn();
    render(<ScreenPicker {...screenProps} onPreview={onPreview} onRefresh={onRefresh} />);
    const box = screen.getByRole("checkbox", { name: "Preview" });
    expect(box.closest("label")!.title).toBe("A still of each screen about once a second, only while this page is open");
    fireEvent.click(box);
    expect(onPreview).toHaveBeenCalledWith(true);
    fireEvent.click(screen.getByRole("button", { name: "Displays" }));
    expect(onRefresh).toHaveBeenCalled();
  });
});

const win = (over: Partial<WindowInfo>): WindowInfo => ({ id: "0x1", title: "Game", exe: "game", name: "game", width: 800, height: 600, minimised: false, ...over });

describe("WindowPicker", () => {
  it("thumbnails every window that is not minimised, one after another at 320 px, once per listing", async () => {
    const mock = host();
    const windows = [win({ id: "0x1", title: "Game" }), win({ id: "0x2", title: "Chat", exe: "chat", name: "chat", minimised: true }), win({ id: "0x3", title: "Term", exe: "xterm", name: "xterm" })];
    mock.reply("list_windows", windows).reply("window_preview", ({ id }) => ({ dataUrl: `data:image/jpeg;base64,${String(id)}`, width: 320, height: 200 }));
    const onChoose = vi.fn();
    render(<WindowPicker chosen={null} locked={false} onChoose={onChoose} />);
    await waitFor(() => expect(document.querySelectorAll(".window-card img")).toHaveLength(2));
    expect(mock.callsOf("window_preview")).toEqual([
      { id: "0x1", maxWidth: 320 },
      { id: "0x3", maxWidth: 320 },
    ]);
    expect(screen.getByText("chat · minimised")).toBeTruthy();
    const card = screen.getByRole("option", { name: /Term/ });
    expect(card.title).toBe("Term\n xterm");
    fireEvent.click(card);
    expect(onChoose).toHaveBeenCalledWith(windows[2]);
    fireEvent.click(screen.getByRole("button", { name: "Windows" }));
    await waitFor(() => expect(mock.callsOf("list_windows")).toHaveLength(2));
    await waitFor(() => expect(mock.callsOf("window_preview")).toHaveLength(4));
  });

  it("a chosen window that is closed is listed first as not open; the same program and title under a new id is the chosen one", async () => {
    const mock = host();
    const chosen = { id: "0x9", exe: "Game.exe", title: "The Game", name: "Game" };
    mock.reply("list_windows", [win({ id: "0x1", title: "Term", exe: "xterm" })]).reject("window_preview", "no");
    const { unmount } = render(<WindowPicker chosen={chosen} locked={false} onChoose={() => {}} />);
    const missing = await screen.findByText("Not open now · Game.exe");
    const card = missing.closest(".window-card") as HTMLElement;
    expect(card.className).toBe("window-card is-on is-missing");
    expect(card.title).toBe("Capture finds it again by its program and title once it is open");
    expect(screen.getAllByRole("option")[0]).toBe(card);
    unmount();

    mock.reply("list_windows", [win({ id: "0x4", title: "The Game", exe: "game.exe" })]);
    render(<WindowPicker chosen={chosen} locked onChoose={() => {}} />);
    const again = await screen.findByRole("option", { name: /The Game/ });
    expect(again.getAttribute("aria-selected")).toBe("true");
    expect(again.title).toBe("Stop capture to choose another window");
    expect(screen.queryByText(/Not open now/)).toBeNull();
  });

  it("the entry of a Wayland program's window takes no thumbnail, shows its note, is chosen like a window and stays chosen", async () => {
    const mock = host();
    const entry = win({ id: "wayland", title: "A window of a Wayland program (choose it in the desktop's dialog)", exe: "", name: "Wayland program", width: 0, height: 0 });
    mock.reply("list_windows", [win({ id: "0x1", title: "Term", exe: "xterm" }), entry]).reply("window_preview", () => ({ dataUrl: "data:image/jpeg;base64,AA", width: 320, height: 200 }));
    const onChoose = vi.fn();
    const { unmount } = render(<WindowPicker chosen={null} locked={false} onChoose={onChoose} />);
    const card = await screen.findByRole("option", { name: /A window of a Wayland program/ });
    await waitFor(() => expect(mock.callsOf("window_preview")).toEqual([{ id: "0x1", maxWidth: 320 }]));
    expect(card.title).toBe("The desktop asks once, then finds it again by its program and title");
    expect(card.textContent).toContain("The desktop asks once, then finds it again by its program and title");
    fireEvent.click(card);
    expect(onChoose).toHaveBeenCalledWith(entry);
    unmount();

    render(<WindowPicker chosen={{ id: "wayland", exe: "", title: entry.title, name: "Wayland program" }} locked={false} onChoose={() => {}} />);
    const chosen = await screen.findByRole("option", { name: /A window of a Wayland program/ });
    expect(chosen.getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByText(/Not open now/)).toBeNull();
  });

  it("an empty list says so, or shows why the listing failed", async () => {
    const mock = host();
    mock.reply("list_windows", []);
    const { unmount } = render(<WindowPicker chosen={null} locked={false} onChoose={() => {}} />);
    await screen.findByText("No windows are open.");
    unmount();
    mock.reject("list_windows", { code: "x11", message: "The X server is gone." });
    render(<WindowPicker chosen={null} locked={false} onChoose={() => {}} />);
    await screen.findByText("The X server is gone.");
  });
});

describe("AreaPicker", () => {
  // the tile is 960 × 270 on screen for a 3840 × 1080 desktop: 4 desktop pixels a screen pixel
  const rect = { left: 100, top: 50, width: 960, height: 270, right: 1060, bottom: 320, x: 100, y: 50, toJSON: () => ({}) };
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(rect as DOMRect);
  });

  function draw(from: [number, number], to: [number, number]) {
    const tile = screen.getByRole("img");
    fireEvent.pointerDown(tile, { button: 0, pointerId: 1, clientX: 100 + from[0] / 4, clientY: 50 + from[1] / 4 });
    fireEvent.pointerMove(tile, { pointerId: 1, clientX: 100 + to[0] / 4, clientY: 50 + to[1] / 4 });
    fireEvent.pointerUp(tile, { pointerId: 1, clientX: 100 + to[0] / 4, clientY: 50 + to[1] / 4 });
  }
  const desk = (x: number, y: number, width: number, height: number): CaptureArea => ({ desktop: true, displayId: "", x, y, width, height });

  it.each([
    ["a 20 × 200 rectangle changes nothing", [400, 400], [420, 600], null],
    ["101 × 77 stores 100 × 76", [400, 400], [501, 477], desk(400, 400, 100, 76)],
    ["drawn backwards from the bottom right", [2000, 800], [1800, 600], desk(1800, 600, 200, 200)],
    ["dragged past the tile stops at the desktop's edge", [3700, 1000], [5000, 2000], desk(3700, 1000, 140, 80)],
  ] as const)("%s", (_name, from, to, stored) => {
    host().reject("capture_preview", "no");
    const onChange = vi.fn();
    render(<AreaPicker displays={[left, right]} area={null} locked={false} live={false} onChange={onChange} />);
    draw(from as unknown as [number, number], to as unknown as [number, number]);
    if (stored) expect(onChange).toHaveBeenCalledWith(stored);
    else expect(onChange).not.toHaveBeenCalled();
  });

  it("while locked nothing is drawn; a cancelled pointer drops the rectangle", () => {
    host().reject("capture_preview", "no");
    const onChange = vi.fn();
    const { rerender } = render(<AreaPicker displays={[left, right]} area={null} locked live onChange={onChange} />);
    draw([0, 0], [800, 800]);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("img").title).toBe("Stop capture to change the area");
    rerender(<AreaPicker displays={[left, right]} area={null} locked={false} live={false} onChange={onChange} />);
    const tile = screen.getByRole("img");
    fireEvent.pointerDown(tile, { button: 0, pointerId: 1, clientX: 100, clientY: 50 });
    fireEvent.pointerMove(tile, { pointerId: 1, clientX: 300, clientY: 200 });
    expect(document.querySelector(".area-rect.is-drawing")!.textContent).toBe("800 × 600");
    fireEvent.pointerCancel(tile, { pointerId: 1 });
    fireEvent.pointerUp(tile, { pointerId: 1, clientX: 300, clientY: 200 });
    expect(onChange).not.toHaveBeenCalled();
  });

  it("shows the stored area, typed W 10 stores 64, a display button stores that display, the label reads desktop-relative", async () => {
    const mock = host();
    mock.reply("capture_preview", ({ displayId }) => still(String(displayId), 1));
    const onChange = vi.fn();
    const leftOfPrimary: Display = { ...right, x: -1920, primary: false, name: "Side" };
    render(<AreaPicker displays={[left, leftOfPrimary]} area={{ desktop: false, displayId: left.id, x: 100, y: 100, width: 1000, height: 500 }} locked={false} live onChange={onChange} />);
    const tile = screen.getByRole("img");
    expect(tile.getAttribute("aria-label")).toBe("Area of the desktop: 1000 by 500 pixels at 2020, 100");
    expect(document.querySelector(".area-rect")!.textContent).toBe("1000 × 500 · capturing");
    const w = screen.getByLabelText("W") as HTMLInputElement;
    fireEvent.change(w, { target: { value: "10" } });
    fireEvent.blur(w);
    expect(onChange).toHaveBeenLastCalledWith(desk(100, 100, 64, 500));
    fireEvent.click(screen.getByRole("button", { name: "Side" }));
    expect(onChange).toHaveBeenLastCalledWith(desk(-1920, 0, 1920, 1080));
    expect(screen.getByRole("button", { name: "Side" }).title).toBe("The whole of Side");
    // stills are shown from the first, and asked again on refresh
    await waitFor(() => expect(document.querySelectorAll(".area-display img")).toHaveLength(2));
    expect(mock.callsOf("capture_preview")).toEqual([
      { displayId: left.id, maxWidth: 960 },
      { displayId: leftOfPrimary.id, maxWidth: 960 },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Take new stills of the screens" }));
    await waitFor(() => expect(mock.callsOf("capture_preview")).toHaveLength(4));
  });

  it("without a stored area the default one of the primary display shows, and spans are counted", () => {
    host().reject("capture_preview", "no");
    const onChange = vi.fn();
    const { rerender } = render(<AreaPicker displays={[right, left]} area={null} locked={false} live={false} onChange={onChange} />);
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("Area of the desktop: 960 by 540 pixels at 480, 270");
    rerender(<AreaPicker displays={[right, left]} area={desk(1800, 100, 400, 300)} locked={false} live={false} onChange={onChange} />);
    expect(document.querySelector(".area-rect")!.textContent).toBe("400 × 300 · 2 screens");
  });
});

describe("the sound app list", () => {
  const app = (exe: string, active = false, running = true): AudioApp => ({ exe, name: exe.replace(/\.exe$/i, ""), active, running });
  it.each([
    ["chosen programs the answer lacks are added, not active, not running", [app("firefox")], ["Game.exe"], [app("firefox"), app("Game.exe", false, false)]],
    ["a chosen program in another case is the listed one", [app("Game.exe", true)], ["game.EXE", "GAME.exe"], [app("Game.exe", true)]],
    ["case variants among the chosen are added once", [], ["Voice", "voice"], [app("Voice", false, false)]],
  ])("%s", (_name, listed, chosen, merged) => expect(mergeAudioApps(listed, chosen)).toEqual(merged));

  it.each([
    ["ticking adds the program file", ["a"], "Game.exe", true, ["a", "Game.exe"]],
    ["unticking removes every case variant", ["game.exe", "a", "GAME.EXE"], "Game.exe", false, ["a"]],
  ])("%s", (_name, chosen, exe, on, out) => expect(tickAudioApp(chosen, exe, on)).toEqual(out));
});

describe("SoundPanel", () => {
  function panel(over: Partial<Settings>, extra: { locked?: boolean; devices?: { inputs: string[]; outputs: string[] } | null; auto?: boolean } = {}) {
    const settings = sampleSettings(over);
    const set = vi.fn();
    const onAuto = vi.fn();
    const view = render(
      <SoundPanel
        settings={settings}
        set={set}
        devices={extra.devices === undefined ? { inputs: ["USB Mic"], outputs: [] } : extra.devices}
        locked={extra.locked ?? false}
        auto={extra.auto ? settings.autoCapture : undefined}
        onAuto={extra.auto ? onAuto : undefined}
      />,
    );
    return { set, onAuto, view };
  }

  it("lists the apps playing sound with the chosen ones; ticks write the list; Refresh asks again", async () => {
    const mock = host();
    mock.reply("list_audio_apps", [
      { exe: "Game.exe", name: "Game", active: true, running: true },
      { exe: "firefox", name: "firefox", active: false, running: true },
    ]);
    const { set } = panel({ audioSource: "apps", audioApps: ["game.exe", "Voice.exe", "GAME.EXE"] });
    const group = await screen.findByRole("group", { name: "Apps to capture sound from" });
    await waitFor(() => expect(within(group).getAllByRole("checkbox")).toHaveLength(3));
    expect(within(group).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Gameplaying", "firefoxquiet", "Voiceclosed"]);
    expect(screen.getByText("2 chosen")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Game.exe"));
    expect(set).toHaveBeenLastCalledWith("audioApps", ["Voice.exe"]);
    fireEvent.click(screen.getByTitle("firefox"));
    expect(set).toHaveBeenLastCalledWith("audioApps", ["game.exe", "Voice.exe", "GAME.EXE", "firefox"]);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(mock.callsOf("list_audio_apps")).toHaveLength(2));
  });

  it("an empty answer and a failed one say so", async () => {
    const mock = host();
    mock.reply("list_audio_apps", []);
    const { view } = panel({ audioSource: "apps" });
    await screen.findByText("Nothing is playing sound. Start the game, then refresh.");
    expect(screen.getByText("None chosen: clips will have no app sound")).toBeTruthy();
    view.unmount();
    mock.reject("list_audio_apps", { code: "pulse", message: "The sound server is not running." });
    panel({ audioSource: "apps" });
    await screen.findByText("The sound server is not running.");
  });

  it("the microphone: on writes default; an unplugged device reads not connected; choosing writes it", () => {
    host();
    const { set, view } = panel({ microphone: null });
    expect(screen.queryByLabelText("Microphone device")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Microphone" }));
    expect(set).toHaveBeenLastCalledWith("microphone", "default");
    view.unmount();
    const second = panel({ microphone: "Old Headset" });
    const select = screen.getByLabelText("Microphone device") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Default input", "USB Mic", "Old Headset (not connected)"]);
    fireEvent.change(select, { target: { value: "USB Mic" } });
    expect(second.set).toHaveBeenLastCalledWith("microphone", "USB Mic");
    fireEvent.click(screen.getByRole("switch", { name: "Microphone" }));
    expect(second.set).toHaveBeenLastCalledWith("microphone", null);
  });

  it("the device select waits for the devices; the window's app is offered only for window capture", () => {
    host();
    const { view } = panel({ microphone: "default", captureSource: "screens" }, { devices: null });
    expect((screen.getByLabelText("Microphone device") as HTMLSelectElement).disabled).toBe(true);
    expect([...(screen.getByLabelText("Sound to capture") as HTMLSelectElement).options].map((o) => o.value)).toEqual(["system", "apps"]);
    expect(screen.getByText("A sound track per app").title).toBe(
      "Each app that has sound when capture starts also gets its own track, after the mix (up to 6). Apps that start later are only in the mix.",
    );
    view.unmount();
    panel({ captureSource: "window", audioSource: "window" });
    expect([...(screen.getByLabelText("Sound to capture") as HTMLSelectElement).options].map((o) => o.value)).toEqual(["system", "apps", "window"]);
    expect(screen.queryByText("A sound track per app")).toBeNull();
  });

  it("while capturing the sound settings are locked but the auto-start selects stay usable and the summary follows", () => {
    host().reply("list_audio_apps", []);
    const settings = { audioSource: "apps" as const, audioApps: ["Game.exe"], microphone: "USB Mic", autoCapture: { ...sampleSettings().autoCapture, enabled: true, sound: "sameAsCapture" as const } };
    const { onAuto } = panel(settings, { locked: true, auto: true });
    expect((screen.getByRole("switch", { name: "App sound" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByLabelText("Sound to capture") as HTMLSelectElement).disabled).toBe(true);
    expect(screen.getByText("When auto-start begins capture")).toBeTruthy();
    const appSound = screen.getByRole("combobox", { name: "App sound" }) as HTMLSelectElement;
    expect(appSound.disabled).toBe(false);
    fireEvent.change(appSound, { target: { value: "off" } });
    expect(onAuto).toHaveBeenCalledWith({ sound: "off" });
    const mic = screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement;
    expect(mic.disabled).toBe(false);
    fireEvent.change(mic, { target: { value: "on" } });
    expect(onAuto).toHaveBeenLastCalledWith({ microphone: "on" });
    expect(screen.getByText(/^Records: /).textContent).toBe("Records: sound from Game + microphone (USB Mic)");
  });

  it("no auto-start part without auto-capture support or while auto-start is off", () => {
    host();
    const { view } = panel({});
    expect(screen.queryByText("When auto-start begins capture")).toBeNull();
    view.unmount();
    panel({}, { auto: true });
    expect(screen.queryByText("When auto-start begins capture")).toBeNull();
  });
});
