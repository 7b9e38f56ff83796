import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { Settings } from "../../bridge/types";
import { mockHost, sampleTools } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import { FirstRunScreen } from "./FirstRunScreen";
import { installBarValue, installStateText } from "./manualSteps";

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
const noFfmpeg = { ...sampleTools, ffmpeg: null, ffprobe: null, version: null };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

function setup({ platform = LINUX_UA, install, strict = false }: { platform?: string; install?: (host: MockIpc) => void; strict?: boolean } = {}) {
  vi.spyOn(window.navigator, "userAgent", "get").mockReturnValue(platform);
  const host = mockHost({ tools: noFfmpeg });
  host.reply("refresh_tools", noFfmpeg).reply("cancel_ffmpeg_install", null);
  install?.(host);
  const onBrowseLibrary = vi.fn();
  const onOpenSettings = vi.fn();
  const tree = (
    <AppProvider>
      <FirstRunScreen onBrowseLibrary={onBrowseLibrary} onOpenSettings={onOpenSettings} />
      <Toasts />
    </AppProvider>
  );
  render(strict ? <StrictMode>{tree}</StrictMode> : tree);
  return { host, onBrowseLibrary, onOpenSettings };
}

const manualHeading = () => screen.findByRole("heading", { name: "Install FFmpeg to start capturing" });
const buttonNamed = (name: string | RegExp) => screen.queryByRole("button", { name });
const toastTexts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);

describe("the automatic install", () => {
  it.each<[string, unknown, string | null]>([
    ["unsupported", { code: "unsupported", message: "FFmpeg is installed through the package manager here." }, null],
    ["cancelled", { code: "cancelled", message: "Cancelled." }, null],
    ["a missing command", "Command install_ffmpeg not found", null],
    ["a refused command", { code: "unknown", message: "install_ffmpeg not allowed" }, null],
    ["an unknown-command message", { code: "invalid", message: "Unknown command install_ffmpeg" }, null],
    ["a failed download", { code: "network", message: "The download stalled." }, " Automatic install failed: The download stalled."],
    ["a bad checksum", { code: "checksum", message: "The download is corrupted: expected SHA-256 a, got b." }, " Automatic install failed: The download is corrupted: expected SHA-256 a, got b."],
  ])("%s leads to the manual page", async (_name, failure, alert) => {
    setup({ install: (host) => host.reject("install_ffmpeg", failure) });
    await manualHeading();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
    expect(buttonNamed(/Install automatically|Try again/)).toBeNull();
    expect(screen.getByText("sudo apt install ffmpeg")).toBeTruthy();
  });

  it.each([
    ["unsupported", { code: "unsupported", message: "No." }, "Install automatically"],
    ["a failure", { code: "network", message: "The download stalled." }, "Try again"],
  ])("on Windows, %s offers %s, which installs again", async (_name, failure, label) => {
    const { host } = setup({ platform: WINDOWS_UA, install: (h) => h.reject("install_ffmpeg", failure) });
    await manualHeading();
    expect(screen.getByText("winget install --id Gyan.FFmpeg -e")).toBeTruthy();
    host.reply("install_ffmpeg", sampleTools).reply("refresh_tools", sampleTools);
    fireEvent.click(buttonNamed(label)!);
    await waitFor(() => expect(host.callsOf("refresh_tools")).toHaveLength(1));
    expect(host.callsOf("install_ffmpeg")).toHaveLength(2);
  });

  it("a double mount under StrictMode installs once", async () => {
    const pending = deferred<unknown>();
    const { host } = setup({ strict: true, install: (h) => h.reply("install_ffmpeg", () => pending.promise) });
    await screen.findByRole("heading", { name: "Setting up FFmpeg" });
    // both runs of the mount effect are over once it shows
    await act(async () => {});
    expect(host.callsOf("install_ffmpeg")).toHaveLength(1);
    pending.reject({ code: "unsupported", message: "No." });
    await manualHeading();
  });

  it("a finished install asks for the tools again", async () => {
    const { host } = setup({ install: (h) => h.reply("install_ffmpeg", sampleTools).reply("refresh_tools", sampleTools) });
    await waitFor(() => expect(host.callsOf("refresh_tools")).toHaveLength(1));
  });

  it("Cancel asks the installer to stop; its cancelled end shows the manual page without an error", async () => {
    const pending = deferred<unknown>();
    const { host } = setup({ install: (h) => h.reply("install_ffmpeg", () => pending.promise) });
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(host.callsOf("cancel_ffmpeg_install")).toHaveLength(1));
    pending.reject({ code: "cancelled", message: "Cancelled." });
    await manualHeading();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("I'll install it myself shows the manual page at once; a later failure still shows", async () => {
    const pending = deferred<unknown>();
    const { host } = setup({ install: (h) => h.reply("install_ffmpeg", () => pending.promise) });
    fireEvent.click(await screen.findByRole("button", { name: "I'll install it myself" }));
    await manualHeading();
    expect(host.callsOf("cancel_ffmpeg_install")).toHaveLength(0);
    pending.reject({ code: "io", message: "Disk full." });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(" Automatic install failed: Disk full."));
  });

  it("shows the installer's progress as it arrives", async () => {
    const { host } = setup({ install: (h) => h.reply("install_ffmpeg", () => new Promise(() => {})) });
    await screen.findByRole("heading", { name: "Setting up FFmpeg" });
    const bar = () => screen.getByRole("progressbar", { name: "FFmpeg download" }).getAttribute("aria-valuenow");
    const state = () => document.querySelector(".first-run-state")!.textContent;
    expect([state(), bar()]).toEqual(["Downloading…", "0"]);
    host.emit("clips://ffmpeg-install", { phase: "downloading", receivedBytes: 524288, totalBytes: 2097152 });
    await waitFor(() => expect([state(), bar()]).toEqual(["Downloading… 512 KB / 2.0 MB", "25"]));
    host.emit("clips://ffmpeg-install", { phase: "extracting" });
    await waitFor(() => expect([state(), bar()]).toEqual(["Unpacking…", "100"]));
  });
});

