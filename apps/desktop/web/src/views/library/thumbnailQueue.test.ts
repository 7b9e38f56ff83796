import { describe, expect, it } from "vitest";
import { ThumbnailQueue, thumbnailLimit, type Thumbed } from "./thumbnailQueue";

/** A queue whose requests wait until the test answers them. */
function queueOf(limit: number) {
  const calls: { id: string; answer: (ok: boolean) => void }[] = [];
  const queue = new ThumbnailQueue(limit, (id) => new Promise((resolve, reject) => calls.push({ id, answer: (ok) => (ok ? resolve(null) : reject(new Error("ffmpeg failed"))) })));
  const asked = () => calls.map((c) => c.id);
  /** Answers the oldest unanswered request of `id` and lets the queue go on. */
  const answer = async (id: string, ok = true) => {
    calls.find((c) => c.id === id)!.answer(ok);
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { queue, asked, answer };
}

const list = (n: number, withThumb: (i: number) => boolean = () => false): Thumbed[] =>
  Array.from({ length: n }, (_, i) => ({ id: `i${i}`, thumbnail: withThumb(i) ? `/t/${i}.jpg` : null }));

describe("the thumbnail queue", () => {
  it.each([
    [undefined, 2],
    [1, 2],
    [4, 2],
    [15, 7],
    [64, 8],
  ])("%s processors ask %d at once", (processors, limit) => expect(thumbnailLimit(processors)).toBe(limit));

  it("asks at most its limit at once, the cards in view first, then the rest in list order", async () => {
    const { queue, asked, answer } = queueOf(3);
    queue.setInView(["i50", "i51", "i52", "i53"]);
    queue.setItems(list(100, (i) => i === 51));
    expect(asked()).toEqual(["i50", "i52", "i53"]);
    await answer("i52");
    expect(asked()).toEqual(["i50", "i52", "i53", "i0"]);
    await answer("i50");
    await answer("i53");
    expect(asked()).toEqual(["i50", "i52", "i53", "i0", "i1", "i2"]);
  });

  it("a card scrolled into view goes before the list; one scrolled away before its turn waits for its place in it", async () => {
    const { queue, asked, answer } = queueOf(2);
    queue.setItems(list(1000));
    queue.setInView(["i10", "i11", "i12", "i13"]);
    // the first two went out at once in list order, before the view was known
    expect(asked()).toEqual(["i0", "i1"]);
    await answer("i0");
    expect(asked().slice(2)).toEqual(["i10"]);
    queue.setInView(["i700", "i701"]);
    await answer("i1");
    await answer("i10");
    expect(asked().slice(3)).toEqual(["i700", "i701"]);
    queue.setInView([]);
    await answer("i700");
    await answer("i701");
    // i11…i13 were never asked: they come in list order
    expect(asked().slice(5)).toEqual(["i2", "i3"]);
  });

  it("a failure frees its place at once and is not asked again; an item is asked once, also after the list reloads", async () => {
    const { queue, asked, answer } = queueOf(2);
    const items = list(4);
    queue.setItems(items);
    expect(asked()).toEqual(["i0", "i1"]);
    await answer("i0", false);
    expect(asked()).toEqual(["i0", "i1", "i2"]);
    // the reload still lists i1 and i2 without thumbnails (their answers are still coming)
    queue.setItems(items);
    queue.setInView(["i0", "i1", "i2"]);
    expect(asked()).toEqual(["i0", "i1", "i2"]);
    await answer("i1");
    await answer("i2");
    expect(asked()).toEqual(["i0", "i1", "i2", "i3"]);
    await answer("i3");
    expect(queue.pending).toBe(0);
  });

  it("an item that got its thumbnail meanwhile is not asked; a stopped queue asks nothing until started", async () => {
    const { queue, asked, answer } = queueOf(1);
    queue.setItems(list(3));
    expect(asked()).toEqual(["i0"]);
    queue.setItems(list(3, (i) => i === 1));
    queue.stop();
    await answer("i0");
    expect(asked()).toEqual(["i0"]);
    queue.start();
    expect(asked()).toEqual(["i0", "i2"]);
  });
});
