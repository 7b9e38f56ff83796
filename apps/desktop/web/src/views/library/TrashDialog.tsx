// Asks before an item goes to the system trash.
import type { LibraryItem } from "../../bridge/types";
import { formatBytes } from "../../lib/format";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";

export function TrashDialog({ item, onCancel, onConfirm }: { item: LibraryItem; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog
      title="Move to trash?"
      onClose={onCancel}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" data-autofocus onClick={onConfirm}>
            <Icon name="trash" size={14} /> Move to trash
          </button>
        </>
      }
    >
      <p>
        <strong>{item.title}</strong>
        {` will be moved to the system trash (${formatBytes(item.sizeBytes)}). You can restore it from there.`}
      </p>
    </Dialog>
  );
}
