// Thumbnails, one at a time in list order, each item once. A failure goes on to the next item at
// once: no library change follows it.
import { useEffect, useRef, useState } from "react";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";

export function useThumbnails(items: LibraryItem[] | null) {
  const asked = useRef(new Set<string>());
  const asking = useRef(false);
  const itemsNow = useRef(items);
  itemsNow.current = items;
  const [turn, setTurn] = useState(0);
  useEffect(() => {
    if (!items || asking.current) return;
    const next = items.find((item) => !item.thumbnail && !asked.current.has(item.id));
    if (!next) return;
    asked.current.add(next.id);
    asking.current = true;
    const askedWith = items;
    api.libraryThumbnail(next.id).then(
      () => {
        asking.current = false;
        // the list may have reloaded while the request ran: then nothing else wakes the queue
        if (itemsNow.current !== askedWith) setTurn((n) => n + 1);
      },
      () => {
        asking.current = false;
        setTurn((n) => n + 1);
      },
    );
  }, [items, turn]);
}
