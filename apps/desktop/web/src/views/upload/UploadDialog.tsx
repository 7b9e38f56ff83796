// "Upload": one library item to a chosen upload target, with a title for any target and a
// description, game, visibility and tags for a clip server. The upload runs through the page's
// upload registry, so closing the dialog never stops it and the item's card keeps its progress.
import type { LibraryItem, UploadProgress } from "../../bridge/types";
import { formatBytes, roundHalfUp } from "../../lib/format";
import { CopyButton, ProgressBar, Spinner } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { progressText, type Phase } from "./model";
import { ServerFields, TargetField } from "./UploadFields";
import { useUploadForm } from "./useUploadForm";
import { useUploadRun } from "./useUploadRun";
import { useUploadTarget, type UploadTarget } from "./useUploadTarget";
import "./upload.css";

export { defaultUploadTarget, progressText, uploadMeta, type UploadForm } from "./model";

export interface UploadDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export function UploadDialog({ item, onClose }: UploadDialogProps) {
  const target = useUploadTarget();
  const fields = useUploadForm(item, target.targetId, target.baseUrl);
  const run = useUploadRun(item, target.targetId, target.target, fields.form);
  const { phase, progress, uploading } = run;

  const footer =
    phase.kind === "done" ? (
      <button type="button" className="btn btn-primary" onClick={onClose}>
        Done
      </button>
    ) : (
      <>
        <button
          type="button"
          className="btn btn-ghost"
          title={uploading ? "The upload carries on; its progress shows on the clip" : undefined}
          onClick={onClose}
        >
          {uploading ? "Close" : "Cancel"}
        </button>
        <button type="button" className="btn btn-primary" disabled={uploading || !target.target || target.hasKey !== true} onClick={() => void run.upload()}>
          {uploading ? <Spinner label="Uploading" /> : <Icon name="upload" size={14} />}
          {phase.kind === "error" ? "Retry" : "Upload"}
        </button>
      </>
    );

  return (
    <Dialog title="Upload" width={520} onClose={onClose} footer={footer}>
      {phase.kind === "done" ? (
        <UploadDone label={target.target?.label ?? "the target"} url={phase.url} />
      ) : (
        <div className="form-stack">
          <TargetField target={target} disabled={uploading} />
          <label className="form-field">
            <span>Title</span>
            <input type="text" maxLength={200} value={fields.form.title} disabled={uploading} onChange={(e) => fields.set("title", e.target.value)} />
          </label>
          {target.server ? <ServerFields fields={fields} disabled={uploading} /> : null}
          <UploadStatus item={item} target={target} phase={phase} progress={progress} />
        </div>
      )}
    </Dialog>
  );
}

function UploadDone({ label, url }: { label: string; url: string }) {
  return (
    <div className="upload-done">
      <span className="upload-done-icon">
        <Icon name="check" size={22} />
      </span>
      <p>Uploaded to {label}.</p>
      <div className="command">
        <code>{url}</code>
        <CopyButton text={url} label="Copy link" />
      </div>
    </div>
  );
}

/** The item's size and length, then the progress while uploading and the failure if it failed. */
function UploadStatus({ item, target, phase, progress }: { item: LibraryItem; target: UploadTarget; phase: Phase; progress: UploadProgress | null }) {
  const percent = progress && progress.totalBytes > 0 ? (progress.uploadedBytes / progress.totalBytes) * 100 : 0;
  return (
    <>
      <p className="muted upload-facts">
        {formatBytes(item.sizeBytes)} · {roundHalfUp(item.durationSeconds ?? 0)} s
        {target.target && !target.server ? " · the link is the bucket's public URL; the bucket must allow public reads" : null}
      </p>
      {phase.kind === "uploading" || progress ? (
        <div className="upload-progress">
          <ProgressBar value={percent} label="Upload progress" />
          <span className="upload-progress-text">{progressText(progress, target.server)}</span>
        </div>
      ) : null}
      {phase.kind === "error" ? (
        <div className="inline-error" role="alert">
          <Icon name="warning" size={14} /> {phase.message}
        </div>
      ) : null}
    </>
  );
}
