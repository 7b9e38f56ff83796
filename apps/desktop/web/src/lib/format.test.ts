import { describe, expect, it } from "vitest";
import { formatBytes, formatClock, formatDimensions, formatTenths, formatViews, formatWhen, newTargetId, platformWord } from "./format";

describe("formatClock", () => {
  it.each([
    [0, "0:00"],
    [75, "1:15"],
    [3725, "1:02:05"],
    [59.9, "0:59"],
    [-3, "0:00"],
    [600, "10:00"],
    [3600, "1:00:00"],
    [NaN, "0:00"],
  ])("%s → %s", (seconds, text) => expect(formatClock(seconds)).toBe(text));
});

describe("formatTenths", () => {
  it.each([
    [5.25, "0:05.3"],
    [59.96, "1:00.0"],
    [0, "0:00.0"],
    [-1, "0:00.0"],
    [61.04, "1:01.0"],
    [1.15, "0:01.2"],
    [754.55, "12:34.6"],
  ])("%s → %s", (seconds, text) => expect(formatTenths(seconds)).toBe(text));
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [1048576, "1.0 MB"],
    [1024 * 1024 * 1024 * 3.25, "3.3 GB"],
    [1024 ** 4 * 2048, "2048 TB"],
    [1024 * 15.5, "16 KB"],
  ])("%s → %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatViews", () => {
  it.each([
    [0, "0 views"],
    [1, "1 view"],
    [2, "2 views"],
    [999, "999 views"],
    [1000, "1K views"],
    [1250, "1.2K views"],
    [2300, "2.3K views"],
    [15999, "15K views"],
    [999_999, "999K views"],
    [9_999_999, "9.9M views"],
    [1_000_000, "1M views"],
    [2_500_000_000, "2.5B views"],
    [1.9, "1 view"],
    [-5, "0 views"],
    [Infinity, "0 views"],
    [NaN, "0 views"],
  ])("%s → %s", (count, text) => expect(formatViews(count)).toBe(text));
});

describe("formatWhen", () => {
  const now = new Date(2026, 2, 5, 18, 0);
  const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });

  it("gives a text that is not a date unchanged", () => {
    expect(formatWhen("not a date", now)).toBe("not a date");
    expect(formatWhen("Clip 5", now)).toBe("Clip 5");
    expect(formatWhen("", now)).toBe("");
  });

  it("says Today with the time on today's date", () => {
    const when = new Date(2026, 2, 5, 9, 7);
    expect(formatWhen(when.toISOString(), now)).toBe(`Today ${time(when)}`);
  });

  it("gives month and day this year, and the year otherwise", () => {
    const earlier = new Date(2026, 0, 9, 21, 30);
    const text = formatWhen(earlier.toISOString(), now);
    expect(text).toBe(`${earlier.toLocaleDateString(undefined, { month: "short", day: "numeric" })} ${time(earlier)}`);
    expect(text).not.toContain("2026");
    const lastYear = new Date(2025, 11, 31, 23, 59);
    expect(formatWhen(lastYear.toISOString(), now)).toContain("2025");
  });

  it("reads RFC 3339 times with an offset", () => {
    expect(formatWhen("2024-07-01T10:00:00+02:00", now)).toContain("2024");
  });
});

describe("small helpers", () => {
  it("formatDimensions", () => {
    expect(formatDimensions(1920, 1080)).toBe("1920×1080");
    expect(formatDimensions(0, 1080)).toBe("—");
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
  ])("platformWord(%s) is %s", (ua, word) => expect(platformWord(ua)).toBe(word));

  it("newTargetId is the prefix, a hyphen and two base-36 numbers, new each time", () => {
    const a = newTargetId("s3");
    expect(a).toMatch(/^s3-[0-9a-z]{2,14}$/);
    expect(newTargetId("s3")).not.toBe(a);
  });
});
