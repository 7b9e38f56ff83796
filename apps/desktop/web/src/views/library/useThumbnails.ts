// Thumbnails of the items that have none: the cards in view first, several at a time (bounded by
// the processors), each item once in the view's life, failures silent. The program saves each
// thumbnail and tells of the library change; the list that comes back has it.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { ThumbnailQueue, thumbnailLimit } from "./thumbnailQueue";

/** Returns the function the grid tells the items it draws. */
export function useThumbnails(items: LibraryItem[] | null): (drawn: LibraryItem[]) => void {
  const [queue] = useState(() => new ThumbnailQueue(thumbnailLimit(navigator.hardwareConcurrency), (id) => api.libraryThumbnail(id)));
  useEffect(() => {
    queue.start();
    return () => queue.stop();
  }, [queue]);
  useEffect(() => {
    if (items) queue.setItems(items);
  }, [items, queue]);
  return useCallback((drawn: LibraryItem[]) => queue.setInView(drawn.map((item) => item.id)), [queue]);
}
