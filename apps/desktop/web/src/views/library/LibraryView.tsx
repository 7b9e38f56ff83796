// The Library view: every clip, recording and import, narrowed by kind and title, one item open in
// the detail pane; imports by the file dialog or by dropping files on the window; trash; the
// per-item export and upload dialogs.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { usePref } from "../../app/usePref";
import { api } from "../../bridge/bridge";
import { onDragDrop, openDialog } from "../../bridge/shell";
import type { LibraryItem } from "../../bridge/types";
import { ExportDialog, useClipCopy } from "../../clips";
import { formatBytes } from "../../lib/format";
import { PREF } from "../../lib/prefs";
import { EmptyState, Segmented, Spinner } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { UploadDialog } from "../upload/UploadDialog";
import { ClipCard } from "./ClipCard";
import { ClipDetail } from "./ClipDetail";
import { countItems, gridTarget, IMPORT_EXTENSIONS, importable, readFilter, shownItems, type KindFilter } from "./model";
import "./library.css";

export const SKELETON_CARDS = 8;

export function LibraryView() {
  const { settings, appSettings, libraryVersion, attempt, toast } = useApp();
  const [items, setItems] = useState<LibraryItem[] | null>(null);
  const [storedFilter, setFilter] = usePref(PREF.libraryFilter, "all");
  const filter = readFilter(storedFilter);
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [trashing, setTrashing] = useState<LibraryItem | null>(null);
  const [uploading, setUploading] = useState<LibraryItem | null>(null);
  const [exporting, setExporting] = useState<LibraryItem | null>(null);
  const [pending, setPending] = useState(0);
  const [dragOver, setDragOver] = useState(false);
  const copy = useClipCopy();
  const grid = useRef<HTMLDivElement>(null);

  // ---- the list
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

  // ---- thumbnails, one at a time in list order, each item once. A failure goes on to the next
  // item at once: no library change follows it.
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

  // ---- import
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const importPaths = useCallback(
    async (paths: string[]) => {
      const kept = importable(paths);
      if (kept.length === 0) {
        toast("error", "Drop video files (mp4, mov, mkv, webm…) to import them.");
        return;
      }
      setPending((n) => n + kept.length);
      let last: LibraryItem | null = null;
      let made = 0;
      for (const path of kept) {
        const item = await attempt(() => api.libraryImport(path));
        setPending((n) => n - 1);
        if (item) {
          last = item;
          made += 1;
        }
      }
      if (!last) return;
      setFilter("all");
      setSelectedId(last.id);
      toast("success", made > 1 ? `Imported ${made} videos` : `Imported ${last.title}`);
    },
    [attempt, toast, setFilter],
  );

  const chooseImport = async () => {
    const chosen = await attempt(() =>
      openDialog({ title: "Import videos", multiple: true, directory: false, filters: [{ name: "Video", extensions: IMPORT_EXTENSIONS }] }),
    );
    if (!chosen) return;
    void importPaths(Array.isArray(chosen) ? chosen : [chosen]);
  };

  const importRef = useRef(importPaths);
  importRef.current = importPaths;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    onDragDrop((event) => {
      if (event.type === "enter" || event.type === "over") setDragOver(true);
      else if (event.type === "leave") setDragOver(false);
      else if (event.type === "drop") {
        setDragOver(false);
        void importRef.current(event.paths ?? []);
      }
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  // ---- trash
  const confirmTrash = () => {
    const item = trashing;
    setTrashing(null);
    if (!item) return;
    setSelectedId((id) => (id === item.id ? null : id));
    void attempt(() => api.libraryDelete(item.id));
  };

  const rename = async (item: LibraryItem, title: string) => {
    const renamed = await attempt(() => api.libraryRename(item.id, title));
    if (renamed && alive.current) setItems((list) => list?.map((i) => (i.id === renamed.id ? renamed : i)) ?? list);
  };

  // ---- arrows in the grid
  const onGridKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!target.classList?.contains("item-open") || !grid.current) return;
    const buttons = [...grid.current.querySelectorAll<HTMLButtonElement>(".item-open")];
    const index = buttons.indexOf(target as HTMLButtonElement);
    if (index < 0) return;
    const to = gridTarget(event.key, index, buttons.length, grid.current.clientWidth, buttons[0].getBoundingClientRect().width);
    if (to === null) return;
    event.preventDefault();
    buttons[to].focus();
  };

  const counts = countItems(items ?? []);
  const shown = items ? shownItems(items, filter, search) : [];
  const selected = items?.find((item) => item.id === selectedId) ?? null;
  const hotkey = appSettings?.hotkeys.saveClip ?? "";

  let body;
  if (!items)
    body = (
      <div className="item-grid" role="list" aria-busy="true">
        {Array.from({ length: SKELETON_CARDS }, (_, n) => (
          <div key={n} className="item-card is-skeleton" role="listitem" />
        ))}
      </div>
    );
  else if (shown.length === 0 && items.length === 0)
    body = (
      <EmptyState icon="film" title="No clips yet">
        <p>
          Start capture and press {hotkey ? <kbd className="keycap">{hotkey}</kbd> : "Save clip"}, or drop video files here.
        </p>
        <button type="button" className="btn btn-primary" onClick={() => void chooseImport()}>
          <Icon name="import" size={14} /> Import videos
        </button>
      </EmptyState>
    );
  else if (shown.length === 0)
    body = (
      <EmptyState icon="library" title="Nothing matches">
        <p>Try another filter or search.</p>
      </EmptyState>
    );
  else
    body = (
      <div ref={grid} className="item-grid" role="list" onKeyDown={onGridKey}>
        {shown.map((item) => (
          <ClipCard
            key={item.id}
            item={item}
            selected={item.id === selectedId}
            shrinking={copy.progressFor(item.id)}
            onSelect={() => setSelectedId((id) => (id === item.id ? null : item.id))}
            onCopy={(limit) => void copy.copyFile(item, limit)}
            onRename={(title) => void rename(item, title)}
            onExport={() => setExporting(item)}
            onReveal={() => void attempt(() => api.libraryReveal(item.id))}
            onDelete={() => setTrashing(item)}
          />
        ))}
      </div>
    );

  return (
    <section className={selected ? "view library-view has-detail" : "view library-view"} aria-label="Library">
      <div className="library-main">
        <header className="view-header">
          <div>
            <h1 className="view-title">Library</h1>
            <p className="muted" title={settings?.libraryDir}>
              {items ? `${counts.all} ${counts.all === 1 ? "item" : "items"} · ${formatBytes(counts.bytes)}` : "Loading…"}
            </p>
          </div>
          <button type="button" className="btn btn-secondary" disabled={pending > 0} onClick={() => void chooseImport()}>
            {pending > 0 ? (
              <>
                <Spinner label="Importing" /> {`Importing ${pending}…`}
              </>
            ) : (
              <>
                <Icon name="import" size={14} /> Import
              </>
            )}
          </button>
        </header>
        <div className="toolbar">
          <Segmented<KindFilter>
            label="Filter by kind"
            value={filter}
            onChange={setFilter}
            options={[
              { value: "all", label: `All ${counts.all}` },
              { value: "clip", label: `Clips ${counts.clip}` },
              { value: "recording", label: `Recordings ${counts.recording}` },
              { value: "import", label: `Imports ${counts.import}` },
            ]}
          />
          <label className="search">
            <span className="sr-only">Search titles</span>
            <input type="search" className="input" placeholder="Search titles" value={search} onChange={(event) => setSearch(event.target.value)} />
          </label>
        </div>
        {body}
      </div>
      {selected ? (
        <ClipDetail
          key={selected.id}
          item={selected}
          shrinking={copy.progressFor(selected.id)}
          onClose={() => setSelectedId(null)}
          onDelete={() => setTrashing(selected)}
          onUpload={() => setUploading(selected)}
          onCopy={(limit) => void copy.copyFile(selected, limit)}
          onExport={() => setExporting(selected)}
          onSelect={setSelectedId}
        />
      ) : null}
      {dragOver ? (
        <div className="drop-overlay">
          <Icon name="import" size={32} />
          <span>Drop videos to import</span>
        </div>
      ) : null}
      {trashing ? (
        <Dialog
          title="Move to trash?"
          onClose={() => setTrashing(null)}
          footer={
            <>
              <button type="button" className="btn btn-secondary" onClick={() => setTrashing(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" data-autofocus onClick={confirmTrash}>
                <Icon name="trash" size={14} /> Move to trash
              </button>
            </>
          }
        >
          <p>
            <strong>{trashing.title}</strong>
            {` will be moved to the system trash (${formatBytes(trashing.sizeBytes)}). You can restore it from there.`}
          </p>
        </Dialog>
      ) : null}
      {uploading ? <UploadDialog item={uploading} onClose={() => setUploading(null)} /> : null}
      {exporting ? <ExportDialog key={exporting.id} item={exporting} onClose={() => setExporting(null)} /> : null}
    </section>
  );
}
