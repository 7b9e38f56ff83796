// The Capture view's card of the newest clip or recording, with the copy, export and folder
// actions of the clip-saved dialog and the two choices of what happens when a clip is saved.
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api, assetUrl, onEngineEvent } from "../../bridge/bridge";
import type { EngineEvent, LibraryItem } from "../../bridge/types";
import { clipMenuItems, CopyMenu, ExportDialog, useClipCopy, useServerLink, type Copying, type ServerLink } from "../../clips";
import { uploadProgressText } from "../../clips/useServerLink";
import { formatBytes, formatClock, formatWhen } from "../../lib/format";
import { Spinner } from "../../ui/controls";
import { openContextMenu } from "../../ui/ContextMenu";
import { useEventListener } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import { newestSaved } from "../library/model";
import { useSavedTitle } from "./useSavedTitle";
import "./cards.css";

export const TITLE_LENGTH = 200;

export interface LastSavedCardProps {
  askName: boolean;
  onAskName: (on: boolean) => void;
  offerActions: boolean;
  onOfferActions: (on: boolean) => void;
  onOpenLibrary: () => void;
}

export function LastSavedCard({ askName, onAskName, offerActions, onOfferActions, onOpenLibrary }: LastSavedCardProps) {
  const { attempt, lastSaved } = useApp();
  const [item, setItem] = useState<LibraryItem | null>(null);
  const [loading, setLoading] = useState(true);
  const [exporting, setExporting] = useState<LibraryItem | null>(null);
  // The whole list is read on mount, for a newly saved item and for a change that names no items;
  // a change that names items reads those with the shown one (a trim files a new clip).
  const [listTurn, setListTurn] = useState(0);
  const shown = useRef(item);
  shown.current = item;
  useEventListener(onEngineEvent, (event: EngineEvent) => {
    if (event.type !== "libraryChanged") return;
    const now = shown.current;
    if (event.changed === undefined || (now && event.removed?.includes(now.id))) {
      setListTurn((n) => n + 1);
      return;
    }
    if (event.changed.length === 0) return;
    api.libraryItems(now ? [now.id, ...event.changed] : event.changed).then(
      (found) => {
        if (shown.current?.id !== now?.id) return;
        if (!now || found.some((i) => i.id === now.id)) setItem(newestSaved(found) ?? now);
        else setListTurn((n) => n + 1);
      },
      () => setListTurn((n) => n + 1),
    );
  });

  useEffect(() => {
    let alive = true;
    api.libraryList().then(
      (list) => {
        if (!alive) return;
        setItem(newestSaved(list));
        setLoading(false);
      },
      () => {
        if (!alive) return;
        setItem(null);
        setLoading(false);
      },
    );
    return () => {
      alive = false;
    };
  }, [listTurn, lastSaved]);

  return (
    <section className="panel last-saved-panel" aria-label="Last saved">
      <div className="last-saved-head">
        <h2>Last saved</h2>
        <button type="button" className="btn btn-secondary btn-small" onClick={onOpenLibrary}>
          Library <Icon name="chevron" size={12} />
        </button>
      </div>
      {item ? (
        <SavedItem key={item.id} item={item} onItem={setItem} onExport={setExporting} onOpenLibrary={onOpenLibrary} attempt={attempt} />
      ) : loading ? (
        <p className="last-saved-empty muted">
          <Spinner /> Loading…
        </p>
      ) : (
        <p className="last-saved-empty muted">
          <Icon name="film" size={16} /> Your newest clip or recording appears here.
        </p>
      )}
      <fieldset className="last-saved-options">
        <legend>When a clip is saved</legend>
        <label>
          <input type="checkbox" checked={askName} onChange={(event) => onAskName(event.target.checked)} /> Ask for a name
        </label>
        <label>
          <input type="checkbox" checked={offerActions} onChange={(event) => onOfferActions(event.target.checked)} /> Offer to copy, export or open the folder
        </label>
      </fieldset>
      {exporting ? <ExportDialog item={exporting} onClose={() => setExporting(null)} /> : null}
    </section>
  );
}

