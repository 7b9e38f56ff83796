import { act, render, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockIpc } from "../bridge/mock";
import type { EngineEvent } from "../bridge/types";
import { applyHighlight, currentHighlightId } from "../lib/prefs";
import { resetServerAccount } from "../server/account";
import { isUploading, serverLinkOf, uploadProgressOf } from "../server/uploads";
import { mockHost, sampleAppSettings, sampleItem, sampleSettings, sampleStatus, sampleTools } from "../test/fixtures";
import { AppProvider, useApp, type AppState } from "./AppProvider";
import { usePref } from "./usePref";

const wrapper = ({ children }: { children: ReactNode }) => <AppProvider>{children}</AppProvider>;

async function mount(host: MockIpc) {
  const view = renderHook(() => useApp(), { wrapper });
  await waitFor(() => expect(view.result.current.appSettings).not.toBeNull());
  await waitFor(() => expect(host.listenerCount("clips://event")).toBe(1));
  return view;
}

function emit(host: MockIpc, event: EngineEvent) {
  act(() => host.emit("clips://event", event));
}

const state = (view: { result: { current: AppState } }) => view.result.current;

afterEach(() => {
  vi.useRealTimers();
  resetServerAccount();
  applyHighlight("paper", false);
});

describe("useApp", () => {
  it("throws outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useApp())).toThrow("useApp outside AppProvider");
  });
});

describe("loading at mount", () => {
  it("loads both records, the status and the tools at once", async () => {
    const host = mockHost({ status: sampleStatus({ capturing: true, bufferedSeconds: 12 }) });
    const view = await mount(host);
    await waitFor(() => expect(state(view).tools).toEqual(sampleTools));
    expect(state(view).settings).toEqual(sampleSettings());
    expect(state(view).status.capturing).toBe(true);
    expect(host.calls.slice(0, 4).map((c) => c.cmd)).toEqual(["get_settings", "get_app_settings", "get_status", "get_tools"]);
  });

  it("turns load failures into error toasts and keeps the default status", async () => {
    const host = mockHost();
    host.reject("get_settings", { code: "io", message: "Could not read settings." });
    host.reject("get_tools", { code: "ffmpeg", message: "FFmpeg is broken." });
    host.reject("get_status", "boom");
    const view = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(state(view).toasts).toHaveLength(2));
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual(
      expect.arrayContaining([["error", "Could not read settings."], ["error", "FFmpeg is broken."]]),
    );
    expect(state(view).settings).toBeNull();
    expect(state(view).tools).toBeNull();
    expect(state(view).status).toMatchObject({ capturing: false, recording: false, bufferedSeconds: 0, error: null });
  });
});

describe("preferences at start", () => {
  it("adds local-only preferences to the ui map, and the map's value wins over local storage", async () => {
    localStorage.setItem("zavo.sidebar", "closed");
    localStorage.setItem("zavo.preview", "0");
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { preview: "2", theme: "mint" } }) });
    const view = await mount(host);
    expect(host.callsOf("update_app_settings")).toEqual([
      { settings: sampleAppSettings({ ui: { preview: "2", theme: "mint", sidebar: "closed" } }) },
    ]);
    expect(state(view).appSettings?.ui).toEqual({ preview: "2", theme: "mint", sidebar: "closed" });
    expect(localStorage.getItem("zavo.preview")).toBe("2");
    expect(currentHighlightId()).toBe("mint");
  });

  it("stores nothing when local storage has nothing the map lacks", async () => {
    localStorage.setItem("zavo.preview", "0");
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { preview: "2" } }) });
    await mount(host);
    expect(host.callsOf("update_app_settings")).toEqual([]);
  });

  it("keeps the warning memory and the postponed update out of the sweep, however large", async () => {
    const memory = JSON.stringify(Array.from({ length: 50 }, (_, i) => `A long warning text that the engine sent, number ${i}.`.repeat(2)));
    expect(memory.length).toBeGreaterThan(4096);
    localStorage.setItem("zavo.seenWarnings", memory);
    localStorage.setItem("zavo.update.later", JSON.stringify({ version: "0.3.8", until: Date.now() + 1000 }));
    localStorage.setItem("zavo.nameOnSave", "1");
    const host = mockHost();
    host.reply("update_app_settings", ({ settings }) => {
      const ui = (settings as { ui: Record<string, string> }).ui;
      for (const [name, value] of Object.entries(ui))
        if (value.length > 4096) throw { code: "invalid", message: `The UI preference "${name}" is longer than 4096 bytes.` };
      return settings;
    });
    const view = await mount(host);
    expect(host.callsOf("update_app_settings")).toHaveLength(1);
    expect(state(view).appSettings?.ui).toEqual({ nameOnSave: "1" });
    expect(localStorage.getItem("zavo.seenWarnings")).toBe(memory);
  });

  it("stale copies of the local memories in the ui map are not written back", async () => {
    localStorage.setItem("zavo.seenWarnings", '["seen this run"]');
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { seenWarnings: "[]", "update.later": '{"version":"0.3.8","until":1}' } }) });
    await mount(host);
    expect(localStorage.getItem("zavo.seenWarnings")).toBe('["seen this run"]');
    expect(localStorage.getItem("zavo.update.later")).toBeNull();
  });

  it("a refused merge keeps the loaded record", async () => {
    localStorage.setItem("zavo.sidebar", "open");
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { preview: "1" } }) });
    host.reject("update_app_settings", { code: "invalid", message: "Too many UI preferences (at most 64)." });
    const view = await mount(host);
    expect(state(view).appSettings?.ui).toEqual({ preview: "1" });
    expect(state(view).toasts).toEqual([]);
  });

  it("a record without ui is taken unchanged and nothing is mirrored", async () => {
    localStorage.setItem("zavo.sidebar", "open");
    const { ui: _ui, ...bare } = sampleAppSettings();
    const host = mockHost({ appSettings: bare });
    const view = await mount(host);
    expect(state(view).appSettings).toEqual(bare);
    expect(host.callsOf("update_app_settings")).toEqual([]);
  });
});

