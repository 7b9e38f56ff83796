// The upload dialog's slot: until the dialog with title, game and tags arrives, Upload opens this
// stand-in, which takes the props the view hands the real dialog.
import type { LibraryItem } from "../../bridge/types";
import { Dialog } from "../../ui/Dialog";

export interface UploadDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export function UploadDialog({ item, onClose }: UploadDialogProps) {
  return (
    <Dialog
      title="Upload"
      onClose={onClose}
      footer={
        <button type="button" className="btn btn-secondary" onClick={onClose}>
          Close
        </button>
      }
    >
      <p data-slot="upload-dialog">{item.title}</p>
    </Dialog>
  );
}
