// One library item in the grid: its picture, title and facts, a busy strip while it is shrunk or
// uploaded, the rename field and the row of actions.
import type { KeyboardEvent, MouseEvent } from "react";
import type { LibraryItem } from "../../bridge/types";
import { clipMenuItems, useServerLink } from "../../clips";
import { formatBytes, formatViews, formatWhen } from "../../lib/format";
import { openContextMenu } from "../../ui/ContextMenu";
import { Icon } from "../../ui/Icon";
import { CardActions } from "./CardActions";
import { CardPicture } from "./CardPicture";
import type { CardPlace } from "./gridWindow";
import { KIND_LABEL } from "./model";
import { useCardRename } from "./useCardRename";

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
  /** Where the grid draws the card; none outside a grid. */
  place?: CardPlace;
}

export function ClipCard({ item, selected, shrinking, onSelect, onCopy, onRename, onExport, onReveal, onDelete, place }: ClipCardProps) {
  const server = useServerLink(item);
  const rename = useCardRename(item, onRename);
  const { renaming, draft } = rename;

  const onOpenKey = (event: KeyboardEvent) => {
    if (event.key === "Delete") {
      event.preventDefault();
      onDelete();
    } else if (event.key === "F2") {
      event.preventDefault();
      rename.start();
    }
  };

  const onContextMenu = (event: MouseEvent) => {
    if (renaming) return;
    event.preventDefault();
    openContextMenu(
      event,
      clipMenuItems(item, {
        onOpen: onSelect,
        onRename: rename.start,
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

  const linked = (item.uploads?.length ?? 0) > 0 || !!server.link;
  const className = `item-card${selected ? " is-selected" : ""}${renaming ? " is-renaming" : ""}`;

  return (
    <div
      className={className}
      role="listitem"
      data-index={place?.index}
      aria-posinset={place ? place.index + 1 : undefined}
      aria-setsize={place?.count}
      style={place?.style}
      onContextMenu={onContextMenu}
    >
      <button type="button" className="item-open" aria-pressed={selected} title={item.title} onClick={onSelect} onKeyDown={onOpenKey}>
        <CardPicture item={item} shrinking={shrinking} upload={server.busy ? server.upload : undefined} />
        <div className="item-info">
          <span
            className="item-title truncate"
            title="Click to rename"
            onClick={(event) => {
              event.stopPropagation();
              event.preventDefault();
              rename.start();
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
      {draft !== null ? (
        <input
          type="text"
          className="input item-title-input"
          aria-label="Title"
          maxLength={TITLE_LENGTH}
          value={draft}
          autoFocus
          onFocus={(event) => event.currentTarget.select()}
          onChange={(event) => rename.setDraft(event.target.value)}
          onKeyDown={rename.onKey}
          onBlur={rename.end}
        />
      ) : null}
      <CardActions
        item={item}
        server={server}
        shrinking={shrinking}
        onCopy={onCopy}
        onRename={rename.start}
        onExport={onExport}
        onReveal={onReveal}
        onDelete={onDelete}
      />
    </div>
  );
}
