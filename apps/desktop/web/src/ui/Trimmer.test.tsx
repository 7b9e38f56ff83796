import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MockIpc } from "../bridge/mock";
import { setPort } from "../bridge/port";
import { moveEdge, moveRange, trimKey, trimPercent, trimTimeAt, Trimmer, type TrimPart } from "./Trimmer";

const near = (values: number[]) => values.map((v) => Math.round(v * 1000) / 1000);

describe("trimmer math", () => {
  it.each([
    [5, 10, 50],
    [-1, 10, 0],
    [12, 10, 100],
    [0, 0, 0],
    [3, 0, 100],
  ])("time %s of %s s is at %s %%", (t, d, pct) => {
    expect(trimPercent(t, d)).toBeCloseTo(pct, 6);
  });

  it.each([
    [150, 100, 200, 10, 2.5],
    [50, 100, 200, 10, 0],
    [400, 100, 200, 10, 10],
    [150, 100, 0, 10, 0],
  ])("pointer x %s on a bar at %s, %s wide, %s s long is %s s", (x, left, width, d, t) => {
    expect(trimTimeAt(x, left, width, d)).toBeCloseTo(t, 6);
  });

  it.each<["start" | "end", number, [number, number], [number, number, number]]>([
    ["start", 9.95, [0, 10], [9.8, 10, 9.8]],
    ["start", -3, [2, 8], [0, 8, 0]],
    ["start", 4, [2, 8], [4, 8, 4]],
    ["end", 1, [2, 8], [2, 2.2, 2.2]],
    ["end", 12, [2, 8], [2, 10, 10]],
    ["end", 6, [2, 8], [2, 6, 6]],
  ])("moving the %s edge to %s from %j gives %j", (edge, t, [s, e], want) => {
    expect(near(moveEdge(edge, t, s, e, 10))).toEqual(want);
  });

  it.each<[number, [number, number], [number, number, number]]>([
    [5, [2, 4], [5, 7, 5]],
    [-2, [2, 4], [0, 2, 0]],
    [9, [2, 4], [8, 10, 8]],
  ])("moving the range to %s from %j keeps its length: %j", (t, [s, e], want) => {
    expect(near(moveRange(t, s, e, 10))).toEqual(want);
  });

  it.each<[TrimPart, string, boolean, [number, number] | null]>([
    ["start", "ArrowLeft", false, [1.9, 5]],
    ["start", "ArrowDown", true, [1, 5]],
    ["start", "ArrowRight", false, [2.1, 5]],
    ["start", "ArrowUp", true, [3, 5]],
    ["start", "Home", false, [0, 5]],
    ["start", "End", false, [4.8, 5]],
    ["end", "ArrowLeft", false, [2, 4.9]],
    ["end", "ArrowRight", true, [2, 6]],
    ["end", "Home", false, [2, 2.2]],
    ["end", "End", false, [2, 10]],
    ["range", "ArrowLeft", false, [1, 4]],
    ["range", "ArrowLeft", true, [0, 3]],
    ["range", "ArrowRight", true, [7, 10]],
    ["range", "ArrowUp", false, [3, 6]],
    ["range", "Home", false, [0, 3]],
    ["range", "End", false, [7, 10]],
    ["range", "a", false, null],
    ["start", "Enter", false, null],
  ])("%s key %s (shift %s) on [2, 5] of 10 s gives %j", (part, key, shift, want) => {
    const next = trimKey(part, key, shift, 2, 5, 10);
    expect(next === null ? null : near(next.slice(0, 2))).toEqual(want);
  });
});

describe("Trimmer", () => {
  function renderTrimmer(over: Partial<React.ComponentProps<typeof Trimmer>> = {}) {
    const onChange = vi.fn();
    const onSeek = vi.fn();
    const view = render(<Trimmer duration={10} start={2} end={5} playhead={3} onChange={onChange} onSeek={onSeek} {...over} />);
    return { onChange, onSeek, view };
  }

  it("draws the range, handles and times, and reads as sliders", () => {
    renderTrimmer();
    const range = screen.getByRole("slider", { name: "Move selection (keeps its length)" });
    expect(range.style.left).toBe("20%");
    expect(range.style.width).toBe("30%");
    expect(range.getAttribute("aria-valuetext")).toBe("0:02.0 to 0:05.0");
    expect(range.getAttribute("aria-valuemax")).toBe("7");
    expect(range.title).toBe("Drag to move the selection");
    expect(screen.getByRole("slider", { name: "Trim start" }).getAttribute("aria-valuetext")).toBe("0:02.0");
    expect(screen.getByRole("slider", { name: "Trim end" }).style.left).toBe("50%");
    expect(document.querySelector<HTMLElement>(".trim-playhead")!.style.left).toBe("30%");
    expect(document.querySelector(".trim-times")!.textContent).toBe("In 0:02.0Length 0:03.0Out 0:05.0");
    expect(document.querySelectorAll(".trim-dim")).toHaveLength(2);
  });

  it("a zero duration draws everything at 0 %", () => {
    renderTrimmer({ duration: 0, start: 0, end: 0, playhead: 0 });
    for (const el of document.querySelectorAll<HTMLElement>(".trim-range, .trim-handle, .trim-playhead")) expect(el.style.left).toBe("0%");
  });

  it("keys on a handle go through the drag rules and seek the moved edge", () => {
    const { onChange, onSeek } = renderTrimmer();
    fireEvent.keyDown(screen.getByRole("slider", { name: "Trim start" }), { key: "End" });
    expect(onChange).toHaveBeenLastCalledWith(4.8, 5);
    expect(onSeek).toHaveBeenLastCalledWith(4.8);
    fireEvent.keyDown(screen.getByRole("slider", { name: "Move selection (keeps its length)" }), { key: "ArrowRight", shiftKey: true });
    expect(onChange).toHaveBeenLastCalledWith(7, 10);
    expect(onSeek).toHaveBeenLastCalledWith(7);
  });

  it("keeps the minimum length it is given on keys and in the pure rules; 0.2 s without one", () => {
    const { onChange } = renderTrimmer({ minLength: 0.5 });
    fireEvent.keyDown(screen.getByRole("slider", { name: "Trim start" }), { key: "End" });
    expect(onChange).toHaveBeenLastCalledWith(4.5, 5);
    fireEvent.keyDown(screen.getByRole("slider", { name: "Trim end" }), { key: "Home" });
    expect(onChange).toHaveBeenLastCalledWith(2, 2.5);
    expect(near(moveEdge("start", 9.95, 0, 10, 10, 0.5))).toEqual([9.5, 10, 9.5]);
    expect(near(moveEdge("end", 1, 2, 8, 10, 0.5))).toEqual([2, 2.5, 2.5]);
    expect(near(moveEdge("end", 1, 2, 8, 10))).toEqual([2, 2.2, 2.2]);
  });

  it("shows the filmstrip through asset URLs", () => {
    setPort(new MockIpc());
    renderTrimmer({ filmstrip: ["/r/a.jpg", "/r/b.jpg"] });
    expect(document.querySelector(".trim-track")!.className).toBe("trim-track has-film");
    expect([...document.querySelectorAll(".trim-film img")].map((i) => i.getAttribute("src"))).toEqual([
      "http://127.0.0.1:1/token/r/a.jpg",
      "http://127.0.0.1:1/token/r/b.jpg",
    ]);
  });
});
