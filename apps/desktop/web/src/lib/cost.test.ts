import { describe, expect, it } from "vitest";
import type { BufferRoom } from "../bridge/types";
import { sampleSettings } from "../test/fixtures";
import { adviseBufferRoom, estimateCost } from "./cost";
import { formatBytes } from "./format";

const hd = { width: 1920, height: 1080 };
const base = sampleSettings({ fps: 60, quality: "medium", systemAudio: true, microphone: "default", bufferSeconds: 60, maxHeight: null, encoder: "auto" });

function room(over: Partial<BufferRoom> = {}): BufferRoom {
  return { diskFree: null, memoryAvailable: null, memoryTotal: null, memoryCap: 8 * 2 ** 30, autoMemoryBytes: 536870912, ...over };
}

describe("estimateCost", () => {
  it("1080p60 medium with app sound and microphone, no encoder known, 8 cores", () => {
    const e = estimateCost(base, hd, null, 8);
    expect(e.bitsPerSecond).toBeCloseTo(8_720_000, 3);
    expect((e.bitsPerSecond / 1e6).toFixed(1)).toBe("8.7");
    expect(e.bufferBytes).toBeCloseTo(65_400_000, 3);
    expect(formatBytes(e.bufferBytes)).toBe("62 MB");
    expect(formatBytes(e.bufferBytesLow)).toBe("19 MB");
    expect(formatBytes(e.bufferBytesHigh)).toBe("137 MB");
    expect(formatBytes(e.hourBytes)).toBe("3.7 GB");
    expect(e.memoryBytes).toBeCloseTo(190_054_000, 3);
    expect(formatBytes(e.memoryBytes)).toBe("181 MB");
    expect(e.hardware).toBe(true);
    expect(e.load).toBe("Encoded on the graphics card when available · about 3–6% CPU");
  });

  it("the same with libx264 is software encoding", () => {
    const e = estimateCost({ ...base, encoder: "libx264" }, hd, null, 8);
    expect(e.memoryBytes).toBeCloseTo(480_468_000, 3);
    expect(formatBytes(e.memoryBytes)).toBe("458 MB");
    expect(e.hardware).toBe(false);
    expect(e.load).toBe("Software encoding · about 18% CPU (1.4 cores) in a game");
  });

  it("the encoder in use is taken before the settings' choice", () => {
    expect(estimateCost({ ...base, encoder: "libx264" }, hd, "h264_vaapi", 8).load).toBe("Encoded on the graphics card · about 3–6% CPU");
    expect(estimateCost(base, hd, "mpeg4", 8).hardware).toBe(false);
    expect(estimateCost(base, hd, "libopenh264", 8).hardware).toBe(false);
  });

  it("4K with libx264 at 60 fps on 8 cores; the percentage never passes 100", () => {
    const e = estimateCost({ ...base, encoder: "libx264" }, { width: 3840, height: 2160 }, null, 8);
    expect(e.load).toBe("Software encoding · about 70% CPU (5.6 cores) in a game");
    expect(estimateCost({ ...base, encoder: "libx264" }, { width: 3840, height: 2160 }, null, 2).load).toBe(
      "Software encoding · about 100% CPU (5.6 cores) in a game",
    );
  });

  it.each([
    [720, 1280 * 720],
    [2160, 1920 * 1080],
    [null, 1920 * 1080],
  ])("a resolution cap of %s on a 1080 display estimates %i pixels", (maxHeight, pixels) => {
    const e = estimateCost({ ...base, maxHeight, systemAudio: false, microphone: null }, hd, null, 8);
    expect(e.bitsPerSecond).toBeCloseTo(8.4e6 * (pixels / 2073600) ** 0.75, 3);
  });

  it("missing display dimensions count as 1920 × 1080; sound tracks add 160 kbit/s each", () => {
    const silent = { ...base, systemAudio: false, microphone: null };
    expect(estimateCost(silent, null, null, 8).bitsPerSecond).toBeCloseTo(8_400_000, 3);
    expect(estimateCost(silent, { width: 0, height: 0 }, null, 8).bitsPerSecond).toBeCloseTo(8_400_000, 3);
    expect(estimateCost({ ...silent, systemAudio: true }, null, null, 8).bitsPerSecond).toBeCloseTo(8_560_000, 3);
    expect(estimateCost({ ...silent, quality: "low", fps: 30 }, null, null, 8).bitsPerSecond).toBeCloseTo(4.7e6 * 0.5 ** 0.6, 3);
  });
});

describe("adviseBufferRoom", () => {
  it("auto keeps a fast-game estimate of exactly 512 MiB in memory; one byte more goes to disk", () => {
    expect(adviseBufferRoom("auto", 1, 536870912, null).where).toBe("memory");
    expect(adviseBufferRoom("auto", 1, 536870913, null).where).toBe("disk");
    expect(adviseBufferRoom("auto", 1, 536870913, room({ autoMemoryBytes: 2 ** 30 })).where).toBe("memory");
  });

  it.each([
    ["memory", "memory"],
    ["disk", "disk"],
    [null, "disk"],
    [undefined, "disk"],
  ] as const)("storage %s is kept %s", (storage, where) => {
    expect(adviseBufferRoom(storage, 1, 1e12, null).where).toBe(where);
  });

  it("without a room there is no warning", () => {
    expect(adviseBufferRoom("memory", 1e12, 1e12, null)).toEqual({ where: "memory", warning: null });
  });

  it("past half the memory the first warning shows even with plenty free", () => {
    const cap = 8 * 2 ** 30;
    const high = cap + 1;
    expect(adviseBufferRoom("memory", 1000, high, room({ memoryCap: cap, memoryAvailable: 64 * 2 ** 30 })).warning).toBe(
      `In memory this buffer can need ${formatBytes(high)}, more than the 8.0 GB Zavo lets it use (half of this PC's memory). Past that it holds less time than set. Keep long buffers on disk.`,
    );
    expect(adviseBufferRoom("memory", 1000, cap, room({ memoryCap: cap })).warning).toBeNull();
  });

  it("the free-memory warning weighs the typical estimate, not the high one", () => {
    const free = 1000 * 2 ** 20;
    const r = room({ memoryAvailable: free });
    expect(adviseBufferRoom("memory", 0.6 * free, 5 * free, r).warning).toBeNull();
    expect(adviseBufferRoom("memory", 0.6 * free + 1, 0.6 * free + 1, r).warning).toBe(
      "In memory this buffer takes about 600 MB and only 1000 MB of memory is free right now. The system would start swapping to disk; shorten it or keep it on disk.",
    );
    expect(adviseBufferRoom("memory", 1e12, 1, room({ memoryAvailable: null })).warning).toBeNull();
  });

  it("a disk warning needs the drive's free space", () => {
    const gib = 2 ** 30;
    expect(adviseBufferRoom("disk", 1, 3 * gib, room({ diskFree: 2 * gib })).warning).toBe(
      "On disk this buffer can grow to 3.0 GB and only 2.0 GB is free on its drive. If the disk fills up, capture stops.",
    );
    expect(adviseBufferRoom("disk", 1, 2 * gib, room({ diskFree: 2 * gib })).warning).toBeNull();
    expect(adviseBufferRoom("disk", 1, 1e15, room({ diskFree: null })).warning).toBeNull();
    expect(adviseBufferRoom("auto", 1, 1e15, room({ diskFree: 1 })).where).toBe("disk");
  });
});