interface SavedItemProps {
  item: LibraryItem;
  onItem: (item: LibraryItem) => void;
  onExport: (item: LibraryItem) => void;
  onOpenLibrary: () => void;
  attempt: ReturnType<typeof useApp>["attempt"];
}

function SavedItem({ item, onItem, onExport, onOpenLibrary, attempt }: SavedItemProps) {
  const { copying, copyFile } = useClipCopy();
  const server = useServerLink(item);
  const title = useSavedTitle(item, onItem, attempt);
  const field = useRef<HTMLInputElement>(null);

  const reveal = () => void attempt(() => api.libraryReveal(item.id));

  const onContextMenu = (event: MouseEvent) => {
    if (event.target === field.current) return;
    event.preventDefault();
    openContextMenu(
      event,
      clipMenuItems(item, {
        onOpen: onOpenLibrary,
        onRename: () => field.current?.focus(),
        onCopy: (limit) => void copyFile(item, limit),
        onExport: () => onExport(item),
        onReveal: reveal,
        zavo: server.canCopy
          ? { label: server.label, busy: server.busy, run: () => void server.copyLink(item), upload: server.canUpload ? () => void server.uploadOnly(item) : null }
          : null,
      }),
    );
  };

  return (
    <div className="last-saved" onContextMenu={onContextMenu}>
      <button type="button" className="last-saved-thumb" title="Open in the library" onClick={onOpenLibrary}>
        {item.thumbnail ? <img src={assetUrl(item.thumbnail)} alt="" draggable={false} /> : <Icon name="film" size={22} />}
        {item.durationSeconds !== null ? <span className="duration-badge figure">{formatClock(item.durationSeconds)}</span> : null}
      </button>
      <div className="last-saved-body">
        <input
          ref={field}
          type="text"
          className="input last-saved-title"
          aria-label="Title — click to rename"
          title="Click to rename"
          maxLength={TITLE_LENGTH}
          value={title.draft}
          onFocus={(event) => event.currentTarget.select()}
          onChange={(event) => title.setDraft(event.target.value)}
          onKeyDown={title.onKey}
          onBlur={() => void title.commit()}
        />
        <span className="muted last-saved-line">{`${item.kind === "recording" ? "Recording" : "Clip"} · ${formatWhen(item.createdAt)} · ${formatBytes(item.sizeBytes)}`}</span>
        <div className="last-saved-actions">
          <CopyMenu
            variant="detail"
            sizeBytes={item.sizeBytes}
            title={item.title}
            disabled={copying !== null}
            onCopy={(limit) => void copyFile(item, limit)}
            zavo={
              server.canCopy
                ? { label: server.label, busy: server.busy, progress: server.upload ? uploadProgressText(server.upload) : null, onCopyLink: () => void server.copyLink(item) }
                : null
            }
          />
          <button type="button" className="btn btn-secondary btn-small" title="Save or copy a smaller version" onClick={() => onExport(item)}>
            <Icon name="save" size={14} /> Export…
          </button>
          <button type="button" className="btn btn-secondary btn-small" title="Show in folder" aria-label="Show in folder" onClick={reveal}>
            <Icon name="folder" size={14} />
          </button>
        </div>
        <SavedNote copying={copying} server={server} />
      </div>
    </div>
  );
}

/** Under the actions: the copy being shrunk, else the Zavo upload under way. */
function SavedNote({ copying, server }: { copying: Copying | null; server: ServerLink }) {
  const percent = copying ? Math.round(Math.min(1, Math.max(0, copying.fraction)) * 100) : 0;
  return copying ? (
    <span className="last-saved-note" role="status">{`Shrinking… ${percent}%`}</span>
  ) : server.busy && server.upload ? (
    <span className="last-saved-note" role="status">
      <Spinner label="Uploading to Zavo" /> {uploadProgressText(server.upload)}
    </span>
  ) : null;
}
