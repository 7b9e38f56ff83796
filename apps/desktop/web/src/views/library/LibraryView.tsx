// The Library view: every clip, recording and import, narrowed by kind and title, one item open in
// the detail pane; imports by the file dialog or by dropping files on the window; trash; the
// per-item export and upload dialogs.
import { useMemo, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { usePref } from "../../app/usePref";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { ExportDialog, useClipCopy } from "../../clips";
import { PREF } from "../../lib/prefs";
import { Icon } from "../../ui/Icon";
import { UploadDialog } from "../upload/UploadDialog";
import { ClipCard } from "./ClipCard";
import { ClipDetail } from "./ClipDetail";
import { EmptyLibrary, ItemGrid, LoadingGrid, NothingMatches } from "./ItemGrid";
import { LibraryHeader, LibraryToolbar } from "./LibraryHeader";
import { countItems, readFilter, shownItems } from "./model";
import { TrashDialog } from "./TrashDialog";
import { useImports } from "./useImports";
import { useLibraryItems } from "./useLibraryItems";
import { useThumbnails } from "./useThumbnails";
import "./library.css";

export { SKELETON_CARDS } from "./ItemGrid";

export function LibraryView() {
  const { attempt } = useApp();
  const { items, adding, rename } = useLibraryItems();
  const [storedFilter, setFilter] = usePref(PREF.libraryFilter, "all");
  const filter = readFilter(storedFilter);
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [trashing, setTrashing] = useState<LibraryItem | null>(null);
  const [uploading, setUploading] = useState<LibraryItem | null>(null);
  const [exporting, setExporting] = useState<LibraryItem | null>(null);
  const copy = useClipCopy();
  const onDrawn = useThumbnails(items);
  const imports = useImports(setFilter, setSelectedId);
  const chooseImport = () => void imports.chooseImport();

  const confirmTrash = () => {
    const item = trashing;
    setTrashing(null);
    if (!item) return;
    setSelectedId((id) => (id === item.id ? null : id));
    void attempt(() => api.libraryDelete(item.id));
  };

  const counts = useMemo(() => countItems(items ?? []), [items]);
  const shown = useMemo(() => (items ? shownItems(items, filter, search) : []), [items, filter, search]);
  const selected = useMemo(() => items?.find((item) => item.id === selectedId) ?? null, [items, selectedId]);

  let body;
  if (!items) body = <LoadingGrid />;
  else if (shown.length === 0 && items.length === 0) body = <EmptyLibrary onImport={chooseImport} />;
  else if (shown.length === 0) body = <NothingMatches />;
  else
    body = (
      <ItemGrid
        items={shown}
        onDrawn={onDrawn}
        renderCard={(item, place) => (
          <ClipCard
            item={item}
            place={place}
            selected={item.id === selectedId}
            shrinking={copy.progressFor(item.id)}
            onSelect={() => setSelectedId((id) => (id === item.id ? null : item.id))}
            onCopy={(limit) => void copy.copyFile(item, limit)}
            onRename={(title) => void rename(item, title)}
            onExport={() => setExporting(item)}
            onReveal={() => void attempt(() => api.libraryReveal(item.id))}
            onDelete={() => setTrashing(item)}
          />
        )}
      />
    );

  return (
    <section className={selected ? "view library-view has-detail" : "view library-view"} aria-label="Library">
      <div className="library-main">
        <LibraryHeader loaded={items !== null} counts={counts} pending={imports.pending} onImport={chooseImport} adding={adding} />
        <LibraryToolbar counts={counts} filter={filter} onFilter={setFilter} search={search} onSearch={setSearch} />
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
      {imports.dragOver ? (
        <div className="drop-overlay">
          <Icon name="import" size={32} />
          <span>Drop videos to import</span>
        </div>
      ) : null}
      {trashing ? <TrashDialog item={trashing} onCancel={() => setTrashing(null)} onConfirm={confirmTrash} /> : null}
      {uploading ? <UploadDialog item={uploading} onClose={() => setUploading(null)} /> : null}
      {exporting ? <ExportDialog key={exporting.id} item={exporting} onClose={() => setExporting(null)} /> : null}
    </section>
  );
}
