// The item's shared links, each with copy, open and (where its target allows) remove, and the
// dialog that confirms a removal.
import { useApp } from "../../app/AppProvider";
import type { UploadRecord } from "../../bridge/types";
import { openExternalLink } from "../../clips";
import { formatWhen } from "../../lib/format";
import { CopyButton, Spinner } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { removalOf, targetLabel } from "./model";
import type { UploadRemoval } from "./useUploadRemoval";

export function SharedLinks({ uploads, onRemove }: { uploads: UploadRecord[]; onRemove: (record: UploadRecord) => void }) {
  const { toast, settings } = useApp();
  return (
    <section className="uploads" aria-label="Uploads">
      <h3>Shared links</h3>
      {uploads.map((record, n) => {
        const remove = removalOf(record, settings);
        return (
          <div className="upload-row" key={`${record.url}-${n}`}>
            <div className="upload-row-text">
              <span>{`${targetLabel(record, settings)} · ${formatWhen(record.uploadedAt)}`}</span>
              <span className="truncate link-text" title={record.url}>
                {record.url}
              </span>
            </div>
            <div className="upload-row-actions">
              <CopyButton text={record.url} label="Copy" />
              <button type="button" className="btn btn-secondary btn-small" onClick={() => void openExternalLink(record.url, toast)}>
                <Icon name="external" size={14} /> Open in browser
              </button>
              {remove ? (
                <button type="button" className="btn btn-secondary btn-small is-danger-text" title={remove.button} aria-label={remove.button} onClick={() => onRemove(record)}>
                  <Icon name="trash" size={14} />
                </button>
              ) : null}
            </div>
          </div>
        );
      })}
    </section>
  );
}

export function RemoveLinkDialog({ removing }: { removing: UploadRemoval }) {
  const { removal, busy } = removing;
  if (!removal) return null;
  return (
    <Dialog
      title={removal.heading}
      locked={busy}
      onClose={removing.cancel}
      footer={
        <>
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={removing.cancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" disabled={busy} data-autofocus onClick={() => void removing.confirm()}>
            {busy ? <Spinner label="Removing" /> : <Icon name="trash" size={14} />}
            {removal.confirm}
          </button>
        </>
      }
    >
      <p>{removal.text}</p>
    </Dialog>
  );
}
