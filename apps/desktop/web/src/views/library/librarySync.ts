// How the page's copy of the library follows the native one. A change that names no items lists
// the library whole; a change that names items reads just those again (`libraryItems`) and puts
// each in its place in the list's order (newest `createdAt` first, then the greater id), or takes
// it out when the answer lacks it. One listing and one read run at a time: ids named meanwhile
// wait and are read together after them, so an answer never undoes a later change (every change
// after a read began names its ids again).
import type { LibraryItem } from "../../bridge/types";

/** Whether `a` comes before `b` in the list's order (both compared as texts). */
export function listedBefore(a: LibraryItem, b: LibraryItem): boolean {
  if (a.createdAt !== b.createdAt) return a.createdAt > b.createdAt;
  return a.id > b.id;
}

/** The list with the items read for `asked` in their places: replaced, added or, when the answer lacks them, removed. */
export function mergeItems(items: LibraryItem[], asked: readonly string[], found: readonly LibraryItem[]): LibraryItem[] {
  const askedIds = new Set(asked);
  const byId = new Map(found.map((item) => [item.id, item] as const));
  const out: LibraryItem[] = [];
  for (const item of items) {
    if (!askedIds.has(item.id)) out.push(item);
    else if (byId.has(item.id) && byId.get(item.id)!.createdAt === item.createdAt) {
      out.push(byId.get(item.id)!);
      byId.delete(item.id);
    }
  }
  for (const item of byId.values()) {
    let low = 0;
    let high = out.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (listedBefore(out[mid], item)) low = mid + 1;
      else high = mid;
    }
    out.splice(low, 0, item);
  }
  return out;
}

export interface LibrarySyncIo {
  /** Lists the library; nothing when that failed (it has been told). */
  list: () => Promise<LibraryItem[] | undefined>;
  /** The items with these ids that still exist. */
  read: (ids: string[]) => Promise<LibraryItem[]>;
  update: (change: (items: LibraryItem[] | null) => LibraryItem[] | null) => void;
}

export class LibrarySync {
  private listing = false;
  private listAgain = false;
  private reading = false;
  private readonly waiting = new Set<string>();
  private stopped = false;

  constructor(private readonly io: LibrarySyncIo) {}

  /** Lists the library whole (once more after a listing under way). */
  listAll(): void {
    if (this.stopped) return;
    if (this.listing) {
      this.listAgain = true;
      return;
    }
    this.listing = true;
    void this.io.list().then((list) => {
      if (this.stopped) return;
      this.io.update((now) => list ?? now ?? []);
      this.listing = false;
      if (this.listAgain) {
        this.listAgain = false;
        this.listAll();
      } else {
        this.readWaiting();
      }
    });
  }

  /** Items that changed or came, and items that went. */
  changed(changed: readonly string[], removed: readonly string[]): void {
    if (this.stopped) return;
    if (removed.length > 0) {
      const gone = new Set(removed);
      this.io.update((items) => items && items.filter((item) => !gone.has(item.id)));
    }
    for (const id of changed) this.waiting.add(id);
    for (const id of removed) this.waiting.add(id);
    this.readWaiting();
  }

  stop(): void {
    this.stopped = true;
  }

  private readWaiting(): void {
    if (this.stopped || this.listing || this.reading || this.waiting.size === 0) return;
    const ids = [...this.waiting];
    this.waiting.clear();
    this.reading = true;
    this.io.read(ids).then(
      (found) => {
        if (this.stopped) return;
        this.io.update((items) => items && mergeItems(items, ids, found));
        this.reading = false;
        this.readWaiting();
      },
      () => {
        // the items could not be read: the whole list is read instead
        if (this.stopped) return;
        this.reading = false;
        this.listAll();
      },
    );
  }
}
