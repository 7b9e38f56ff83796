// The library's items: loaded on mount and again on every library change (a failed load leaves
// the list as it was, or empty when there was none yet), and renamed in place from a card.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";

export function useLibraryItems() {
  const { libraryVersion, attempt } = useApp();
  const [items, setItems] = useState<LibraryItem[] | null>(null);

  useEffect(() => {
    let alive = true;
    void attempt(() => api.libraryList()).then((list) => {
      if (!alive) return;
      if (list) setItems(list);
      else setItems((now) => now ?? []);
    });
    return () => {
      alive = false;
    };
  }, [libraryVersion, attempt]);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const rename = async (item: LibraryItem, title: string) => {
    const renamed = await attempt(() => api.libraryRename(item.id, title));
    if (renamed && alive.current) setItems((list) => list?.map((i) => (i.id === renamed.id ? renamed : i)) ?? list);
  };

  return { items, rename };
}