describe("engine events", () => {
  it("status: sets the status and adds its error as a warning every time", async () => {
    localStorage.setItem("zavo.seenWarnings", JSON.stringify(["Encoder failed."]));
    const host = mockHost();
    const view = await mount(host);
    const before = state(view).statusAt;
    emit(host, { type: "status", ...sampleStatus({ capturing: true, bufferedSeconds: 30, error: "Encoder failed." }) });
    expect(state(view).status).toEqual(sampleStatus({ capturing: true, bufferedSeconds: 30, error: "Encoder failed." }));
    expect(state(view).status).not.toHaveProperty("type");
    expect(state(view).statusAt).toBeGreaterThanOrEqual(before);
    expect(state(view).warnings.map((w) => w.message)).toEqual(["Encoder failed."]);
  });

  it("libraryChanged raises the library version", async () => {
    const host = mockHost();
    const view = await mount(host);
    emit(host, { type: "libraryChanged" });
    emit(host, { type: "libraryChanged" });
    expect(state(view).libraryVersion).toBe(2);
  });

  it("clipSaved: last saved, library version and a toast with whole seconds", async () => {
    const host = mockHost();
    const view = await mount(host);
    const item = sampleItem({ durationSeconds: 29.6 });
    emit(host, { type: "clipSaved", item });
    expect(state(view).lastSaved).toEqual(item);
    expect(state(view).libraryVersion).toBe(1);
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([["success", "Clip saved — 30 s"]]);
    expect(host.callsOf("upload")).toEqual([]);
  });

  it("a clip saved while capture falls behind, and a save's notice while it waits, are toasts", async () => {
    const host = mockHost();
    const view = await mount(host);
    emit(host, { type: "saveNotice", message: "Saving the clip… (the library is still loading)" });
    emit(host, { type: "clipSaved", item: sampleItem({ durationSeconds: 20 }), behindSeconds: 7 });
    emit(host, { type: "clipSaved", item: sampleItem({ durationSeconds: 12 }), picturesLeftOut: true });
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([
      ["info", "Saving the clip… (the library is still loading)"],
      ["success", "Clip saved — 20 s; capture is falling behind, so the clip ends 7 s before now"],
      ["success", "Clip saved — 12 s; capture is falling behind, so the clip holds fewer pictures than it should"],
    ]);
    expect(state(view).warnings).toEqual([]);
  });

  it("clipSaved with quick upload on but no clip-server target uploads nothing", async () => {
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { zavoAutoUpload: "1" } }) });
    const view = await mount(host);
    emit(host, { type: "clipSaved", item: sampleItem() });
    await act(async () => {});
    expect(state(view).toasts).toHaveLength(1);
    expect(host.calls.map((c) => c.cmd)).not.toContain("target_has_secret");
    expect(host.callsOf("upload")).toEqual([]);
  });

  it("clipSaved with quick upload on leaves the upload to the program and shows its progress and link", async () => {
    const target = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
    const settings = sampleSettings({ targets: [target] });
    const host = mockHost({ settings, appSettings: sampleAppSettings({ ui: { zavoAutoUpload: "1", zavoDefaultAdded: "1" } }) });
    const view = await mount(host);
    await waitFor(() => expect(state(view).settings).not.toBeNull());
    await waitFor(() => expect(host.listenerCount("clips://upload-progress")).toBeGreaterThan(0));
    const item = sampleItem({ id: "AUTO-PROVIDER", title: "Ace" });
    emit(host, { type: "clipSaved", item });
    await act(async () => {});
    // The program uploads the clip itself, page or none: the page asks nothing.
    expect(host.calls.map((c) => c.cmd)).not.toContain("upload");
    expect(host.calls.map((c) => c.cmd)).not.toContain("target_has_secret");
    const progress = { id: item.id, targetId: "zavo", uploadedBytes: 50, totalBytes: 200 };
    act(() => host.emit("clips://upload-progress", { ...progress, auto: { stage: "sending" } }));
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 0.25, processing: false });
    expect(isUploading(item.id)).toBe(true);
    const url = "https://clips.test/c/r1";
    act(() =>
      host.emit("clips://upload-progress", {
        ...progress,
        uploadedBytes: 200,
        auto: { stage: "uploaded", url, remoteId: "r1", processing: false },
      }),
    );
    expect(state(view).toasts.map((t) => t.message)).toEqual(["Clip saved — 30 s", `Uploaded to Zavo: ${url}`]);
    expect(serverLinkOf(item, settings)?.url).toBe(url);
    expect(uploadProgressOf(item.id)).toBeUndefined();
    expect(isUploading(item.id)).toBe(false);
  });

  it("an automatic upload's failure is an error toast with the native message", async () => {
    const host = mockHost();
    const view = await mount(host);
    await waitFor(() => expect(host.listenerCount("clips://upload-progress")).toBeGreaterThan(0));
    const message = "No Zavo key is stored for \"Zavo\". Sign in under Settings → Zavo.";
    act(() =>
      host.emit("clips://upload-progress", {
        id: "AUTO-FAILS",
        targetId: "zavo",
        uploadedBytes: 0,
        totalBytes: 0,
        auto: { stage: "failed", code: "invalid", message },
      }),
    );
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([["error", message]]);
    expect(isUploading("AUTO-FAILS")).toBe(false);
  });

  it("recordingSaved: last saved, library version and a toast", async () => {
    const host = mockHost();
    const view = await mount(host);
    const item = sampleItem({ kind: "recording" });
    emit(host, { type: "recordingSaved", item });
    expect(state(view).lastSaved).toEqual(item);
    expect(state(view).libraryVersion).toBe(1);
    expect(state(view).toasts.map((t) => t.message)).toEqual(["Recording saved"]);
  });

  it("captureStopped: a warning with the error, then the status asked again", async () => {
    const host = mockHost({ status: sampleStatus({ capturing: true }) });
    const view = await mount(host);
    await waitFor(() => expect(state(view).status.capturing).toBe(true));
    host.reply("get_status", sampleStatus({ capturing: false }));
    emit(host, { type: "captureStopped", error: "FFmpeg stopped." });
    expect(state(view).warnings.map((w) => w.message)).toEqual(["Capture stopped: FFmpeg stopped."]);
    await waitFor(() => expect(state(view).status.capturing).toBe(false));
    emit(host, { type: "captureStopped", error: null });
    expect(state(view).warnings).toHaveLength(1);
    await waitFor(() => expect(host.callsOf("get_status")).toHaveLength(3));
  });

  it("warning: shown once per text, and a text seen in an earlier run is not shown again", async () => {
    localStorage.setItem("zavo.seenWarnings", JSON.stringify(["Seen before."]));
    const host = mockHost();
    const view = await mount(host);
    emit(host, { type: "warning", message: "Memory cap reached." });
    emit(host, { type: "warning", message: "Memory cap reached." });
    emit(host, { type: "warning", message: "Seen before." });
    expect(state(view).warnings.map((w) => w.message)).toEqual(["Memory cap reached."]);
    expect(JSON.parse(localStorage.getItem("zavo.seenWarnings")!)).toEqual(["Seen before.", "Memory cap reached."]);
    emit(host, { type: "status", ...sampleStatus({ error: "Seen before." }) });
    expect(state(view).warnings.map((w) => w.message)).toEqual(["Memory cap reached.", "Seen before."]);
  });

  it("warning memory keeps the last 50 texts and survives a broken memory", async () => {
    localStorage.setItem("zavo.seenWarnings", JSON.stringify(Array.from({ length: 50 }, (_, i) => `w${i}`)));
    const host = mockHost();
    const view = await mount(host);
    emit(host, { type: "warning", message: "new" });
    const kept = JSON.parse(localStorage.getItem("zavo.seenWarnings")!);
    expect(kept).toHaveLength(50);
    expect(kept[0]).toBe("w1");
    expect(kept[49]).toBe("new");
    localStorage.setItem("zavo.seenWarnings", "{not json");
    emit(host, { type: "warning", message: "after a broken memory" });
    expect(state(view).warnings.map((w) => w.message)).toContain("after a broken memory");
  });

  it.each([
    [{ action: "started", trigger: "Deep Rock", message: null }, "toast", "info", "Capture started: Deep Rock"],
    [{ action: "stopped", trigger: "Deep Rock", message: null }, "toast", "info", "Capture stopped: Deep Rock closed"],
    [{ action: "failed", trigger: "Deep Rock", message: "No display." }, "warning", null, "Capture did not start for Deep Rock: No display."],
    [{ action: "failed", trigger: "Deep Rock", message: null }, "warning", null, "Capture did not start for Deep Rock: unknown error"],
  ])("autoCapture %o gives a %s", async (fields, kind, toastKind, message) => {
    const host = mockHost();
    const view = await mount(host);
    emit(host, { type: "autoCapture", ...fields });
    if (kind === "toast") {
      expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([[toastKind, message]]);
      expect(state(view).warnings).toEqual([]);
    } else {
      expect(state(view).warnings.map((w) => w.message)).toEqual([message]);
      expect(state(view).toasts).toEqual([]);
    }
  });

  it("bufferKept and unknown types change nothing", async () => {
    const host = mockHost();
    const view = await mount(host);
    const before = state(view);
    emit(host, { type: "bufferKept", trigger: "x", snapshot: {} as never });
    emit(host, { type: "somethingNew" } as unknown as EngineEvent);
    expect(state(view)).toBe(before);
  });
});

