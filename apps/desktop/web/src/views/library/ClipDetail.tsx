// The pane of the selected item: title and rename, the player, the copy, export, trim and upload
// actions, the trim panel, the item's facts and its shared links. Mounted anew for each item.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api, assetUrl } from "../../bridge/bridge";
import type { LibraryItem, UploadRecord } from "../../bridge/types";
import { CopyMenu, openExternalLink, useServerLink } from "../../clips";
import { uploadProgressText } from "../../clips/useServerLink";
import { formatBytes, formatClock, formatDimensions, formatViews, formatWhen } from "../../lib/format";
import { forgetServerLink } from "../../server/uploads";
import { CopyButton, ProgressBar, Spinner, ToggleSwitch } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { Trimmer } from "../../ui/Trimmer";
import { endForDuration, KIND_LABEL, MIN_TRIM, removalOf, renameTo, setIn, setOut, targetLabel } from "./model";

export interface ClipDetailProps {
  item: LibraryItem;
  shrinking: number | null;
  onClose: () => void;
  onDelete: () => void;
  onUpload: () => void;
  onCopy: (limit: number | null) => void;
  onExport: () => void;
  onSelect: (id: string) => void;
}

const percent = (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction)) * 100);

function isField(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, select");
}

export function ClipDetail({ item, shrinking, onClose, onDelete, onUpload, onCopy, onExport, onSelect }: ClipDetailProps) {
  const { attempt, toast, settings } = useApp();
  const server = useServerLink(item);
  const player = useRef<HTMLVideoElement>(null);
  const [duration, setDuration] = useState(item.durationSeconds ?? 0);
  const [playhead, setPlayhead] = useState(0);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(item.title);
  const [trimOpen, setTrimOpen] = useState(false);
  const [range, setRange] = useState<[number, number]>([0, item.durationSeconds ?? 0]);
  const [precise, setPrecise] = useState(false);
  const [saving, setSaving] = useState(false);
  const [broken, setBroken] = useState(false);
  const stopAt = useRef<number | null>(null);
  const [removing, setRemoving] = useState<UploadRecord | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const escaped = useRef(false);
  const [start, end] = range;

  useEffect(() => setDraft(item.title), [item.title]);

  const now = () => player.current?.currentTime ?? 0;
  const markIn = (at: number) => setRange(([, e]) => [setIn(at, e), e]);
  const markOut = (at: number) => setRange(([s]) => [s, setOut(at, s)]);

  // I and O set the points from anywhere in the page while the panel is open
  useEffect(() => {
    if (!trimOpen) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.ctrlKey || event.altKey || event.metaKey || isField(event.target)) return;
      const key = event.key.toLowerCase();
      if (key === "i") markIn(now());
      else if (key === "o") markOut(now());
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [trimOpen]);

  const commitTitle = async () => {
    setEditing(false);
    const wanted = escaped.current ? null : renameTo(draft, item.title);
    escaped.current = false;
    if (wanted === null) {
      setDraft(item.title);
      return;
    }
    const renamed = await attempt(() => api.libraryRename(item.id, wanted));
    if (!renamed) setDraft(item.title);
  };

  const onTitleKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      escaped.current = true;
      setDraft(item.title);
      event.currentTarget.blur();
    }
  };

  const seek = (t: number) => {
    if (player.current) player.current.currentTime = t;
    setPlayhead(t);
  };

  const preview = () => {
    const video = player.current;
    if (!video) return;
    video.currentTime = start;
    setPlayhead(start);
    stopAt.current = end;
    const played = video.play();
    if (played && typeof played.catch === "function") played.catch(() => {});
  };

  const saveTrim = async () => {
    setSaving(true);
    const made = await attempt(() => api.libraryTrim(item.id, start, end, precise));
    setSaving(false);
    if (!made) return;
    toast("success", `Saved trimmed clip — ${formatClock(made.durationSeconds ?? 0)}`);
    setTrimOpen(false);
    onSelect(made.id);
  };

  const removal = removing ? removalOf(removing, settings) : null;
  const confirmRemoval = async () => {
    if (!removing || !removal) return;
    setRemoveBusy(true);
    const done = await attempt(() => api.zavoRemoveUpload(item.id, removing.url));
    setRemoveBusy(false);
    setRemoving(null);
    if (done === undefined) return;
    forgetServerLink(item.id, removing.url);
    toast("success", removal.done);
  };

  const zavoEntry = server.canCopy
    ? { label: server.label, busy: server.busy, progress: server.upload ? uploadProgressText(server.upload) : null, onCopyLink: () => void server.copyLink(item) }
    : null;
  const hasTargets = (settings?.targets.length ?? 0) > 0;
  const uploads = item.uploads ?? [];

  return (
    <aside className="detail" aria-label="Selected item">
      <div className="detail-header">
        {editing ? (
          <input
            type="text"
            className="input title-input"
            aria-label="Title"
            value={draft}
            autoFocus
            onChange={(event) => setDraft(event.target.value)}
            onKeyDown={onTitleKey}
            onBlur={() => void commitTitle()}
          />
        ) : (
          <h2 className="detail-title truncate" title={item.title}>
            {item.title}
          </h2>
        )}
        {editing ? null : (
          <button type="button" className="btn btn-secondary btn-small" onClick={() => setEditing(true)}>
            <Icon name="edit" size={14} /> Rename
          </button>
        )}
        <button type="button" className="btn btn-secondary btn-small" onClick={() => void attempt(() => api.libraryReveal(item.id))}>
          <Icon name="folder" size={14} /> Show in folder
        </button>
        <button type="button" className="btn btn-secondary btn-small is-danger-text" onClick={onDelete}>
          <Icon name="trash" size={14} /> Delete
        </button>
        <span className="detail-header-rule" />
        <button type="button" className="btn btn-secondary btn-small" aria-label="Close details" title="Close" onClick={onClose}>
          <Icon name="close" size={14} />
        </button>
      </div>

      <div className="player">
        {broken ? (
          <div className="player-error">
            <Icon name="warning" size={18} />
            <span>This file cannot be played here. It may have been moved, or its codec is not supported by the system player.</span>
          </div>
        ) : (
          <video
            ref={player}
            src={assetUrl(item.path)}
            controls
            preload="metadata"
            onLoadedMetadata={(event) => {
              const known = event.currentTarget.duration;
              if (!Number.isFinite(known) || known <= 0) return;
              setDuration(known);
              setRange(([s, e]) => [s, endForDuration(e, known)]);
            }}
            onTimeUpdate={(event) => {
              const video = event.currentTarget;
              setPlayhead(video.currentTime);
              if (stopAt.current !== null && video.currentTime >= stopAt.current) {
                stopAt.current = null;
                video.pause();
              }
            }}
            onPause={() => {
              stopAt.current = null;
            }}
            onError={() => setBroken(true)}
          />
        )}
      </div>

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
          onClick={() => setTrimOpen((open) => !open)}
        >
          <Icon name="scissors" size={14} /> Trim
        </button>
        {hasTargets ? (
          <button type="button" className="btn btn-secondary btn-small" title="Upload with a title, game and tags" disabled={server.busy} onClick={onUpload}>
            <Icon name="upload" size={14} /> Upload
          </button>
        ) : null}
      </div>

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

      {trimOpen ? (
        <section className="trim-panel" aria-label="Trim">
          <Trimmer duration={duration} start={start} end={end} playhead={playhead} onChange={(s, e) => setRange([s, e])} onSeek={seek} />
          <div className="trim-actions">
            <button type="button" className="btn btn-secondary btn-small" title="Set in point at playhead (I)" onClick={() => markIn(now())}>
              Set in <kbd className="keycap">I</kbd>
            </button>
            <button type="button" className="btn btn-secondary btn-small" title="Set out point at playhead (O)" onClick={() => markOut(now())}>
              Set out <kbd className="keycap">O</kbd>
            </button>
            <button type="button" className="btn btn-secondary btn-small" onClick={preview}>
              <Icon name="play" size={14} /> Preview
            </button>
          </div>
          <div className="trim-save">
            <label className="trim-precise">
              <ToggleSwitch on={precise} onChange={setPrecise} label="Frame-accurate (re-encode)" />
              <span>
                Frame-accurate <span className="muted">(re-encodes; otherwise starts on the nearest keyframe)</span>
              </span>
            </label>
            <button type="button" className="btn btn-primary btn-small" disabled={saving || end - start < MIN_TRIM - 1e-9} onClick={() => void saveTrim()}>
              {saving ? <Spinner label="Saving" /> : <Icon name="check" size={14} />} Save as new clip
            </button>
          </div>
        </section>
      ) : null}

      <dl className="meta-list">
        <dt>Type</dt>
        <dd>{KIND_LABEL[item.kind]}</dd>
        <dt>Created</dt>
        <dd>{formatWhen(item.createdAt)}</dd>
        <dt>Duration</dt>
        <dd>{formatClock(duration)}</dd>
        <dt>Resolution</dt>
        <dd>{formatDimensions(item.width, item.height)}</dd>
        <dt>Size</dt>
        <dd>{formatBytes(item.sizeBytes)}</dd>
        <dt>Audio</dt>
        <dd>{item.hasAudio ? "Yes" : "No"}</dd>
        {server.views !== undefined ? (
          <>
            <dt>Views on Zavo</dt>
            <dd>{formatViews(server.views)}</dd>
          </>
        ) : null}
        <div className="meta-wide">
          <dt>File</dt>
          <dd className="truncate" title={item.path}>
            {item.path}
          </dd>
        </div>
      </dl>

      {uploads.length > 0 ? (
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
                    <button type="button" className="btn btn-secondary btn-small is-danger-text" title={remove.button} aria-label={remove.button} onClick={() => setRemoving(record)}>
                      <Icon name="trash" size={14} />
                    </button>
                  ) : null}
                </div>
              </div>
            );
          })}
        </section>
      ) : null}

      {removing && removal ? (
        <Dialog
          title={removal.heading}
          locked={removeBusy}
          onClose={() => setRemoving(null)}
          footer={
            <>
              <button type="button" className="btn btn-secondary" disabled={removeBusy} onClick={() => setRemoving(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={removeBusy} data-autofocus onClick={() => void confirmRemoval()}>
                {removeBusy ? <Spinner label="Removing" /> : <Icon name="trash" size={14} />}
                {removal.confirm}
              </button>
            </>
          }
        >
          <p>{removal.text}</p>
        </Dialog>
      ) : null}
    </aside>
  );
}
