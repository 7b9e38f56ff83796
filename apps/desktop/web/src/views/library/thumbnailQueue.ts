// The queue of missing thumbnails: several asked at a time, at most `limit`, the cards in view
// first and then every other item without one in list order. Each item is asked at most once in
// the queue's life; a failure is silent and frees its place at once. A card scrolled away before
// its turn goes back to its place in list order; a request already sent runs to its end (the
// program has no way to take one back).

export interface Thumbed {
  id: string;
  thumbnail: string | null;
}

/** Requests at once: half the processors, at least 2 and at most 8 (each one runs an FFmpeg of the program's). */
export function thumbnailLimit(processors: number | undefined): number {
  const n = Number.isFinite(processors) && (processors as number) > 0 ? Math.floor((processors as number) / 2) : 0;
  return Math.min(8, Math.max(2, n));
}

export class ThumbnailQueue {
  private readonly asked = new Set<string>();
  private missing: string[] = [];
  private missingSet = new Set<string>();
  /** Every id of `missing` before it has been asked. */
  private cursor = 0;
  private inView: string[] = [];
  private running = 0;
  private stopped = false;

  constructor(
    private readonly limit: number,
    private readonly request: (id: string) => Promise<unknown>,
  ) {}

  /** The library as it is now: the items without a thumbnail, in list order. */
  setItems(items: readonly Thumbed[]): void {
    this.missing = [];
    for (const item of items) if (!item.thumbnail) this.missing.push(item.id);
    this.missingSet = new Set(this.missing);
    this.cursor = 0;
    this.pump();
  }

  /** The items on screen (and just around it), in the order they are shown. */
  setInView(ids: readonly string[]): void {
    this.inView = [...ids];
    this.pump();
  }

  /** Asks nothing more until started again; requests under way still end. */
  stop(): void {
    this.stopped = true;
  }

  start(): void {
    this.stopped = false;
    this.pump();
  }

  /** Requests sent and not yet answered. */
  get pending(): number {
    return this.running;
  }

  private next(): string | null {
    for (const id of this.inView) if (this.missingSet.has(id) && !this.asked.has(id)) return id;
    while (this.cursor < this.missing.length && this.asked.has(this.missing[this.cursor])) this.cursor++;
    return this.cursor < this.missing.length ? this.missing[this.cursor] : null;
  }

  private pump(): void {
    while (!this.stopped && this.running < this.limit) {
      const id = this.next();
      if (id === null) return;
      this.asked.add(id);
      this.running++;
      const done = () => {
        this.running--;
        this.pump();
      };
      let sent: Promise<unknown>;
      try {
        sent = this.request(id);
      } catch {
        sent = Promise.resolve();
      }
      sent.then(done, done);
    }
  }
}