describe("toasts and warnings", () => {
  it("a fifth toast pushes out the oldest; ids come from one counter with the warnings", async () => {
    const host = mockHost();
    const view = await mount(host);
    act(() => state(view).toast("info", "t1"));
    emit(host, { type: "warning", message: "w1" });
    act(() => {
      for (const m of ["t2", "t3", "t4", "t5"]) state(view).toast("success", m);
    });
    expect(state(view).toasts.map((t) => t.message)).toEqual(["t2", "t3", "t4", "t5"]);
    const ids = [...state(view).toasts.map((t) => t.id), ...state(view).warnings.map((w) => w.id)].sort((a, b) => a - b);
    expect(ids).toEqual([2, 3, 4, 5, 6]);
  });

  it("a sixth distinct warning pushes out the oldest; dismissing removes one", async () => {
    const host = mockHost();
    const view = await mount(host);
    for (const m of ["a", "b", "c", "d", "e", "f"]) emit(host, { type: "warning", message: m });
    expect(state(view).warnings.map((w) => w.message)).toEqual(["b", "c", "d", "e", "f"]);
    act(() => state(view).dismissWarning(state(view).warnings[0].id));
    expect(state(view).warnings.map((w) => w.message)).toEqual(["c", "d", "e", "f"]);
  });

  it("an error toast stays 8 s, a success or info toast 4 s", async () => {
    const host = mockHost();
    const view = await mount(host);
    vi.useFakeTimers();
    act(() => {
      state(view).toast("error", "bad");
      state(view).toast("success", "good");
      state(view).toast("info", "note");
    });
    act(() => vi.advanceTimersByTime(3999));
    expect(state(view).toasts).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(state(view).toasts.map((t) => t.message)).toEqual(["bad"]);
    act(() => vi.advanceTimersByTime(3999));
    expect(state(view).toasts).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(state(view).toasts).toEqual([]);
  });

  it("attempt gives the result, or an error toast and nothing", async () => {
    const host = mockHost();
    const view = await mount(host);
    await expect(state(view).attempt(async () => 5)).resolves.toBe(5);
    let result: unknown = "unset";
    await act(async () => {
      result = await state(view).attempt(() => Promise.reject({ code: "io", message: "Disk full." }));
    });
    expect(result).toBeUndefined();
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([["error", "Disk full."]]);
  });
});

