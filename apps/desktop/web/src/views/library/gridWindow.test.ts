import { describe, expect, it } from "vitest";
import { sampleItem } from "../../test/fixtures";
import { cardBox, columnWidth, drawnIndices, drawnRange, gridColumns, gridHeight, overscanRows, UNMEASURED_CARDS } from "./gridWindow";
import { byNearness } from "./ItemGrid";

describe("columns", () => {
  it.each([
    ["no width yet", 0, 1],
    ["narrower than one card", 150, 1],
    ["one card and a gap short of two", 411, 1],
    ["two exactly", 412, 2],
    ["the 1280 px window's grid", 1016, 4],
    ["a wide screen", 2560, 12],
  ])("%s: %d px hold %d", (_n, width, columns) => expect(gridColumns(width)).toBe(columns));

  it("columns share the width less the gaps", () => {
    expect(columnWidth(1016, 4)).toBe(245);
    expect(cardBox(6, 4, 245, 249)).toEqual({ top: 249, left: 2 * 257, width: 245 });
    expect(gridHeight(50_000, 4, 249)).toBe(12_500 * 249 - 12);
    expect(gridHeight(0, 4, 249)).toBe(0);
  });
});

describe("the cards drawn for a scroll offset", () => {
  // 1,000 cards, 4 a row (250 rows), rows 250 px apart, a view 800 px high (3.2 rows)
  const grid = { count: 1000, columns: 4, rowPitch: 250 };
  it.each([
    ["at the top, no rows beyond", 0, 0, 0, 16],
    ["at the top, two rows below", 0, 2, 0, 24],
    ["the view above the grid (the header in view)", -300, 2, 0, 16],
    ["in the middle", 10_000, 2, 38 * 4, 46 * 4],
    ["a row's last pixel in view counts, and the first of the row below", 10_249, 0, 40 * 4, 45 * 4],
    ["at the end, clamped", 250 * 250 - 800, 2, 244 * 4, 1000],
    ["past the end (the list just got shorter): the last row", 1e9, 2, 249 * 4, 1000],
  ])("%s", (_n, viewTop, overscan, first, end) => {
    expect(drawnRange({ ...grid, viewTop, viewHeight: 800 }, overscan)).toEqual({ first, end });
  });

  it("the last row may be short", () => {
    expect(drawnRange({ count: 10, columns: 4, rowPitch: 250, viewTop: 0, viewHeight: 800 }, 2)).toEqual({ first: 0, end: 10 });
  });

  it("nothing measured draws the first cards; nothing to draw draws none", () => {
    expect(drawnRange({ ...grid, viewTop: 0, viewHeight: 0 }, 2)).toEqual({ first: 0, end: UNMEASURED_CARDS });
    expect(drawnRange({ ...grid, viewTop: 0, viewHeight: 800, rowPitch: 0 }, 2)).toEqual({ first: 0, end: UNMEASURED_CARDS });
    expect(drawnRange({ count: 5, columns: 4, rowPitch: 0, viewTop: 0, viewHeight: 0 }, 2)).toEqual({ first: 0, end: 5 });
    expect(drawnRange({ ...grid, count: 0, viewTop: 0, viewHeight: 800 }, 2)).toEqual({ first: 0, end: 0 });
  });

  it("half a view beyond it on each side, at least two rows", () => {
    expect(overscanRows(800, 250)).toBe(2);
    expect(overscanRows(2000, 250)).toBe(4);
    expect(overscanRows(0, 250)).toBe(2);
  });
});

describe("pinned cards", () => {
  it.each([
    ["none", [null, undefined], [4, 5, 6, 7]],
    ["one inside the range adds nothing", [5], [4, 5, 6, 7]],
    ["the focused card far above and a card to focus far below", [900, 1], [1, 4, 5, 6, 7, 900]],
    ["the same one twice", [1, 1], [1, 4, 5, 6, 7]],
  ] as const)("%s", (_n, pinned, want) => {
    expect(drawnIndices({ first: 4, end: 8 }, pinned)).toEqual(want);
  });
});

describe("which drawn cards come first", () => {
  const items = Array.from({ length: 12 }, (_, n) => sampleItem({ id: `id-${n}` }));
  const ids = (list: typeof items) => list.map((i) => Number(i.id.slice(3)));
  it.each([
    ["in view, then below, then above from the nearest", { first: 4, end: 8 }, [4, 5, 6, 7, 8, 9, 10, 11, 3, 2, 1, 0]],
    ["all in view", { first: 0, end: 12 }, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
    ["the view past the drawn cards", { first: 14, end: 20 }, [11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]],
  ])("%s", (_n, visible, want) => {
    expect(ids(byNearness(items, { first: 0, end: 12 }, visible))).toEqual(want);
  });
});
