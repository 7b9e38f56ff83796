import { describe, expect, it } from "vitest";
import { MockIpc } from "./mock";
import { setPort } from "./port";
import { checkUpdate, currentWindow, onDragDrop, openDialog, relaunch, saveDialog } from "./shell";

function host(): MockIpc {
  const mock = new MockIpc();
  setPort(mock);
  return mock;
}

describe("shell commands", () => {
  it("window operations use the shell's window group", async () => {
    const mock = host().reply("plugin:window|is_maximized", true);
    const win = currentWindow();
    await expect(win.isMaximized()).resolves.toBe(true);
    await win.minimize();
    await win.toggleMaximize();
    await win.internalToggleMaximize();
    await win.startDragging();
    await win.close();
    expect(mock.calls.map((c) => c.cmd)).toEqual([
      "plugin:window|is_maximized",
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|start_dragging",
      "plugin:window|close",
    ]);
  });

  it("the window's visible and minimised state are asked of the shell", async () => {
    const mock = host().reply("plugin:window|is_visible", false).reply("plugin:window|is_minimized", true);
    await expect(currentWindow().isVisible()).resolves.toBe(false);
    await expect(currentWindow().isMinimized()).resolves.toBe(true);
    expect(mock.calls.map((c) => c.cmd)).toEqual(["plugin:window|is_visible", "plugin:window|is_minimized"]);
  });

  it("a refused window command rejects with the page's error value", async () => {
    host().reject("plugin:window|minimize", "window.minimize not allowed");
    await expect(currentWindow().minimize()).rejects.toEqual({ code: "unknown", message: "window.minimize not allowed" });
  });

  it("dialogs send their options and give the chosen path or null", async () => {
    const mock = host().reply("plugin:dialog|open", ["/v/a.mp4", "/v/b.mp4"]).reply("plugin:dialog|save", null);
    const filters = [{ name: "Video", extensions: ["mp4", "mkv"] }];
    await expect(openDialog({ multiple: true, filters })).resolves.toEqual(["/v/a.mp4", "/v/b.mp4"]);
    await expect(saveDialog({ defaultPath: "/v/clip.mp4" })).resolves.toBeNull();
    expect(mock.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { multiple: true, filters } } },
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "/v/clip.mp4" } } },
    ]);
  });

  it("the update check gives null or the offered update, which installs through the updater", async () => {
    const mock = host();
    await expect(checkUpdate()).resolves.toBeNull();
    mock.reply("plugin:updater|check", { version: "0.3.8", currentVersion: "0.3.7", date: "2026-12-01", body: "Notes" });
    const update = await checkUpdate();
    expect(update).toMatchObject({ version: "0.3.8", currentVersion: "0.3.7", date: "2026-12-01", body: "Notes" });
    mock.reject("plugin:updater|download_and_install", { code: "unsupported", message: "Installing updates is not supported here." });
    await expect(update!.downloadAndInstall()).rejects.toEqual({ code: "unsupported", message: "Installing updates is not supported here." });
  });

  it("restart and drag-and-drop", async () => {
    const mock = host().reply("plugin:process|restart", null);
    await relaunch();
    expect(mock.callsOf("plugin:process|restart")).toHaveLength(1);
    const seen: unknown[] = [];
    const remove = await onDragDrop((e) => seen.push(e));
    const drop = { type: "drop", paths: ["/v/a.mp4"], position: { x: 10, y: 20 } };
    mock.emit("shell://drag-drop", drop);
    remove();
    mock.emit("shell://drag-drop", drop);
    expect(seen).toEqual([drop]);
  });

  it("resize events reach the window's listener", async () => {
    const mock = host();
    const seen: unknown[] = [];
    await currentWindow().onResized((e) => seen.push(e));
    mock.emit("shell://window-resized", { maximized: true, width: 1920, height: 1080 });
    expect(seen).toEqual([{ maximized: true, width: 1920, height: 1080 }]);
  });
});
