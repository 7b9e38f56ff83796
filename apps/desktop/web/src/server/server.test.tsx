import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MockIpc } from "../bridge/mock";
import { setPort } from "../bridge/port";
import type { ServerStatus } from "../bridge/types";
import { applyHighlight } from "../lib/prefs";
import { sampleItem, sampleSettings } from "../test/fixtures";
import { accountCache, accountReady, refreshServerAccount, resetServerAccount, serverStatusText, serverStatusTone, useServerAccount, type AccountCache } from "./account";
import { lastUploadTo, serverTargetOf } from "./targets";
import { followAutoUpload, isUploading, serverLinkOf, uploadAndCopyLink, uploadProgressOf, type AutoUploadProgress } from "./uploads";

const target = { kind: "hushReels" as const, id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
const ready: ServerStatus = { online: true, hasKey: true, keyRejected: false, username: "ana", clipCount: 1, theme: "sky" };

function host(): MockIpc {
  const mock = new MockIpc();
  setPort(mock);
  return mock;
}

beforeEach(() => {
  resetServerAccount();
  applyHighlight("paper", false);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("targets", () => {
  it("serverTargetOf takes the first clip-server target", () => {
    const s3 = { kind: "s3" as const, id: "b", label: "B", endpoint: "", region: "", bucket: "", accessKey: "", publicBaseUrl: "", prefix: "", pathStyle: false };
    expect(serverTargetOf(sampleSettings({ targets: [s3, target, { ...target, id: "second" }] }))?.id).toBe("zavo");
    expect(serverTargetOf(sampleSettings({ targets: [s3] }))).toBeUndefined();
    expect(serverTargetOf(null)).toBeUndefined();
  });

  it("lastUploadTo takes the last record for the target", () => {
    const item = sampleItem({
      uploads: [
        { target: "zavo", url: "u1", uploadedAt: "" },
        { target: "b", url: "u2", uploadedAt: "" },
        { target: "zavo", url: "u3", uploadedAt: "" },
      ],
    });
    expect(lastUploadTo(item, "zavo")?.url).toBe("u3");
    expect(lastUploadTo(item, "none")).toBeUndefined();
  });
});

describe("account status text and tone", () => {
  const cache = (targetId: string | null, status: ServerStatus | null): AccountCache => ({ targetId, status, checking: false, checkedAt: 0, views: null });
  it.each([
    [cache(null, null), "No server", "idle"],
    [cache("zavo", null), "Connecting…", "idle"],
    [cache("zavo", { ...ready, online: false }), "Offline", "bad"],
    [cache("zavo", { ...ready, hasKey: false }), "Not signed in", "warn"],
    [cache("zavo", { ...ready, keyRejected: true }), "Sign in again", "warn"],
    [cache("zavo", ready), "Connected as ana", "ok"],
    [cache("zavo", { ...ready, username: null }), "Connected", "ok"],
  ])("%# %s", (c, text, tone) => {
    expect(serverStatusText(c)).toBe(text);
    expect(serverStatusTone(c)).toBe(tone);
  });

  it("an account is ready only online, with an accepted key and no device problem", () => {
    expect(accountReady(ready)).toBe(true);
    expect(accountReady({ ...ready, deviceProblem: "This device was removed." })).toBe(false);
    expect(accountReady(null)).toBe(false);
  });
});

describe("account cache", () => {
  it("a failed status looks offline; switching target drops status and views at once", async () => {
    const mock = host();
    mock.reject("zavo_status", { code: "network", message: "No route." });
    await refreshServerAccount("zavo");
    expect(accountCache().status).toMatchObject({ online: false, hasKey: false });
    mock.reply("zavo_status", ready).reply("zavo_clip_views", { r1: 12 });
    await refreshServerAccount("zavo");
    expect(accountCache().views).toEqual({ r1: 12 });
    const pending = refreshServerAccount("other");
    expect(accountCache()).toMatchObject({ targetId: "other", status: null, views: null });
    await pending;
  });

  it("two users of one target share one refresh every 60 s", async () => {
    const mock = host().reply("zavo_status", ready).reply("zavo_clip_views", {});
    vi.useFakeTimers();
    const a = renderHook(() => useServerAccount("zavo"));
    const b = renderHook(() => useServerAccount("zavo"));
    await act(async () => {});
    expect(mock.callsOf("zavo_status")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    expect(mock.callsOf("zavo_status")).toHaveLength(2);
    a.unmount();
    b.unmount();
    await act(async () => {
      vi.advanceTimersByTime(120_000);
    });
    expect(mock.callsOf("zavo_status")).toHaveLength(2);
  });

  it("an account left on the default theme takes the page's highlight at the first ready answer", async () => {
    const mock = host().reply("zavo_status", { ...ready, theme: "paper" }).reply("zavo_clip_views", {}).reply("zavo_set_theme", "mint");
    applyHighlight("mint", false);
    await refreshServerAccount("zavo");
    expect(mock.callsOf("zavo_set_theme")).toEqual([{ targetId: "zavo", theme: "mint" }]);
    expect(accountCache().status?.theme).toBe("mint");
  });

  it("an account with its own theme keeps it, and the page keeps its own", async () => {
    const mock = host().reply("zavo_status", ready).reply("zavo_clip_views", {});
    applyHighlight("mint", false);
    await refreshServerAccount("zavo");
    expect(mock.callsOf("zavo_set_theme")).toEqual([]);
  });

  it("two highlight changes within 1.5 s send only the last", async () => {
    const mock = host().reply("zavo_status", ready).reply("zavo_clip_views", {}).reply("zavo_set_theme", ({ theme }) => theme);
    await refreshServerAccount("zavo");
    vi.useFakeTimers();
    applyHighlight("lime");
    vi.advanceTimersByTime(1000);
    applyHighlight("violet");
    vi.advanceTimersByTime(1499);
    expect(mock.callsOf("zavo_set_theme")).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(mock.callsOf("zavo_set_theme")).toEqual([{ targetId: "zavo", theme: "violet" }]);
  });
});

describe("upload and copy link", () => {
  const settings = sampleSettings({ targets: [target] });
  const toasts = () => {
    const seen: [string, string][] = [];
    return { seen, toast: (kind: string, message: string) => seen.push([kind, message]) };
  };

  it("without a clip-server target says where to add one", async () => {
    host();
    const t = toasts();
    await expect(uploadAndCopyLink(sampleItem(), sampleSettings(), t.toast, true)).resolves.toBeUndefined();
    expect(t.seen).toEqual([["info", "Add a Zavo server in Settings → Zavo to get links"]]);
  });

  it("without a key asks to sign in", async () => {
    host().reply("target_has_secret", false);
    const t = toasts();
    await uploadAndCopyLink(sampleItem(), settings, t.toast, true);
    expect(t.seen).toEqual([["info", "Sign in to Zavo in Settings → Zavo to upload"]]);
  });

  it("an item with a link copies it without uploading again", async () => {
    const mock = host();
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: write } });
    const t = toasts();
    const item = sampleItem({ uploads: [{ target: "zavo", url: "https://clips.test/c/1", uploadedAt: "" }] });
    await uploadAndCopyLink(item, settings, t.toast, true);
    expect(write).toHaveBeenCalledWith("https://clips.test/c/1");
    expect(t.seen).toEqual([["success", "Zavo link copied — paste it in Discord to play it there"]]);
    expect(mock.callsOf("upload")).toEqual([]);
  });

  it("a second click during an upload waits for it and copies its link once", async () => {
    let finish: (v: unknown) => void = () => {};
    const mock = host()
      .reply("target_has_secret", true)
      .reply("upload", () => new Promise((done) => (finish = done)));
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: write } });
    const t = toasts();
    const item = sampleItem({ id: "SECOND-CLICK" });
    const first = uploadAndCopyLink(item, settings, t.toast, true);
    await waitFor(() => expect(mock.callsOf("upload")).toHaveLength(1));
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 0, processing: false });
    mock.emit("clips://upload-progress", { id: item.id, uploadedBytes: 50, totalBytes: 200 });
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 0.25, processing: false });
    // A payload of the program's own upload of a clip is not this upload's.
    mock.emit("clips://upload-progress", { id: item.id, uploadedBytes: 150, totalBytes: 200, auto: { stage: "sending" } });
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 0.25, processing: false });
    const second = uploadAndCopyLink(item, settings, t.toast, true);
    finish({ url: "https://clips.test/c/9", remoteId: "r9", processing: false });
    await Promise.all([first, second]);
    expect(t.seen[0]).toEqual(["info", "Still uploading — the link is copied when it is done"]);
    expect(mock.callsOf("upload")).toHaveLength(1);
    expect(write).toHaveBeenCalledWith("https://clips.test/c/9");
    expect(serverLinkOf(item, settings)?.url).toBe("https://clips.test/c/9");
    expect(uploadProgressOf(item.id)).toBeUndefined();
  });

  it("a clip the server fails to process loses its link, with a toast", async () => {
    const mock = host()
      .reply("target_has_secret", true)
      .reply("upload", { url: "https://clips.test/c/5", remoteId: "r5", processing: true })
      .reply("zavo_wait_ready", "failed");
    const t = toasts();
    const item = sampleItem({ id: "PROCESSING" });
    await uploadAndCopyLink(item, settings, t.toast, false);
    await waitFor(() => expect(t.seen).toContainEqual(["error", "Zavo could not process this clip, so its link was removed"]));
    expect(mock.callsOf("zavo_wait_ready")).toEqual([{ id: item.id, targetId: "zavo", remoteId: "r5", url: "https://clips.test/c/5" }]);
    expect(serverLinkOf(item, settings)).toBeUndefined();
    expect(uploadProgressOf(item.id)).toBeUndefined();
  });

  it("an upload failure becomes an error toast with the native message", async () => {
    host().reply("target_has_secret", true).reject("upload", { code: "api", message: "The server answered HTTP 413: Too large" });
    const t = toasts();
    await expect(uploadAndCopyLink(sampleItem({ id: "FAILS" }), settings, t.toast, true)).resolves.toBeUndefined();
    expect(t.seen).toEqual([["error", "The server answered HTTP 413: Too large"]]);
  });
});

