// Vuvido: the replay buffer frozen into a snapshot (or the one kept when an auto-started capture
// ended), played back with a range to save, its sound tracks switched, tuned and cleaned, and
// saved as one clip, one clip per screen, or saved and copied. A snapshot this panel froze is
// given back with `buffer_discard` when the panel goes, also when it arrives only after that; a
// kept snapshot stays. Keys on the document: Escape closes, I and O mark in and out, Space plays.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode, type SyntheticEvent } from "react";
import { api, assetUrl, normalizeError } from "../../../bridge/bridge";
import type { BufferSnapshot, LibraryItem } from "../../../bridge/types";
import { formatClock, formatTenths } from "../../../lib/format";
import { Spinner } from "../../../ui/controls";
import { Icon } from "../../../ui/Icon";
import { Trimmer } from "../../../ui/Trimmer";
import { insetSides, screensWord, type SaveChoice } from "../model";
import { AudioTrackList } from "./AudioTrackList";
import { SaveCopyMenu } from "./SaveCopyMenu";
import {
  canSaveRange,
  CHIP_TOLERANCE,
  chipSelection,
  clampToDuration,
  correctedDuration,
  EACH,
  insetBox,
  lastChips,
  localClock,
  nextNoiseLevel,
  openingSelection,
  REVIEW_MIN_SELECTION,
  reviewKey,
  saveSeconds,
  setIn,
  setOut,
  trackPlan,
  type Selection,
} from "./trackPlan";
import "./vuvido.css";

type Phase = { kind: "loading" } | { kind: "ready"; snap: BufferSnapshot } | { kind: "error"; message: string };

const fill = (value: number, max: number) => ({ "--fill": `${max > 0 ? Math.min(100, Math.max(0, (value / max) * 100)) : 0}%` }) as CSSProperties;

export interface ScrollPanelProps {
  defaultSeconds: number;
  kept: BufferSnapshot | null;
  screens: SaveChoice[] | null;
  onRefresh: () => void;
  onClose: () => void;
  onOpenLibrary: () => void;
}

