// The library's items: listed on mount (a failed load leaves the list as it was, or empty when
// there was none yet) and kept current by the library's change events, which name the items
// they touched (`LibrarySync`); a change that names none lists the library again. Renamed in
// place from a card. While the native side's first load adds videos it found in the library
// folder, `adding` says how far it is (until the list arrives).
import { useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api, onEngineEvent } from "../../bridge/bridge";
import type { EngineEvent, LibraryItem } from "../../bridge/types";
import { useEventListener } from "../../ui/hooks";
import { LibrarySync } from "./librarySync";

export interface LibraryAdding {
  found: number;
  added: number;
}

export function useLibraryItems() {
  const { attempt } = useApp();
  const [items, setItems] = useState<LibraryItem[] | null>(null);
  const [adding, setAdding] = useState<LibraryAdding | null>(null);
  const sync = useRef<LibrarySync | null>(null);

  useEffect(() => {
    const following = new LibrarySync({
      list: async () => {
        const list = await attempt(() => api.libraryList());
        setAdding(null);
        return list;
      },
      read: (ids) => api.libraryItems(ids),
      update: setItems,
    });
    sync.current = following;
    following.listAll();
    return () => {
      following.stop();
      if (sync.current === following) sync.current = null;
    };
  }, [attempt]);

  useEventListener(onEngineEvent, (event: EngineEvent) => {
    if (event.type === "libraryChanged") {
      if (event.changed === undefined) sync.current?.listAll();
      else sync.current?.changed(event.changed, event.removed ?? []);
    } else if (event.type === "libraryLoading") {
      setAdding({ found: event.found, added: event.added });
    } else if (event.type === "clipSaved" || event.type === "recordingSaved") {
      sync.current?.changed([event.item.id], []);
    }
  });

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

  return { items, adding, rename };
}
