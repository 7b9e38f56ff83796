// The detail pane's action row (copy, export, trim, upload) and the progress lines under it: the
// clipboard copy being shrunk and the Zavo upload under way.
import type { LibraryItem } from "../../bridge/types";
import { CopyMenu, type ServerLink } from "../../clips";
import { uploadProgressText } from "../../clips/useServerLink";
import { ProgressBar, Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";

const percent = (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction)) * 100);

export interface DetailActionsProps {
  item: LibraryItem;
  server: ServerLink;
  shrinking: number | null;
  trimOpen: boolean;
  broken: boolean;
  hasTargets: boolean;
  onToggleTrim: () => void;
  onCopy: (limit: number | null) => void;
  onExport: () => void;
  onUpload: () => void;
}

export function DetailActions({ item, server, shrinking, trimOpen, broken, hasTargets, onToggleTrim, onCopy, onExport, onUpload }: DetailActionsProps) {
  const zavoEntry = server.canCopy
    ? { label: server.label, busy: server.busy, progress: server.upload ? uploadProgressText(server.upload) : null, onCopyLink: () => void server.copyLink(item) }
    : null;
  return (
    <div className="detail-actions">
      <CopyMenu variant="detail" sizeBytes={item.sizeBytes} title={item.title} disabled={shrinking !== null} onCopy={onCopy} zavo={zavoEntry} />
      <button type="button" className="btn btn-secondary btn-small" title="Save or copy a smaller version, e.g. sized for Discord" onClick={onExport}>
        <Icon name="save" size={14} /> Export…
      </button>
      <button
        type="button"
        className={trimOpen ? "btn btn-primary btn-small" : "btn btn-secondary btn-small"}
        aria-pressed={trimOpen}
        disabled={broken}
        onClick={onToggleTrim}
      >
        <Icon name="scissors" size={14} /> Trim
      </button>
      {hasTargets ? (
        <button type="button" className="btn btn-secondary btn-small" title="Upload with a title, game and tags" disabled={server.busy} onClick={onUpload}>
          <Icon name="upload" size={14} /> Upload
        </button>
      ) : null}
    </div>
  );
}

export function DetailProgress({ shrinking, server }: { shrinking: number | null; server: ServerLink }) {
  return (
    <>
      {shrinking !== null ? (
        <div className="detail-progress" role="status">
          <Spinner label="Shrinking" />
          {` Shrinking a copy for the clipboard… ${percent(shrinking)}%`}
        </div>
      ) : null}

      {server.busy && server.upload ? (
        <div className="detail-upload" role="status">
          <ProgressBar label="Zavo upload" value={server.upload.processing ? 100 : server.upload.fraction * 100} />
          <Icon name="upload" size={12} />
          <span>{uploadProgressText(server.upload)}</span>
        </div>
      ) : null}
    </>
  );
}