describe("progress texts", () => {
  it.each([
    ["no report yet", null, "Downloading…", 0],
    ["a total of 0", { phase: "downloading", receivedBytes: 4096, totalBytes: 0 }, "Downloading…", 0],
    ["no total", { phase: "downloading", receivedBytes: 4096 }, "Downloading…", 0],
    ["half of a known total", { phase: "downloading", receivedBytes: 1536, totalBytes: 3072 }, "Downloading… 1.5 KB / 3.0 KB", 50],
    ["verifying", { phase: "verifying" }, "Verifying download…", 100],
    ["extracting", { phase: "extracting" }, "Unpacking…", 100],
    ["done", { phase: "done" }, "Finishing…", 100],
  ])("%s", (_name, progress, text, value) => {
    expect(installStateText(progress)).toBe(text);
    expect(installBarValue(progress)).toBe(value);
  });
});

describe("the manual page", () => {
  const unsupported = (host: MockIpc) => host.reject("install_ffmpeg", { code: "unsupported", message: "No." });

  it("macOS shown on Windows hides the install button and the exe filter", async () => {
    const { host } = setup({ platform: WINDOWS_UA, install: unsupported });
    await manualHeading();
    fireEvent.click(screen.getByRole("radio", { name: "macOS" }));
    expect(buttonNamed("Install automatically")).toBeNull();
    expect(screen.getByText("brew install blackhole-2ch")).toBeTruthy();
    host.reply("plugin:dialog|open", null);
    fireEvent.click(buttonNamed(/Choose ffmpeg binary/)!);
    await waitFor(() => expect(host.callsOf("plugin:dialog|open")).toHaveLength(1));
    expect(host.callsOf("plugin:dialog|open")[0].options).toEqual({ title: "Choose the FFmpeg executable", multiple: false, directory: false });
    fireEvent.click(screen.getByRole("radio", { name: "Windows" }));
    expect(buttonNamed("Install automatically")).toBeTruthy();
    fireEvent.click(buttonNamed(/Choose ffmpeg binary/)!);
    await waitFor(() => expect(host.callsOf("plugin:dialog|open")).toHaveLength(2));
    expect(host.callsOf("plugin:dialog|open")[1].options).toMatchObject({ filters: [{ name: "FFmpeg", extensions: ["exe"] }] });
    expect(host.callsOf("update_settings")).toHaveLength(0);
  });

  it("Check again says so when FFmpeg is still not found", async () => {
    const { host } = setup({ install: unsupported });
    await manualHeading();
    fireEvent.click(buttonNamed(/Check again/)!);
    await waitFor(() => expect(toastTexts()).toContain("FFmpeg still not found."));
    expect(host.callsOf("refresh_tools")).toHaveLength(1);
  });

  it("a chosen executable is stored as the FFmpeg path and looked at", async () => {
    const { host } = setup({ install: unsupported });
    await manualHeading();
    host.reply("plugin:dialog|open", "/opt/ffmpeg/ffmpeg");
    await waitFor(() => expect((buttonNamed(/Choose ffmpeg binary/) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(buttonNamed(/Choose ffmpeg binary/)!);
    await waitFor(() => expect(host.callsOf("refresh_tools")).toHaveLength(1));
    expect((host.callsOf("update_settings")[0].settings as Settings).ffmpegPath).toBe("/opt/ffmpeg/ffmpeg");
  });

  it("a refused executable shows the native message and the screen stays", async () => {
    const { host } = setup({ install: unsupported });
    await manualHeading();
    host.reply("plugin:dialog|open", "/tmp/not-ffmpeg").reject("update_settings", { code: "invalid", message: "That is not an FFmpeg." });
    await waitFor(() => expect((buttonNamed(/Choose ffmpeg binary/) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(buttonNamed(/Choose ffmpeg binary/)!);
    await waitFor(() => expect(toastTexts()).toContain("That is not an FFmpeg."));
    expect(screen.getByRole("heading", { name: "Install FFmpeg to start capturing" })).toBeTruthy();
  });

  it("Settings and Browse library call their callbacks", async () => {
    const { onBrowseLibrary, onOpenSettings } = setup({ install: unsupported });
    await manualHeading();
    fireEvent.click(buttonNamed("Settings")!);
    fireEvent.click(buttonNamed("Browse library")!);
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    expect(onBrowseLibrary).toHaveBeenCalledTimes(1);
  });
});