describe("the program's own uploads of new clips", () => {
  const settings = sampleSettings({ targets: [target] });
  const toasts = () => {
    const seen: [string, string][] = [];
    return { seen, toast: (kind: "success" | "error" | "info", message: string) => seen.push([kind, message]) };
  };
  const payload = (id: string, auto: AutoUploadProgress["auto"], uploadedBytes = 100): AutoUploadProgress => ({
    id,
    targetId: "zavo",
    uploadedBytes,
    totalBytes: 400,
    auto,
  });

  it("a link click during one waits for it and copies its link, uploading nothing itself", async () => {
    const mock = host();
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: write } });
    const t = toasts();
    const item = sampleItem({ id: "AUTO-CLICK" });
    followAutoUpload(payload(item.id, { stage: "sending" }), t.toast);
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 0.25, processing: false });
    const click = uploadAndCopyLink(item, settings, t.toast, true);
    followAutoUpload(payload(item.id, { stage: "uploaded", url: "https://clips.test/c/a1", remoteId: "a1", processing: false }, 400), t.toast);
    await click;
    expect(t.seen).toEqual([
      ["info", "Still uploading — the link is copied when it is done"],
      ["success", "Uploaded to Zavo: https://clips.test/c/a1"],
      ["success", "Uploaded. Zavo link copied — paste it in Discord to play it there"],
    ]);
    expect(write).toHaveBeenCalledWith("https://clips.test/c/a1");
    expect(mock.callsOf("upload")).toEqual([]);
    expect(serverLinkOf(item, settings)?.remoteId).toBe("a1");
    expect(uploadProgressOf(item.id)).toBeUndefined();
  });

  it("a clip still processing stays at 100 % until the program's wait ends; a failed one loses its link", () => {
    host();
    const t = toasts();
    const item = sampleItem({ id: "AUTO-PROCESSING" });
    const url = "https://clips.test/c/p1";
    followAutoUpload(payload(item.id, { stage: "sending" }), t.toast);
    followAutoUpload(payload(item.id, { stage: "uploaded", url, remoteId: "p1", processing: true }, 400), t.toast);
    expect(uploadProgressOf(item.id)).toEqual({ fraction: 1, processing: true });
    expect(isUploading(item.id)).toBe(false);
    expect(serverLinkOf(item, settings)?.url).toBe(url);
    followAutoUpload(payload(item.id, { stage: "processed", url, outcome: "failed" }, 400), t.toast);
    expect(serverLinkOf(item, settings)).toBeUndefined();
    expect(uploadProgressOf(item.id)).toBeUndefined();
    expect(t.seen).toEqual([
      ["success", `Uploaded to Zavo: ${url}`],
      ["error", "Zavo could not process this clip, so its link was removed"],
    ]);
  });

  it("a failure ends its entries with the native message", () => {
    host();
    const t = toasts();
    followAutoUpload(payload("AUTO-FAILS", { stage: "sending" }), t.toast);
    followAutoUpload(payload("AUTO-FAILS", { stage: "failed", code: "api", message: "The server answered HTTP 413: Too large" }), t.toast);
    expect(isUploading("AUTO-FAILS")).toBe(false);
    expect(uploadProgressOf("AUTO-FAILS")).toBeUndefined();
    expect(t.seen).toEqual([["error", "The server answered HTTP 413: Too large"]]);
  });
});
