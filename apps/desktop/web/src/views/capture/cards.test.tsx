import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { Settings } from "../../bridge/types";
import { mockHost, sampleItem, sampleSettings } from "../../test/fixtures";
import { installMatchMedia } from "../../test/media";
import { CapturePage } from "./CapturePage";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((a) => {
    resolve = a;
  });
  return { promise, resolve };
}

describe("the Capture view's cards", () => {
  it("a close mode that changes two fields of auto-start writes both, also before the first write is stored", async () => {
    installMatchMedia(1400);
    const settings = sampleSettings({ autoCapture: { ...sampleSettings().autoCapture, enabled: true, stopWhenClosed: false, reviewWhenClosed: false } });
    const host = mockHost({ settings });
    const stored = deferred<Settings>();
    host
      .reply("list_displays", [])
      .reply("list_audio_devices", { inputs: [], outputs: [] })
      .reply("buffer_kept", null)
      .reply("buffer_room", { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8 * 2 ** 30, autoMemoryBytes: 536870912 })
      .reply("auto_capture_support", { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true })
      .reply("library_list", [sampleItem({ title: "Newest", createdAt: "2026-03-06T10:00:00+01:00" }), sampleItem({ id: "imp", kind: "import", title: "Imported", createdAt: "2026-03-07T10:00:00+01:00" })])
      .reply("update_settings", () => stored.promise);
    render(
      <AppProvider>
        <CapturePage onOpenLibrary={() => {}} onOpenSettings={() => {}} reviewRequest={0} />
      </AppProvider>,
    );
    const title = (await screen.findByRole("textbox", { name: "Title — click to rename" })) as HTMLInputElement;
    expect(title.value).toBe("Newest");
    const close = (await screen.findByRole("combobox", { name: "When it closes" })) as HTMLSelectElement;
    expect(close.value).toBe("keep");
    fireEvent.change(close, { target: { value: "review" } });
    await waitFor(() => expect(host.callsOf("update_settings")).toHaveLength(2));
    const last = host.callsOf("update_settings")[1].settings as Settings;
    expect([last.autoCapture.stopWhenClosed, last.autoCapture.reviewWhenClosed]).toEqual([true, true]);
  });
});