describe("saving", () => {
  it("saveSettings takes over the reply and asks for the tools only when the FFmpeg path changed", async () => {
    const host = mockHost();
    const view = await mount(host);
    await waitFor(() => expect(state(view).settings).not.toBeNull());
    const toolsAsked = () => host.callsOf("get_tools").length;
    const asked = toolsAsked();
    await act(async () => {
      await state(view).saveSettings({ ...state(view).settings!, fps: 30 });
    });
    expect(state(view).settings?.fps).toBe(30);
    expect(toolsAsked()).toBe(asked);
    await act(async () => {
      await state(view).saveSettings({ ...state(view).settings!, ffmpegPath: "/opt/ffmpeg/ffmpeg" });
    });
    expect(toolsAsked()).toBe(asked + 1);
  });

  it("saveSettings rejects to the caller and changes nothing", async () => {
    const host = mockHost();
    const view = await mount(host);
    await waitFor(() => expect(state(view).settings).not.toBeNull());
    host.reject("update_settings", { code: "invalid", message: "Stop capture first." });
    await expect(state(view).saveSettings({ ...state(view).settings!, fps: 30 })).rejects.toEqual({ code: "invalid", message: "Stop capture first." });
    expect(state(view).settings?.fps).toBe(60);
  });

  it("a stored save resolves when the tools cannot be fetched after it; the tools error shows on its own", async () => {
    const host = mockHost();
    const view = await mount(host);
    await waitFor(() => expect(state(view).tools).not.toBeNull());
    const before = state(view).tools;
    host.reject("get_tools", { code: "ffmpeg", message: "The chosen FFmpeg does not start." });
    let stored: unknown;
    await act(async () => {
      stored = await state(view).saveSettings({ ...state(view).settings!, ffmpegPath: "/opt/ffmpeg/ffmpeg" });
    });
    expect((stored as { ffmpegPath: string }).ffmpegPath).toBe("/opt/ffmpeg/ffmpeg");
    expect(state(view).settings?.ffmpegPath).toBe("/opt/ffmpeg/ffmpeg");
    expect(state(view).tools).toBe(before);
    expect(state(view).toasts.map((t) => [t.kind, t.message])).toEqual([["error", "The chosen FFmpeg does not start."]]);
  });

  it("saveAppSettings and refreshTools take over the replies", async () => {
    const host = mockHost();
    const view = await mount(host);
    host.reply("update_app_settings", () => sampleAppSettings({ closeToTray: false }));
    await act(async () => {
      await state(view).saveAppSettings(sampleAppSettings());
    });
    expect(state(view).appSettings?.closeToTray).toBe(false);
    host.reply("refresh_tools", { ...sampleTools, version: "6.0" });
    await act(async () => {
      await state(view).refreshTools();
    });
    expect(state(view).tools?.version).toBe("6.0");
  });
});

