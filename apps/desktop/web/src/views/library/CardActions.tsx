// A card's row of actions: copy (with its menu), upload to Zavo when it can, rename, export,
// show in folder and delete.
import type { LibraryItem } from "../../bridge/types";
import { CopyMenu, uploadProgressText, type ServerLink } from "../../clips";
import { Icon } from "../../ui/Icon";

export interface CardActionsProps {
  item: LibraryItem;
  server: ServerLink;
  shrinking: number | null;
  onCopy: (limit: number | null) => void;
  onRename: () => void;
  onExport: () => void;
  onReveal: () => void;
  onDelete: () => void;
}

export function CardActions({ item, server, shrinking, onCopy, onRename, onExport, onReveal, onDelete }: CardActionsProps) {
  const zavoEntry = server.canCopy
    ? {
        label: server.label,
        busy: server.busy,
        progress: server.upload ? uploadProgressText(server.upload) : null,
        onCopyLink: () => void server.copyLink(item),
        // A running upload (the program's own of a new clip, too) gives the link when it ends.
        waitsForUpload: true,
      }
    : null;
  return (
    <div className="item-actions">
      <CopyMenu variant="card" title={item.title} sizeBytes={item.sizeBytes} disabled={shrinking !== null} onCopy={onCopy} zavo={zavoEntry} />
      {server.canUpload ? (
        <button type="button" className="btn btn-secondary btn-small item-action" title="Upload to Zavo" aria-label={`Upload ${item.title} to Zavo`} onClick={() => void server.uploadOnly(item)}>
          <Icon name="upload" size={14} />
        </button>
      ) : null}
      <button type="button" className="btn btn-secondary btn-small item-action" title="Rename (F2)" aria-label={`Rename ${item.title}`} onClick={onRename}>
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
  );
}
