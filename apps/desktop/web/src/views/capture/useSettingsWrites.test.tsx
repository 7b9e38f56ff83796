// The Capture view's settings writes: none before the settings are loaded or when nothing
// changes; a second write before the first is stored builds on the first; a refused write is an
// error toast; several screens saved as separate videos go back to one picture while idle.
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { AppProvider, useApp } from "../../app/AppProvider";
import type { Settings } from "../../bridge/types";
import { mockHost, sampleSettings } from "../../test/fixtures";
import { useSettingsWrites } from "./useSettingsWrites";

const wrapper = ({ children }: { children: ReactNode }) => <AppProvider>{children}</AppProvider>;

// The hook over the provider's settings, as the view uses it.
function useWrites(capturing = false) {
  const app = useApp();
  return { app, writes: useSettingsWrites(app.settings, capturing) };
}

const written = (host: ReturnType<typeof mockHost>) => host.callsOf("update_settings").map((a) => a.settings as Settings);

describe("useSettingsWrites", () => {
  it("writes nothing before the settings are loaded", async () => {
    const host = mockHost().reply("get_settings", () => new Promise(() => {}));
    const { result } = renderHook(() => useWrites(), { wrapper });
    await waitFor(() => expect(host.callsOf("get_settings")).toHaveLength(1));
    act(() => result.current.writes.set("fps", 30));
    expect(written(host)).toEqual([]);
  });

  it("writes a field only when it changes, and a second write builds on the first", async () => {
    const stored = deferredWrites();
    const host = mockHost({ settings: sampleSettings({ fps: 60 }) }).reply("update_settings", stored.reply);
    const { result } = renderHook(() => useWrites(), { wrapper });
    await waitFor(() => expect(result.current.app.settings).not.toBeNull());
    act(() => result.current.writes.set("fps", 60));
    expect(written(host)).toEqual([]);
    act(() => {
      result.current.writes.set("fps", 30);
      result.current.writes.setAuto("enabled", true);
    });
    await waitFor(() => expect(written(host)).toHaveLength(2));
    expect(written(host)[0]).toMatchObject({ fps: 30, autoCapture: { enabled: false } });
    expect(written(host)[1]).toMatchObject({ fps: 30, autoCapture: { enabled: true } });
    stored.releaseAll();
    await waitFor(() => expect(result.current.app.settings?.autoCapture.enabled).toBe(true));
  });

  it("a refused write is an error toast", async () => {
    mockHost().reject("update_settings", { code: "invalid", message: "fps must be 1 to 240." });
    const { result } = renderHook(() => useWrites(), { wrapper });
    await waitFor(() => expect(result.current.app.settings).not.toBeNull());
    act(() => result.current.writes.set("fps", 500));
    await waitFor(() => expect(result.current.app.toasts.map((t) => t.message)).toEqual(["fps must be 1 to 240."]));
  });

  it("while idle, separate videos of several screens are written back to one picture; not while capturing", async () => {
    const host = mockHost({ settings: sampleSettings({ multiDisplayOutput: "separate" }) });
    const { result, rerender } = renderHook(({ capturing }) => useWrites(capturing), { wrapper, initialProps: { capturing: true } });
    await waitFor(() => expect(result.current.app.settings).not.toBeNull());
    expect(written(host)).toEqual([]);
    rerender({ capturing: false });
    await waitFor(() => expect(written(host).map((s) => s.multiDisplayOutput)).toEqual(["combined"]));
  });
});

// update_settings answers that the test releases one by one, so that writes overlap.
function deferredWrites() {
  const waiting: (() => void)[] = [];
  return {
    reply: ({ settings }: Record<string, unknown>) => new Promise((resolve) => waiting.push(() => resolve(settings))),
    releaseAll: () => waiting.splice(0).forEach((go) => go()),
  };
}
