// "Clip saved": shown by the Capture view for a newly saved clip. It may ask for a name and offer
// to copy the clip (as it is, shrunk to a copy size, or as its clip-server link); every action
// first gives the clip the typed name.
import { useRef, useState, type KeyboardEvent } from "react";
import { useApp } from "../app/AppProvider";
import { api, assetUrl } from "../bridge/bridge";
import type { LibraryItem } from "../bridge/types";
import { formatBytes, formatClock } from "../lib/format";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { copySizeChoices, fitsAsIs } from "./copySizes";
import { useClipCopy } from "./useClipCopy";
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
  const [name, setName] = useState("");
  const [sizes] = useState(copySizeChoices);
  // the item as the last committed name left it
  const current = useRef(item);
  const [title, setTitle] = useState(item.title);

  const commitName = async (): Promise<LibraryItem> => {
    const wanted = name.trim();
    const clip = current.current;
    if (!askName || wanted === "" || wanted === clip.title) return clip;
    const renamed = await attempt(() => api.libraryRename(clip.id, wanted));
    if (renamed) {
      current.current = renamed;
      setTitle(renamed.title);
    }
    return current.current;
  };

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

  const percent = copying ? Math.round(Math.min(1, Math.max(0, copying.fraction)) * 100) : 0;
  const thumb = item.thumbnail ? assetUrl(item.thumbnail) : null;

  const footer = (
    <div className="saved-footer">
      {offerActions ? (
        <>
          <button type="button" className="btn btn-secondary" disabled={locked} onClick={() => void commitName().then((clip) => attempt(() => api.libraryReveal(clip.id)))}>
            <Icon name="folder" size={14} /> Open folder
          </button>
          <button
            type="button"
            className="btn btn-secondary"
            disabled={locked}
            onClick={() => void commitName().then((clip) => onExport(clip))}
          >
            <Icon name="save" size={14} /> Export…
          </button>
        </>
      ) : null}
      <span className="saved-spacer" />
      <button type="button" className={offerActions ? "btn btn-secondary" : "btn btn-primary"} disabled={locked} onClick={() => void close()}>
        Done
      </button>
    </div>
  );

  return (
    <Dialog title="Clip saved" width={460} locked={locked} onClose={() => void close()} footer={footer}>
      <div className="clip-head">
        <div className="clip-thumb">{thumb ? <img src={thumb} alt="" /> : <Icon name="film" size={22} />}</div>
        <div className="clip-head-text">
          <span className="clip-head-title">{title}</span>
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
          value={name}
          disabled={locked}
          data-autofocus
          onChange={(event) => setName(event.target.value)}
          onKeyDown={onNameKey}
        />
      ) : null}
      {offerActions ? (
        <fieldset className="saved-copy" disabled={locked}>
          <legend>Copy to clipboard</legend>
          <button type="button" className="btn btn-primary" data-autofocus={askName ? undefined : true} onClick={() => void copy(null)}>
            <Icon name="copy" size={14} /> Copy
          </button>
          {sizes.map((size) => {
            const label = size.label.replace(" · ", " ");
            return (
              <button key={size.id} type="button" className="btn btn-secondary" title={`Copy a version that fits ${label}`} onClick={() => void copy(size.limit)}>
                {label}
                {fitsAsIs(item.sizeBytes, size.limit) ? " ✓" : ""}
              </button>
            );
          })}
          {server.available ? (
            <button
              type="button"
              className="btn btn-secondary"
              title={server.link ? "Copy the clip's Zavo link" : "Upload to Zavo and copy the link"}
              disabled={server.busy}
              onClick={() => {
                void commitName().then((clip) => {
                  void server.copyLink(clip);
                  onClose();
                });
              }}
            >
              <Icon name="link" size={14} /> {server.link ? "Zavo link" : "Upload & copy link"}
            </button>
          ) : null}
        </fieldset>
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
