import { describe, expect, it } from "vitest";
import { applyDownloadEvent, isPostponed, type UpdatePhase } from "./UpdateNotice";

describe("download progress", () => {
  it("Started sets the total, Progress adds chunks, Finished installs", () => {
    let phase: UpdatePhase = { state: "downloading", done: 0, total: null };
    phase = applyDownloadEvent(phase, { event: "Started", data: { contentLength: 1000 } });
    expect(phase).toEqual({ state: "downloading", done: 0, total: 1000 });
    phase = applyDownloadEvent(phase, { event: "Progress", data: { chunkLength: 300 } });
    phase = applyDownloadEvent(phase, { event: "Progress", data: { chunkLength: 200 } });
    expect(phase).toEqual({ state: "downloading", done: 500, total: 1000 });
    expect(applyDownloadEvent(phase, { event: "Finished" })).toEqual({ state: "installing" });
  });

  it("a start without a content length has no total", () => {
    expect(applyDownloadEvent({ state: "downloading", done: 0, total: 5 }, { event: "Started", data: {} })).toEqual({
      state: "downloading",
      done: 0,
      total: null,
    });
  });
});

describe("postponed updates", () => {
  it.each([
    [{ version: "0.3.8", until: 2000 }, "0.3.8", true],
    [{ version: "0.3.8", until: 1000 }, "0.3.8", false],
    [{ version: "0.3.8", until: 2000 }, "0.3.9", false],
    [{ version: "0.3.8", until: "2000" }, "0.3.8", false],
  ])("%o for %s at 1000 ms: %s", (later, version, postponed) => {
    localStorage.setItem("zavo.update.later", JSON.stringify(later));
    expect(isPostponed(version, 1000)).toBe(postponed);
  });

  it("a broken memory postpones nothing", () => {
    localStorage.setItem("zavo.update.later", "{oops");
    expect(isPostponed("0.3.8", 0)).toBe(false);
  });
});
