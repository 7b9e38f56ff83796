// One library item in the grid: its picture, title and facts, a busy strip while it is shrunk or
// uploaded, the rename field and the row of actions.
import { useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { assetUrl } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { clipMenuItems, CopyMenu, useServerLink } from "../../clips";
import { uploadProgressText } from "../../clips/useServerLink";
import { formatBytes, formatClock, formatViews, formatWhen } from "../../lib/format";
import { openContextMenu } from "../../ui/ContextMenu";
import { Icon } from "../../ui/Icon";
import { KIND_LABEL, renameTo } from "./model";

export const TITLE_LENGTH = 200;

export interface ClipCardProps {
  item: LibraryItem;
  selected: boolean;
  shrinking: number | null;
  onSelect: () => void;
  onCopy: (limit: number | null) => void;
  onRename: (title: string) => void;
  onExport: () => void;
  onReveal: () => void;
  onDelete: () => void;
}

const percent = (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction)) * 100);

export function ClipCard({ item, selected, shrinking, onSelect, onCopy, onRename, onExport, onReveal, onDelete }: ClipCardProps) {
  const server = useServerLink(item);
  const [draft, setDraft] = useState<string | null>(null);
  const cancelled = useRef(false);
  const renaming = draft !== null;

  const startRename = () => {
    cancelled.current = false;
    setDraft(item.title);
  };

  const endRename = () => {
    const wanted = cancelled.current || draft === null ? null : renameTo(draft, item.title);
    setDraft(null);
    if (wanted !== null) onRename(wanted);
  };

  const onOpenKey = (event: KeyboardEvent) => {
    if (event.key === "Delete") {
      event.preventDefault();
      onDelete();
    } else if (event.key === "F2") {
      event.preventDefault();
      startRename();
    }
  };

  const onInputKey = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "Escape") {
      event.preventDefault();
      cancelled.current = true;
      event.currentTarget.blur();
    }
  };

  const zavoEntry = server.canCopy
    ? { label: server.label, busy: server.busy, progress: server.upload ? uploadProgressText(server.upload) : null, onCopyLink: () => void server.copyLink(item) }
    : null;

  const onContextMenu = (event: MouseEvent) => {
    if (renaming) return;
    event.preventDefault();
    openContextMenu(
      event,
      clipMenuItems(item, {
        onOpen: onSelect,
        onRename: startRename,
        onCopy,
        onExport,
        onReveal,
        onDelete,
        zavo: server.canCopy
          ? { label: server.label, busy: server.busy, run: () => void server.copyLink(item), upload: server.canUpload ? () => void server.uploadOnly(item) : null }
          : null,
      }),
    );
  };

  const upload = server.busy ? server.upload : undefined;
  const linked = (item.uploads?.length ?? 0) > 0 || !!server.link;
  const className = `item-card${selected ? " is-selected" : ""}${renaming ? " is-renaming" : ""}`;

  return (
    <div className={className} role="listitem" onContextMenu={onContextMenu}>
      <button type="button" className="item-open" aria-pressed={selected} title={item.title} onClick={onSelect} onKeyDown={onOpenKey}>
        <div className="item-thumb">
          {item.thumbnail ? (
            <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" decoding="async" draggable={false} />
          ) : (
            <div className="thumb-placeholder">
              <Icon name="film" size={22} />
            </div>
          )}
          {item.durationSeconds !== null ? <span className="duration-badge figure">{formatClock(item.durationSeconds)}</span> : null}
          {shrinking !== null ? (
            <div className="item-busy" role="status">
              <span>{`Shrinking… ${percent(shrinking)}%`}</span>
              <div className="item-busy-bar" style={{ width: `${percent(shrinking)}%` }} />
            </div>
          ) : upload ? (
            <div className="item-busy is-zavo" role="status">
              <span>{upload.processing ? "Processing on the server…" : `Uploading… ${percent(upload.fraction)}%`}</span>
              <div
                className={upload.processing ? "item-busy-bar is-indeterminate" : "item-busy-bar"}
                style={{ width: upload.processing ? "100%" : `${Math.min(1, Math.max(0, upload.fraction)) * 100}%` }}
              />
            </div>
          ) : null}
        </div>
        <div className="item-info">
          <span
            className="item-title truncate"
            title="Click to rename"
            onClick={(event) => {
              event.stopPropagation();
              event.preventDefault();
              startRename();
            }}
          >
            {item.title}
          </span>
          <span className="item-meta muted tabular">
            <span className={`kind-mark kind-${item.kind}`}>{KIND_LABEL[item.kind]}</span> {formatWhen(item.createdAt)} · {formatBytes(item.sizeBytes)}
            {server.views !== undefined ? ` · ${formatViews(server.views)}` : ""}
            {linked ? <Icon name="link" size={12} className="item-linked" /> : null}
          </span>
        </div>
      </button>
      {renaming ? (
        <input
          type="text"
          className="input item-title-input"
          aria-label="Title"
          maxLength={TITLE_LENGTH}
          value={draft}
          autoFocus
          onFocus={(event) => event.currentTarget.select()}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={onInputKey}
          onBlur={endRename}
        />
      ) : null}
      <div className="item-actions">
        <CopyMenu variant="card" title={item.title} sizeBytes={item.sizeBytes} disabled={shrinking !== null} onCopy={onCopy} zavo={zavoEntry} />
        {server.canUpload ? (
          <button type="button" className="btn btn-secondary btn-small item-action" title="Upload to Zavo" aria-label={`Upload ${item.title} to Zavo`} onClick={() => void server.uploadOnly(item)}>
            <Icon name="upload" size={14} />
          </button>
        ) : null}
        <button type="button" className="btn btn-secondary btn-small item-action" title="Rename (F2)" aria-label={`Rename ${item.title}`} onClick={startRename}>
          <Icon name="edit" size={14} />
        </button>
        <button type="button" className="btn btn-secondary btn-small item-action" title="Export a smaller copy" aria-label={`Export ${item.title}`} onClick={onExport}>
          <Icon name="save" size={14} />
        </button>
        <button type="button" className="btn btn-secondary btn-small item-action" title="Open folder location" aria-label={`Show ${item.title} in its folder`} onClick={onReveal}>
          <Icon name="folder" size={14} />
        </button>
        <button type="button" className="btn btn-secondary btn-small item-action is-danger" title="Delete (Del)" aria-label={`Delete ${item.title}`} onClick={onDelete}>
          <Icon name="trash" size={14} />
        </button>
      </div>
    </div>
  );
}