describe("usePref", () => {
  function Probe({ name, fallback, out }: { name: string; fallback: string; out: { value?: string; set?: (v: string) => void } }) {
    const [value, set] = usePref(name, fallback);
    out.value = value;
    out.set = set;
    return null;
  }

  it("reads the ui entry, else local storage, else the default", async () => {
    localStorage.setItem("zavo.preview", "0");
    mockHost({ appSettings: sampleAppSettings({ ui: { sidebar: "open" } }) });
    const sidebar: { value?: string } = {};
    const preview: { value?: string } = {};
    const filter: { value?: string } = {};
    render(
      <AppProvider>
        <Probe name="sidebar" fallback="auto" out={sidebar} />
        <Probe name="preview" fallback="1" out={preview} />
        <Probe name="libraryFilter" fallback="all" out={filter} />
      </AppProvider>,
    );
    await waitFor(() => expect(sidebar.value).toBe("open"));
    expect(filter.value).toBe("all");
    await waitFor(() => expect(preview.value).toBe("0"));
  });

  it("the setter writes local storage and the desktop settings with the one entry replaced", async () => {
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { sidebar: "auto", theme: "sky" } }) });
    const out: { value?: string; set?: (v: string) => void } = {};
    render(
      <AppProvider>
        <Probe name="sidebar" fallback="auto" out={out} />
      </AppProvider>,
    );
    await waitFor(() => expect(host.listenerCount("clips://event")).toBe(1));
    await waitFor(() => expect(host.callsOf("get_app_settings")).toHaveLength(1));
    await act(async () => {});
    act(() => out.set!("closed"));
    await waitFor(() => expect(host.callsOf("update_app_settings")).toHaveLength(1));
    expect(host.callsOf("update_app_settings")[0]).toEqual({ settings: sampleAppSettings({ ui: { sidebar: "closed", theme: "sky" } }) });
    expect(localStorage.getItem("zavo.sidebar")).toBe("closed");
    expect(out.value).toBe("closed");
  });

  it("a refused store keeps the value locally", async () => {
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { copySizes: "" } }) });
    host.reject("update_app_settings", { code: "invalid", message: 'The UI preference "copySizes" is longer than 4096 bytes.' });
    const out: { value?: string; set?: (v: string) => void } = {};
    render(
      <AppProvider>
        <Probe name="copySizes" fallback="" out={out} />
      </AppProvider>,
    );
    await waitFor(() => expect(host.callsOf("get_app_settings")).toHaveLength(1));
    await act(async () => {});
    const big = "x".repeat(5000);
    await act(async () => out.set!(big));
    await waitFor(() => expect(host.callsOf("update_app_settings")).toHaveLength(1));
    expect(out.value).toBe(big);
    expect(localStorage.getItem("zavo.copySizes")).toBe(big);
  });

  // The program's automatic upload reads only the stored map: for its two preferences a store
  // the program refused puts the control back, with the refusal's text.
  it.each([
    { name: "zavoAutoUpload", fallback: "0", from: "0", to: "1", refused: true, shown: "0" },
    { name: "zavoVisibility", fallback: "unlisted", from: "public", to: "unlisted", refused: true, shown: "public" },
    { name: "zavoAutoUpload", fallback: "0", from: "0", to: "1", refused: false, shown: "1" },
    { name: "zavoVisibility", fallback: "unlisted", from: "public", to: "unlisted", refused: false, shown: "unlisted" },
  ])("$name from $from to $to, store refused: $refused, shows $shown", async ({ name, fallback, from, to, refused, shown }) => {
    const message = "Could not write app-settings.json: No space left on device";
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { [name]: from } }) });
    if (refused) host.reject("update_app_settings", { code: "io", message });
    const out: { value?: string; set?: (v: string) => void } = {};
    const view = renderHook(() => useApp(), {
      wrapper: ({ children }) => (
        <AppProvider>
          <Probe name={name} fallback={fallback} out={out} />
          {children}
        </AppProvider>
      ),
    });
    await waitFor(() => expect(view.result.current.appSettings).not.toBeNull());
    await act(async () => {});
    await act(async () => out.set!(to));
    await waitFor(() => expect(host.callsOf("update_app_settings")).toHaveLength(1));
    await act(async () => {});
    expect(out.value).toBe(shown);
    expect(localStorage.getItem(`zavo.${name}`)).toBe(shown);
    expect(view.result.current.appSettings?.ui?.[name]).toBe(shown);
    const errors = view.result.current.toasts.filter((t) => t.kind === "error").map((t) => t.message);
    expect(errors).toEqual(refused ? [message] : []);
  });

  it("two preferences set at once both reach the desktop settings", async () => {
    mockHost({ appSettings: sampleAppSettings({ ui: {} }) });
    const a: { set?: (v: string) => void } = {};
    const b: { set?: (v: string) => void } = {};
    const view = renderHook(() => useApp(), {
      wrapper: ({ children }) => (
        <AppProvider>
          <Probe name="nameOnSave" fallback="0" out={a} />
          <Probe name="actionsOnSave" fallback="1" out={b} />
          {children}
        </AppProvider>
      ),
    });
    await waitFor(() => expect(view.result.current.appSettings).not.toBeNull());
    act(() => {
      a.set!("1");
      b.set!("0");
    });
    await waitFor(() => expect(view.result.current.appSettings?.ui).toEqual({ nameOnSave: "1", actionsOnSave: "0" }));
  });
});