export function ScrollPanel({ defaultSeconds, kept, screens, onRefresh, onClose, onOpenLibrary }: ScrollPanelProps) {
  const [phase, setPhase] = useState<Phase>(() => (kept ? { kind: "ready", snap: kept } : { kind: "loading" }));
  const opening = kept ? kept.durationSeconds : 0;
  const [u, setU] = useState(opening);
  const [sel, setSel] = useState<Selection>(() => openingSelection(opening, defaultSeconds));
  const [playhead, setPlayhead] = useState(() => openingSelection(opening, defaultSeconds)[0]);
  const [watched, setWatched] = useState(0);
  const [chosen, setChosen] = useState("");
  const [title, setTitle] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<LibraryItem[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [off, setOff] = useState<ReadonlySet<number>>(() => new Set());
  const [showSilent, setShowSilent] = useState(false);
  const [denoise, setDenoise] = useState<number[]>([]);
  const [gain, setGain] = useState<number[]>([]);
  const [volume, setVolume] = useState(1);
  const [playing, setPlaying] = useState(false);
  const [frame, setFrame] = useState<[number, number] | null>(null);
  // The element in state for the track list, and in a ref for handlers that run before a re-render.
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const videoEl = useRef<HTMLVideoElement | null>(null);
  const attachVideo = useCallback((el: HTMLVideoElement | null) => {
    videoEl.current = el;
    setVideo(el);
  }, []);
  const lastVolume = useRef(1);
  const stopAt = useRef<number | null>(null);
  const resumeAt = useRef<number | null>(null);
  const panel = useRef<HTMLElement>(null);

  const snap = phase.kind === "ready" ? phase.snap : null;
  const tracks = useMemo(() => snap?.audio ?? [], [snap]);
  const previews = snap?.previews ?? [];
  const plan = useMemo(() => trackPlan(tracks, off, gain, denoise, showSilent), [tracks, off, gain, denoise, showSilent]);

  // ---- opening and giving back
  useEffect(() => {
    if (kept) return;
    let gone = false;
    let frozen: string | null = null;
    api.bufferSnapshot().then(
      (snapshot) => {
        if (gone) {
          api.bufferDiscard(snapshot.id).catch(() => {});
          return;
        }
        frozen = snapshot.id;
        const first = openingSelection(snapshot.durationSeconds, defaultSeconds);
        setU(snapshot.durationSeconds);
        setSel(first);
        setPlayhead(first[0]);
        setPhase({ kind: "ready", snap: snapshot });
      },
      (failure) => {
        if (gone) return;
        setPhase({ kind: "error", message: normalizeError(failure).message });
      },
    );
    return () => {
      gone = true;
      if (frozen) api.bufferDiscard(frozen).catch(() => {});
    };
    // The panel opens once; Refresh mounts a new one.
  }, []);

  useEffect(() => {
    panel.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [phase.kind]);

  // ---- player
  const seek = useCallback((t: number) => {
    stopAt.current = null;
    const v = videoEl.current;
    if (v) {
      try {
        v.currentTime = t;
      } catch {
        // no media yet: the time is taken when the metadata arrive
      }
    }
    setPlayhead(t);
  }, []);

  const togglePlay = useCallback(() => {
    const v = videoEl.current;
    if (!v) return;
    if (v.paused) v.play()?.catch(() => {});
    else v.pause();
  }, []);

  const latest = useRef({ sel, u, seek });
  latest.current = { sel, u, seek };

  const onMetadata = (event: SyntheticEvent<HTMLVideoElement>) => {
    const video = event.currentTarget;
    setFrame(video.videoWidth > 0 && video.videoHeight > 0 ? [video.videoWidth, video.videoHeight] : null);
    let range = latest.current.sel;
    const corrected = correctedDuration(latest.current.u, video.duration);
    if (corrected !== null) {
      range = clampToDuration(range, corrected);
      setU(corrected);
      setSel(range);
    }
    const target = resumeAt.current ?? range[0];
    resumeAt.current = null;
    seek(target);
  };

  const onTimeUpdate = (event: SyntheticEvent<HTMLVideoElement>) => {
    const video = event.currentTarget;
    const t = video.currentTime;
    setPlayhead(t);
    if (stopAt.current !== null && t >= stopAt.current) {
      stopAt.current = null;
      video.pause();
    }
  };

  useEffect(() => {
    if (video) video.volume = volume;
  }, [video, volume]);

  const playSelection = () => {
    seek(sel[0]);
    stopAt.current = sel[1];
    videoEl.current?.play()?.catch(() => {});
  };

  const watch = (index: number) => {
    if (index === watched) return;
    resumeAt.current = videoEl.current ? videoEl.current.currentTime : playhead;
    setWatched(index);
  };

  const chooseScreens = (value: string) => {
    setChosen(value);
    const view = previews.findIndex((p) => p.display === value);
    if (view >= 0) watch(view);
  };

  const setMuted = () => {
    if (volume > 0) {
      lastVolume.current = volume;
      setVolume(0);
    } else setVolume(lastVolume.current > 0 ? lastVolume.current : 1);
  };

  const changeVolume = (v: number) => {
    setVolume(v);
    if (v > 0) lastVolume.current = v;
  };

  const markIn = (t: number) => setSel((s) => setIn(t, s));
  const markOut = (t: number) => setSel((s) => setOut(t, s, u));

  // ---- saving
  const allowed = snap !== null && !saving && canSaveRange(sel);

  // `after` runs on the clip of a single-pass save while saving is still on (the copy menu's copy).
  const save = async (after?: (item: LibraryItem) => Promise<void> | void): Promise<LibraryItem | null> => {
    if (!snap || saving || !canSaveRange(sel)) return null;
    setSaving(true);
    setError(null);
    const name = title.trim();
    const passes =
      chosen === EACH && screens && screens.length > 0
        ? screens.map((s) => ({ displays: [s.id], suffix: s.name as string | null }))
        : [{ displays: chosen && chosen !== EACH ? [chosen] : null, suffix: null }];
    let first: LibraryItem | null = null;
    try {
      for (const pass of passes) {
        let item = await api.bufferSaveRange(snap.id, sel[0], sel[1], false, pass.displays, plan.audio, plan.mixFrom, plan.denoise, plan.gain);
        if (name) {
          try {
            item = await api.libraryRename(item.id, pass.suffix ? `${name} (${pass.suffix})` : name);
          } catch {
            // the clip stays saved under its own title
          }
        }
        const done = item;
        setSaved((prev) => [done, ...prev]);
        first ??= done;
      }
      if (after && first && passes.length === 1) await after(first);
      setTitle("");
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      setSaving(false);
    }
    return first;
  };

  // ---- keys
  const keys = useRef({ ready: false, saving: false, onClose, markIn, markOut, togglePlay });
  keys.current = { ready: snap !== null, saving, onClose, markIn, markOut, togglePlay };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = keys.current;
      const target = event.target instanceof Element ? event.target : document.activeElement;
      const covered = document.querySelector(".modal-backdrop, [role='menu']") !== null;
      const action = reviewKey(event, { target, covered, ready: k.ready, saving: k.saving });
      if (!action) return;
      event.preventDefault();
      event.stopPropagation();
      const t = videoEl.current?.currentTime ?? 0;
      if (action === "close") k.onClose();
      else if (action === "in") k.markIn(t);
      else if (action === "out") k.markOut(t);
      else k.togglePlay();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // ---- head
  const clock = snap ? localClock(snap.createdAt) : null;
  let headLine: string;
  if (phase.kind === "ready")
    headLine =
      `The last ${formatClock(u)} of the buffer` +
      (clock ? `, ${kept ? "kept" : "frozen"} at ${clock}` : "") +
      (kept ? " · capture has stopped" : " · capture keeps running");
  else if (phase.kind === "loading") headLine = "Freezing the buffer…";
  else headLine = "Could not freeze the buffer";

  const head = (
    <div className="vuvido-head">
      <div className="vuvido-heading">
        <h2 id="vuvido-title">
          <Icon name="film" size={16} /> Vuvido
        </h2>
        <span className="scroll-line muted">{headLine}</span>
      </div>
      <div className="vuvido-actions">
        {!kept ? (
          <button
            type="button"
            className="btn btn-secondary btn-small"
            disabled={saving || phase.kind === "loading"}
            title="Freeze the buffer again to see what happened since"
            onClick={onRefresh}
          >
            <Icon name="refresh" size={14} /> Refresh
          </button>
        ) : null}
        <button type="button" className="btn btn-secondary btn-small" aria-keyshortcuts="Escape" title="Close (Esc)" disabled={saving} onClick={onClose}>
          <Icon name="close" size={14} /> Close <span className="sr-only">Vuvido</span> <kbd className="keycap">Esc</kbd>
        </button>
      </div>
    </div>
  );

  let body: ReactNode;
  if (phase.kind === "loading")
    body = (
      <div className="vuvido-wait">
        <Spinner label="Freezing the buffer" /> Freezing the buffer…
      </div>
    );
  else if (phase.kind === "error")
    body = (
      <div className="scroll-error">
        <Icon name="warning" size={18} /> {phase.message}
      </div>
    );
  else {
    const s = phase.snap;
    const source = previews[watched]?.path ?? s.path;
    const [start, end] = sel;
    const length = Math.max(0, end - start);
    const toEnd = u - end;
    const sides = previews.length === 0 && chosen && chosen !== EACH ? insetSides(screens?.find((c) => c.id === chosen)?.view) : null;
    const box = sides ? insetBox(sides) : null;
    const clipStyle: CSSProperties | undefined =
      sides && frame ? { aspectRatio: `${frame[0] * (1 - sides.left - sides.right)} / ${frame[1] * (1 - sides.top - sides.bottom)}` } : undefined;
    const chips = lastChips(u, sel);
    const screenName = (display: string, name: string) => name || screens?.find((c) => c.id === display)?.name || display;
    const n = plan.silentCount;
    const silentNote = showSilent
      ? `${n} silent ${n === 1 ? "track" : "tracks"} shown`
      : n === 1
        ? "1 silent track is hidden and left out of the clip"
        : `${n} silent tracks are hidden and left out of the clip`;
    const status =
      error || note || saved.length > 0 ? (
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
      ) : null;

    body = (
      <>
        <div className="review-body">
          <div className="review-player">
            <div className={box ? "review-frame is-clipped" : "review-frame"} style={clipStyle}>
              <div className="review-clip">
                <video
                  ref={attachVideo}
                  className="review-video"
                  src={assetUrl(source)}
                  preload="auto"
                  playsInline
                  muted={tracks.length > 0 || volume === 0}
                  style={box ?? undefined}
                  onClick={togglePlay}
                  onLoadedMetadata={onMetadata}
                  onTimeUpdate={onTimeUpdate}
                  onPlay={() => setPlaying(true)}
                  onPause={() => setPlaying(false)}
                  onEnded={() => setPlaying(false)}
                />
              </div>
            </div>
            <div className="review-bar">
              <button
                type="button"
                className="btn btn-icon"
                aria-label={playing ? "Pause" : "Play"}
                title={playing ? "Pause (Space)" : "Play (Space)"}
                onClick={togglePlay}
              >
                <Icon name={playing ? "pause" : "play"} size={16} />
              </button>
              <span className="review-time">
                {formatClock(playhead)} / {formatClock(u)}
              </span>
              <input
                type="range"
                className="review-seek"
                aria-label="Position"
                min={0}
                max={u > 0 ? u : 1}
                step={0.05}
                value={Math.min(playhead, u > 0 ? u : 1)}
                style={fill(playhead, u)}
                onChange={(e) => seek(Number(e.target.value))}
              />
              <button type="button" className="btn btn-icon" aria-label={volume === 0 ? "Unmute" : "Mute"} title={volume === 0 ? "Unmute" : "Mute"} onClick={setMuted}>
                <Icon name={volume === 0 ? "muted" : "speaker"} size={16} />
              </button>
              <input
                type="range"
                className="review-volume"
                aria-label="Volume"
                min={0}
                max={1}
                step={0.05}
                value={volume}
                style={fill(volume, 1)}
                onChange={(e) => changeVolume(Number(e.target.value))}
              />
            </div>
          </div>
          <div className="review-side" aria-label="Selection" role="group">
            <h3 className="review-side-title">Selection</h3>
            <output className="review-length" aria-live="polite">
              {formatTenths(length)}
            </output>
            <p className="review-ends muted">{toEnd < CHIP_TOLERANCE ? "Ends when you opened Vuvido" : `Ends ${formatTenths(toEnd)} before you opened Vuvido`}</p>
            <div className="review-last">
              <span className="muted">Select the last</span>
              <div className="chips" role="group" aria-label="Select the last">
                {chips.map((chip) => (
                  <button
                    key={chip.label}
                    type="button"
                    className="chip"
                    aria-pressed={chip.pressed}
                    onClick={() => {
                      const next = chipSelection(u, chip.seconds);
                      setSel(next);
                      seek(next[0]);
                    }}
                  >
                    {chip.label}
                  </button>
                ))}
              </div>
            </div>
            <div className="review-marks">
              <button type="button" className="btn btn-secondary btn-small" title="Start the clip at the playhead (I)" onClick={() => markIn(playhead)}>
                Set in <kbd className="keycap">I</kbd>
              </button>
              <button type="button" className="btn btn-secondary btn-small" title="End the clip at the playhead (O)" onClick={() => markOut(playhead)}>
                Set out <kbd className="keycap">O</kbd>
              </button>
              <button type="button" className="btn btn-secondary btn-small" onClick={playSelection}>
                <Icon name="play" size={12} /> Play selection
              </button>
            </div>
            {previews.length > 1 ? (
              <div className="review-watching">
                <span className="muted">Watching</span>
                <div className="chips" role="group" aria-label="Watching">
                  {previews.map((p, i) => (
                    <button key={p.display} type="button" className="chip" aria-pressed={i === watched} onClick={() => watch(i)}>
                      {screenName(p.display, p.name)}
                    </button>
                  ))}
                </div>
                <p className="muted">Saving makes one clip per screen.</p>
              </div>
            ) : s.displays.length > 1 ? (
              <p className="review-showing muted" role="note">
                <Icon name="monitor" size={14} /> Showing {s.displays[0]}. Saving makes one clip per screen, all from the same moment.
              </p>
            ) : null}
            {status}
          </div>
        </div>
        <div className="review-trim">
          <Trimmer
            duration={u}
            start={start}
            end={end}
            playhead={playhead}
            minLength={REVIEW_MIN_SELECTION}
            filmstrip={s.filmstrip}
            onChange={(a, b) => setSel([a, b])}
            onSeek={seek}
          />
          {tracks.length > 0 ? (
            <AudioTrackList
              tracks={tracks}
              rows={plan.rows}
              audible={plan.audible}
              enabled={plan.on}
              onToggle={(i) =>
                setOff((prev) => {
                  const next = new Set(prev);
                  if (next.has(i)) next.delete(i);
                  else next.add(i);
                  return next;
                })
              }
              gain={gain}
              onGain={(i, factor) =>
                setGain((prev) => {
                  const next = tracks.map((_, j) => prev[j] ?? 1);
                  next[i] = factor;
                  return next;
                })
              }
              denoise={denoise}
              onDenoise={(i) =>
                setDenoise((prev) => {
                  const next = tracks.map((_, j) => prev[j] ?? 0);
                  next[i] = nextNoiseLevel(next[i]);
                  return next;
                })
              }
              clean={(i, level) => api.bufferDenoiseTrack(s.id, i, level)}
              video={video}
              volume={volume}
              duration={u}
              range={sel}
              playhead={playhead}
              onSeek={seek}
            />
          ) : null}
          {n > 0 ? (
            <p className="review-silent muted">
              {silentNote}
              <button type="button" className="btn btn-link btn-small" onClick={() => setShowSilent((v) => !v)}>
                {showSilent ? "Hide" : "Show"}
              </button>
            </p>
          ) : null}
          <p className="review-hint muted">
            Playhead {formatTenths(playhead)} · drag the selection to move it · <kbd className="keycap">I</kbd> <kbd className="keycap">O</kbd> mark in and out at the
            playhead
          </p>
        </div>
      </>
    );
  }

  const ready = snap !== null;
  const group = screens ? screensWord(screens.length) : "";

  return (
    <section ref={panel} className="panel scroll-panel" aria-labelledby="vuvido-title">
      {head}
      {body}
      <div className="review-footer">
        <input
          type="text"
          className="review-title"
          aria-label="Clip title"
          maxLength={200}
          placeholder={saved.length > 0 ? "Title for the next clip (optional)" : "Title (optional)"}
          disabled={!ready || saving}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            void save();
          }}
        />
        {screens && screens.length > 0 ? (
          <select className="review-screens" aria-label="Screens to save" value={chosen} disabled={!ready || saving} onChange={(e) => chooseScreens(e.target.value)}>
            <option value="">{group} in one video</option>
            <option value={EACH}>{group}, a video each</option>
            {screens.map((c) => (
              <option key={c.id} value={c.id}>
                Only {c.name}
              </option>
            ))}
          </select>
        ) : null}
        <SaveCopyMenu disabled={!allowed || chosen === EACH} title={title.trim()} save={save} newest={saved[0] ?? null} onNote={setNote} />
        <button type="button" className="btn btn-primary review-save" disabled={!allowed} onClick={() => void save()}>
          {saving ? <Spinner label="Saving" /> : <Icon name="save" size={15} />}
          Save {formatClock(saveSeconds(sel))} clip
        </button>
      </div>
    </section>
  );
}
