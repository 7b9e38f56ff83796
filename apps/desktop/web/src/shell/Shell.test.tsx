import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../app/AppProvider";
import type { MockIpc } from "../bridge/mock";
import { applyHighlight } from "../lib/prefs";
import { resetServerAccount } from "../server/account";
import { mockHost, sampleAppSettings, sampleSettings, sampleStatus, sampleTools } from "../test/fixtures";
import { installMatchMedia } from "../test/media";
import { Shell } from "./Shell";
import { resetAppVersion } from "./version";

function renderShell() {
  return render(
    <AppProvider>
      <Shell />
    </AppProvider>,
  );
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const nav = () => screen.getByRole("navigation", { name: "Main" });

async function ready(host: MockIpc) {
  renderShell();
  await waitFor(() => expect(host.listenerCount("clips://ui-action")).toBe(1));
  await waitFor(() => expect(screen.queryByText("Detecting FFmpeg…")).toBeNull());
}

beforeEach(() => {
  installMatchMedia(1180);
  resetAppVersion();
  resetServerAccount();
});

afterEach(() => {
  vi.useRealTimers();
  applyHighlight("paper", false);
});

describe("main area", () => {
  it("shows the busy indicator while the tools are not known", async () => {
    const host = mockHost();
    host.reply("get_tools", () => new Promise(() => {}));
    renderShell();
    expect(screen.getByText("Detecting FFmpeg…")).toBeTruthy();
    expect(screen.getByRole("status", { name: "Detecting FFmpeg" })).toBeTruthy();
  });

  it("switches views by clicking the sidebar entries", async () => {
    const host = mockHost();
    await ready(host);
    expect(heading()).toBe("Capture");
    fireEvent.click(within(nav()).getByTitle("Library (Ctrl+2)"));
    expect(heading()).toBe("Library");
    expect(within(nav()).getByTitle("Library (Ctrl+2)").getAttribute("aria-current")).toBe("page");
    expect(within(nav()).getByTitle("Capture (Ctrl+1)").className).toBe("nav-item");
    fireEvent.click(within(nav()).getByTitle("Settings (Ctrl+3)"));
    expect(heading()).toBe("Settings");
    fireEvent.click(within(nav()).getByTitle("Capture (Ctrl+1)"));
    expect(heading()).toBe("Capture");
  });

  it.each([
    [{ key: "2", ctrlKey: true }, "Library", true],
    [{ key: "3", metaKey: true }, "Settings", true],
    [{ key: "2", ctrlKey: true, shiftKey: true }, "Capture", false],
    [{ key: "2", ctrlKey: true, altKey: true }, "Capture", false],
    [{ key: "2" }, "Capture", false],
    [{ key: "4", ctrlKey: true }, "Capture", false],
  ])("key %o shows %s", async (keys, view, suppressed) => {
    const host = mockHost();
    await ready(host);
    const event = new KeyboardEvent("keydown", { ...keys, bubbles: true, cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(heading()).toBe(view);
    expect(event.defaultPrevented).toBe(suppressed);
  });

  it("Ctrl+1 comes back to Capture from another view", async () => {
    const host = mockHost();
    await ready(host);
    fireEvent.keyDown(window, { key: "3", ctrlKey: true });
    expect(heading()).toBe("Settings");
    fireEvent.keyDown(window, { key: "1", ctrlKey: true });
    expect(heading()).toBe("Capture");
  });
});

describe("without FFmpeg", () => {
  const noFfmpeg = { ...sampleTools, ffmpeg: null, ffprobe: null, version: null };

  it("Capture shows the first-run screen; Browse library opens Library, which stays reachable", async () => {
    const host = mockHost({ tools: noFfmpeg });
    await ready(host);
    expect(screen.getByRole("region", { name: "FFmpeg" })).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Browse library" }));
    expect(heading()).toBe("Library");
    fireEvent.click(within(nav()).getByTitle("Capture (Ctrl+1)"));
    expect(screen.getByRole("region", { name: "FFmpeg" })).toBeTruthy();
    fireEvent.click(within(nav()).getByTitle("Library (Ctrl+2)"));
    expect(heading()).toBe("Library");
  });

  it("Library shows the first-run screen until it is skipped; Settings never does", async () => {
    const host = mockHost({ tools: noFfmpeg });
    await ready(host);
    fireEvent.click(within(nav()).getByTitle("Library (Ctrl+2)"));
    expect(screen.getByRole("region", { name: "FFmpeg" })).toBeTruthy();
    fireEvent.click(within(nav()).getByTitle("Settings (Ctrl+3)"));
    expect(heading()).toBe("Settings");
    fireEvent.click(within(nav()).getByTitle("Capture (Ctrl+1)"));
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    expect(heading()).toBe("Settings");
  });
});

describe("the review action", () => {
  const reviewRequest = () => screen.getByRole("region", { name: "Capture" }).getAttribute("data-review-request");

  it("a reviewBuffer action waiting at start is taken on mount", async () => {
    const host = mockHost();
    host.reply("take_pending_ui_action", "reviewBuffer");
    await ready(host);
    await waitFor(() => expect(reviewRequest()).toBe("1"));
    expect(host.callsOf("take_pending_ui_action")).toHaveLength(1);
  });

  it("each reviewBuffer event switches to Capture and raises the request; other actions do nothing", async () => {
    const host = mockHost();
    await ready(host);
    expect(reviewRequest()).toBe("0");
    fireEvent.click(within(nav()).getByTitle("Library (Ctrl+2)"));
    act(() => host.emit("clips://ui-action", "somethingElse"));
    expect(heading()).toBe("Library");
    act(() => host.emit("clips://ui-action", "reviewBuffer"));
    expect(heading()).toBe("Capture");
    act(() => host.emit("clips://ui-action", "reviewBuffer"));
    expect(reviewRequest()).toBe("2");
  });

  it("a failing pending-action call is ignored", async () => {
    const host = mockHost();
    host.reject("take_pending_ui_action", "Command take_pending_ui_action not found");
    await ready(host);
    expect(heading()).toBe("Capture");
  });
});

describe("sidebar", () => {
  it("the capture status follows the engine", async () => {
    const host = mockHost();
    await ready(host);
    const status = () => screen.getByRole("button", { name: /^Capture status:/ });
    expect(status().getAttribute("aria-label")).toBe("Capture status: Idle, Capture is off");
    expect(status().textContent).toContain("Capture is off");
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus({ starting: true }) }));
    expect(status().getAttribute("aria-label")).toBe("Capture status: Starting, Capture is starting");
    expect(status().className).toBe("sidebar-status is-starting");
    expect(status().textContent).toContain("Capture is starting");
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus({ capturing: true, bufferedSeconds: 75 }) }));
    expect(status().getAttribute("aria-label")).toBe("Capture status: Buffer live 1:15");
    expect(status().textContent).toContain("Buffer live");
    expect(status().textContent).toContain("1:15");
    expect((status().querySelector(".status-bar-fill") as HTMLElement).style.width).toBe("62.5%");
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus({ capturing: true, recording: true, recordingSeconds: 3725, bufferedSeconds: 120 }) }));
    expect(status().className).toBe("sidebar-status is-recording");
    expect(status().textContent).toContain("Recording");
    expect(status().textContent).toContain("1:02:0");
    fireEvent.click(within(nav()).getByTitle("Library (Ctrl+2)"));
    fireEvent.click(status());
    expect(heading()).toBe("Capture");
  });

  it("buffered time is capped at the buffer length", async () => {
    const host = mockHost({ status: sampleStatus({ capturing: true, bufferedSeconds: 500 }) });
    await ready(host);
    await waitFor(() => expect(screen.getByRole("button", { name: /^Capture status: Buffer live/ }).textContent).toContain("2:00"));
  });

  it("the clip-server button shows the account and opens its settings section", async () => {
    const target = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
    const host = mockHost({ settings: sampleSettings({ targets: [target] }) });
    host.reply("zavo_status", { online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 3, storageBytes: 1536 * 1024 });
    host.reply("zavo_clip_views", {});
    await ready(host);
    const button = await screen.findByRole("button", { name: "Zavo: Connected as ana, 1.5 MB stored" });
    expect(button.getAttribute("title")).toBe("Zavo · Connected as ana · 1.5 MB stored");
    expect(button.className).toBe("sidebar-server is-ok");
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    fireEvent.click(button);
    expect(heading()).toBe("Settings");
    await waitFor(() => expect(scrolled.map((el) => el.id)).toContain("zavo"));
  });

  it("adds the default clip-server target once", async () => {
    vi.stubEnv("VITE_ZAVO_SERVER_URL", "http://127.0.0.1:8917/");
    const host = mockHost();
    await ready(host);
    await waitFor(() => expect(host.callsOf("update_settings")).toHaveLength(1));
    const sent = host.callsOf("update_settings")[0].settings as ReturnType<typeof sampleSettings>;
    expect(sent.targets).toEqual([{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "http://127.0.0.1:8917" }]);
    await waitFor(() => expect(localStorage.getItem("zavo.zavoDefaultAdded")).toBe("1"));
  });

  it("without a default address adds no target and asks no server anything", async () => {
    const host = mockHost();
    await ready(host);
    await waitFor(() => expect(host.callsOf("get_app_settings")).toHaveLength(1));
    fireEvent.keyDown(window, { key: "3", ctrlKey: true });
    await screen.findByText("No Zavo server set up.");
    expect(host.callsOf("update_settings")).toEqual([]);
    expect(host.callsOf("zavo_status")).toEqual([]);
    expect(within(nav()).queryByRole("button", { name: /^Zavo/ })).toBeNull();
    expect(localStorage.getItem("zavo.zavoDefaultAdded")).toBeNull();
  });

  it("a stored target at the former default address stays as the user has it", async () => {
    const former = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://zavo.app" };
    const host = mockHost({ settings: sampleSettings({ targets: [former] }) });
    host.reply("zavo_status", { online: false, hasKey: false, keyRejected: false, username: null, clipCount: null });
    await ready(host);
    await screen.findByRole("button", { name: "Zavo: Offline" });
    expect(host.callsOf("zavo_status")).toEqual([{ targetId: "zavo" }]);
    expect(host.callsOf("update_settings")).toEqual([]);
  });

  it("the version label and title bar show the version", async () => {
    const host = mockHost();
    await ready(host);
    expect(await screen.findByTitle("Zavo version 0.3.7")).toBeTruthy();
    expect(screen.getByTitle("Zavo version 0.3.7").textContent).toBe("v0.3.7");
    expect(document.querySelector(".titlebar-version")?.textContent).toBe("0.3.7");
    expect(host.callsOf("plugin:app|version")).toHaveLength(1);
  });

  it.each([
    [1040, "auto", true],
    [1041, "auto", false],
    [1600, "closed", true],
    [800, "open", false],
  ])("at %i pixels with %s the sidebar folded is %s", async (width, pref, folded) => {
    installMatchMedia(width);
    const host = mockHost({ appSettings: sampleAppSettings({ ui: { sidebar: pref } }) });
    const { container } = render(
      <AppProvider>
        <Shell />
      </AppProvider>,
    );
    await waitFor(() => expect(host.callsOf("get_app_settings")).toHaveLength(1));
    await waitFor(() => expect(container.querySelector(".shell")!.classList.contains("is-nav-collapsed")).toBe(folded));
    const fold = screen.getByRole("button", { name: folded ? "Show the menu" : "Fold the menu to icons" });
    expect(fold.getAttribute("aria-expanded")).toBe(String(!folded));
    fireEvent.click(fold);
    await waitFor(() => expect(localStorage.getItem("zavo.sidebar")).toBe(folded ? "open" : "closed"));
    expect(container.querySelector(".shell")!.classList.contains("is-nav-collapsed")).toBe(!folded);
  });

  it("the highlight picker applies, announces and stores the chosen colour", async () => {
    const host = mockHost();
    await ready(host);
    const trigger = screen.getByRole("button", { name: /Highlight/ });
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger);
    const list = screen.getByRole("listbox", { name: "Highlight colour" });
    expect(document.activeElement?.textContent).toBe("Paper");
    fireEvent.keyDown(list, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toBe("Pride");
    fireEvent.click(within(list).getByRole("option", { name: "Pride" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(document.documentElement.hasAttribute("data-rainbow")).toBe(true);
    expect(localStorage.getItem("zavo.theme")).toBe("pride");
    await waitFor(() => expect(host.callsOf("update_app_settings").some((a) => (a.settings as { ui: Record<string, string> }).ui.theme === "pride")).toBe(true));
    expect(trigger.textContent).toContain("Pride");
    fireEvent.click(trigger);
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("title bar", () => {
  it("window buttons minimise, toggle maximise and close", async () => {
    const host = mockHost();
    await ready(host);
    fireEvent.click(screen.getByRole("button", { name: "Minimise" }));
    fireEvent.click(screen.getByRole("button", { name: "Maximise" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(host.callsOf("plugin:window|close")).toHaveLength(1));
    expect(host.callsOf("plugin:window|minimize")).toHaveLength(1);
    expect(host.callsOf("plugin:window|toggle_maximize")).toHaveLength(1);
  });

  it("follows the maximised state after every resize", async () => {
    const host = mockHost();
    await ready(host);
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(1));
    host.reply("plugin:window|is_maximized", true);
    act(() => host.emit("shell://window-resized", { maximized: true, width: 1920, height: 1080 }));
    expect(await screen.findByRole("button", { name: "Restore" })).toBeTruthy();
    expect(document.querySelector(".titlebar")!.className).toBe("titlebar is-maximized");
  });

  it("a press on a drag region moves the window, a double click toggles maximise, the beta tag does neither", async () => {
    const host = mockHost();
    await ready(host);
    const drag = document.querySelector(".titlebar-drag")!;
    fireEvent.mouseDown(drag, { button: 0, detail: 1 });
    fireEvent.mouseDown(document.querySelector(".titlebar-brand")!, { button: 0, detail: 2 });
    fireEvent.mouseDown(drag, { button: 2, detail: 1 });
    fireEvent.mouseDown(document.querySelector(".beta-tag")!, { button: 0, detail: 1 });
    await waitFor(() => expect(host.callsOf("plugin:window|internal_toggle_maximize")).toHaveLength(1));
    expect(host.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("window failures are ignored", async () => {
    const host = mockHost();
    host.reject("plugin:window|is_maximized", "window.is_maximized not allowed");
    host.reject("plugin:window|close", "boom");
    await ready(host);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(async () => {});
    expect(screen.getByRole("button", { name: "Maximise" })).toBeTruthy();
  });
});

describe("update notice", () => {
  const offer = (version: string) => ({ version, currentVersion: "0.3.7", date: null, body: "**New:** faster `saves`\n__and__ more " });

  async function shellWithUpdate(host: MockIpc) {
    vi.useFakeTimers();
    renderShell();
    await act(async () => {});
    await act(async () => {
      vi.advanceTimersByTime(3999);
    });
    expect(host.callsOf("plugin:updater|check")).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await act(async () => {});
  }

  it("shows an offered update 4 s after start, with cleaned notes", async () => {
    const host = mockHost();
    host.reply("plugin:updater|check", offer("0.3.8"));
    await shellWithUpdate(host);
    const notice = screen.getByRole("status", { name: "Update available" });
    expect(notice.textContent).toContain("Zavo 0.3.8 is available");
    expect(notice.textContent).toContain("You have 0.3.7.");
    expect(notice.querySelector(".update-notes")!.textContent).toBe("New: faster saves\nand more");
  });

  it("shows nothing without an update or when the check fails", async () => {
    const host = mockHost();
    host.reject("plugin:updater|check", "offline");
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    await shellWithUpdate(host);
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
    expect(debug).toHaveBeenCalledWith("update check skipped:", expect.anything());
  });

  it("Later hides the notice and postpones that version for 8 hours", async () => {
    const host = mockHost();
    host.reply("plugin:updater|check", offer("0.3.8"));
    await shellWithUpdate(host);
    const before = Date.now();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
    const later = JSON.parse(localStorage.getItem("zavo.update.later")!);
    expect(later.version).toBe("0.3.8");
    expect(later.until - before).toBeGreaterThanOrEqual(28_800_000);
    expect(later.until - before).toBeLessThan(28_800_000 + 1000);
  });

  it("a postponed version is not shown at the next start", async () => {
    localStorage.setItem("zavo.update.later", JSON.stringify({ version: "0.3.8", until: Date.now() + 3_600_000 }));
    const host = mockHost();
    host.reply("plugin:updater|check", offer("0.3.8"));
    await shellWithUpdate(host);
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
  });

  it("a newer version than the postponed one is shown", async () => {
    localStorage.setItem("zavo.update.later", JSON.stringify({ version: "0.3.8", until: Date.now() + 3_600_000 }));
    const host = mockHost();
    host.reply("plugin:updater|check", offer("0.3.9"));
    await shellWithUpdate(host);
    expect(screen.getByRole("status", { name: "Update available" }).textContent).toContain("Zavo 0.3.9 is available");
  });

  it("says where the new version comes from and offers no install", async () => {
    const host = mockHost();
    host.reply("plugin:updater|check", offer("0.3.8"));
    await shellWithUpdate(host);
    const notice = screen.getByRole("status", { name: "Update available" });
    expect(notice.textContent).toContain("Zavo 0.3.8 is available");
    expect(notice.textContent).toContain("Install the new version from where you got Zavo.");
    expect(screen.queryByRole("button", { name: "Update and restart" })).toBeNull();
    expect(Array.from(notice.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Later"]);
    expect(host.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
  });
});

describe("outside the program", () => {
  it("without a host the title bar shows no window buttons", async () => {
    const { setPort } = await import("../bridge/port");
    setPort(null);
    renderShell();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    expect(screen.getByText("Detecting FFmpeg…")).toBeTruthy();
  });
});
