// "Clip saved": shown by the Capture view for a newly saved clip. It may ask for a name and offer
// to copy the clip (as it is, shrunk to a copy size, or as its clip-server link); every action
// first gives the clip the typed name.
import { useState, type KeyboardEvent } from "react";
import { useApp } from "../app/AppProvider";
import { api, assetUrl } from "../bridge/bridge";
import type { LibraryItem } from "../bridge/types";
import { formatBytes, formatClock } from "../lib/format";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { copySizeChoices } from "./copySizes";
import { SavedCopyButtons } from "./SavedCopyButtons";
import { useClipCopy } from "./useClipCopy";
import { useSavedName } from "./useSavedName";
import { useServerLink } from "./useServerLink";
import "./clips.css";

export interface ClipSavedDialogProps {
  item: LibraryItem;
  askName: boolean;
  offerActions: boolean;
  onExport: (item: LibraryItem) => void;
  onClose: () => void;
}

export const TITLE_LENGTH = 200;

export function ClipSavedDialog({ item, askName, offerActions, onExport, onClose }: ClipSavedDialogProps) {
  const { attempt } = useApp();
  const { copying, copyFile } = useClipCopy();
  const server = useServerLink(item);
  const naming = useSavedName(item, askName);
  const [sizes] = useState(copySizeChoices);
  const commitName = naming.commit;
  const locked = copying !== null;

  const copy = async (limit: number | null) => {
    const clip = await commitName();
    await copyFile(clip, limit);
    onClose();
  };

  const close = async () => {
    await commitName();
    onClose();
  };

  const onNameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (locked) return;
    void (offerActions ? copy(null) : close());
  };

  const copyLink = () => {
    void commitName().then((clip) => {
      void server.copyLink(clip);
      onClose();
    });
  };

  const percent = copying ? Math.round(Math.min(1, Math.max(0, copying.fraction)) * 100) : 0;
  const thumb = item.thumbnail ? assetUrl(item.thumbnail) : null;

  const footer = (
    <SavedFooter
      offerActions={offerActions}
      locked={locked}
      onOpenFolder={() => void commitName().then((clip) => attempt(() => api.libraryReveal(clip.id)))}
      onExport={() => void commitName().then((clip) => onExport(clip))}
      onDone={() => void close()}
    />
  );

  return (
    <Dialog title="Clip saved" width={460} locked={locked} onClose={() => void close()} footer={footer}>
      <div className="clip-head">
        <div className="clip-thumb">{thumb ? <img src={thumb} alt="" /> : <Icon name="film" size={22} />}</div>
        <div className="clip-head-text">
          <span className="clip-head-title">{naming.title}</span>
          <span className="muted">{`${formatClock(item.durationSeconds ?? 0)} · ${formatBytes(item.sizeBytes)}`}</span>
        </div>
      </div>
      {askName ? (
        <input
          type="text"
          className="input saved-name"
          placeholder="Name this clip (optional)"
          aria-label="Clip title"
          maxLength={TITLE_LENGTH}
          value={naming.name}
          disabled={locked}
          data-autofocus
          onChange={(event) => naming.setName(event.target.value)}
          onKeyDown={onNameKey}
        />
      ) : null}
      {offerActions ? (
        <SavedCopyButtons item={item} server={server} sizes={sizes} locked={locked} askName={askName} onCopy={(limit) => void copy(limit)} onCopyLink={copyLink} />
      ) : null}
      {locked ? (
        <p className="saved-note" aria-live="polite">{`Shrinking to fit… ${percent}%`}</p>
      ) : offerActions ? (
        <p className="saved-note">
          ✓ means the clip already fits that Discord limit and is copied as is{askName ? "; Enter copies it" : ""}.
        </p>
      ) : null}
    </Dialog>
  );
}

interface SavedFooterProps {
  offerActions: boolean;
  locked: boolean;
  onOpenFolder: () => void;
  onExport: () => void;
  onDone: () => void;
}

function SavedFooter({ offerActions, locked, onOpenFolder, onExport, onDone }: SavedFooterProps) {
  return (
    <div className="saved-footer">
      {offerActions ? (
        <>
          <button type="button" className="btn btn-secondary" disabled={locked} onClick={onOpenFolder}>
            <Icon name="folder" size={14} /> Open folder
          </button>
          <button type="button" className="btn btn-secondary" disabled={locked} onClick={onExport}>
            <Icon name="save" size={14} /> Export…
          </button>
        </>
      ) : null}
      <span className="saved-spacer" />
      <button type="button" className={offerActions ? "btn btn-secondary" : "btn btn-primary"} disabled={locked} onClick={onDone}>
        Done
      </button>
    </div>
  );
}
