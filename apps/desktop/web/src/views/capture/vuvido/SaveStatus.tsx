// Vuvido's save status, shown once there is something to say: the last save's failure; a copy or
// upload under way; else what this panel has saved, with a way to the library.
import type { LibraryItem } from "../../../bridge/types";
import { Icon } from "../../../ui/Icon";

export interface SaveStatusProps {
  error: string | null;
  /** The copy's or upload's progress line, while one runs. */
  note: string | null;
  /** The clips saved in this panel, newest first. */
  saved: LibraryItem[];
  saving: boolean;
  onOpenLibrary: () => void;
}

export function SaveStatus({ error, note, saved, saving, onOpenLibrary }: SaveStatusProps) {
  if (!error && !note && saved.length === 0) return null;
  return (
    <div className="review-status">
      {error ? (
        <p className="review-error" role="alert">
          <Icon name="warning" size={14} /> {error}
        </p>
      ) : null}
      {note ? (
        <p className="review-note">{note}</p>
      ) : saved.length > 0 ? (
        <p className="review-saved">
          <Icon name="check" size={14} />
          <span className="review-saved-text">{saved.length === 1 ? `Saved “${saved[0].title}”` : `${saved.length} clips saved`}</span>
          <button type="button" className="btn btn-secondary btn-small" disabled={saving} onClick={onOpenLibrary}>
            Open library <Icon name="chevron" size={12} />
          </button>
        </p>
      ) : null}
    </div>
  );
}
