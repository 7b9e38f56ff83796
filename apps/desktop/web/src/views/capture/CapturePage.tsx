// The Capture view: what is being captured, the deck with its four actions and their hotkeys, the
// replay-buffer timeline with the clip and buffer lengths, the engine's warnings, and a rail with
// the sound, auto-start and video settings and what they cost. Vuvido takes the stage's place.
// It keeps nothing beyond its own life except the page preferences it writes; every native
// operation goes through the bridge, and every failure of a deck action or a settings write
// becomes an error toast with the view left as it was.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { useApp } from "../../app/AppProvider";
import { useBufferRoom } from "../../app/useBufferRoom";
import { usePref } from "../../app/usePref";
import { api } from "../../bridge/bridge";
import type { AudioDevices, AutoCapture, BufferSnapshot, Display, HotkeyAction, LibraryItem, Settings } from "../../bridge/types";
import { ClipSavedDialog, ExportDialog } from "../../clips";
import { adviseBufferRoom, estimateCost, type BufferAdvice, type CostEstimate } from "../../lib/cost";
import { formatBytes, formatClock, roundHalfUp } from "../../lib/format";
import { PREF } from "../../lib/prefs";
import { openContextMenu, type MenuItem } from "../../ui/ContextMenu";
import { Segmented } from "../../ui/controls";
import { HotkeyBadge, hotkeyValidator } from "../../ui/hotkeys";
import { useMediaQuery, useNow } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import { DurationInput, NumberInput } from "../../ui/NumberInput";
import { AreaPicker } from "./AreaPicker";
import { AutoCapturePanel } from "./AutoCapturePanel";
import { autoCaptureSupported, describeAutoStart, useAutoCaptureSupport } from "./autoStart";
import { LastSavedCard } from "./LastSavedCard";
import {
  BUFFER_CHIPS,
  CLIP_CHIPS,
  defaultArea,
  deriveCapture,
  H264_ENCODERS,
  formatLength,
  FRAME_RATES,
  RESOLUTION_CHOICES,
  ROOMY_QUERY,
  screensWord,
  STATUS_CLOCK_MS,
  takeReviewRequest,
  VUVIDO_MINIMUM,
  type Mode,
} from "./model";
import { ScreenPicker } from "./ScreenPicker";
import { ScrollPanel } from "./vuvido/ScrollPanel";
import { SoundPanel } from "./SoundPanel";
import { WindowPicker } from "./WindowPicker";
import "./capture.css";

type Busy = "capture" | "clip" | "recording" | null;

export interface CapturePageProps {
  onOpenLibrary: () => void;
  onOpenSettings: (anchor?: string) => void;
  reviewRequest?: number;
}

const MODE_OPTIONS: { value: Mode; label: string }[] = [
  { value: "screens", label: "Screens" },
  { value: "window", label: "Window" },
  { value: "area", label: "Area" },
];

const PHASE_LABEL = { recording: "Recording", buffering: "Replay buffer on", idle: "Capture off" } as const;

export function CapturePage({ onOpenLibrary, onOpenSettings, reviewRequest = 0 }: CapturePageProps) {
  const app = useApp();
  const { settings, appSettings, tools, status, statusAt, setStatus, attempt, saveSettings, saveAppSettings, warnings, dismissWarning, lastSaved, toast } =
    app;

  const [busy, setBusy] = useState<Busy>(null);
  const [displays, setDisplays] = useState<Display[] | null>(null);
  const [override, setOverride] = useState<number | null>(null);
  const [vuvidoOpen, setVuvidoOpen] = useState(false);
  const [vuvidoKey, setVuvidoKey] = useState(0);
  const [kept, setKept] = useState<BufferSnapshot | null>(null);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [savedItem, setSavedItem] = useState<LibraryItem | null>(null);
  const [exportItem, setExportItem] = useState<LibraryItem | null>(null);
  const [nameOnSave, setNameOnSave] = usePref(PREF.nameOnSave, "0");
  const [actionsOnSave, setActionsOnSave] = usePref(PREF.actionsOnSave, "1");
  const [preview, setPreview] = usePref(PREF.preview, "1");
  const roomyQuery = useMediaQuery(ROOMY_QUERY);
  const support = useAutoCaptureSupport();

  const capturing = status.capturing;
  const recording = status.recording;
  const now = useNow(capturing || recording, STATUS_CLOCK_MS);
  const fig = deriveCapture(settings, status, displays, override);
  const { B, C, b, mode, S, saveChoices, phase, capturedWindow } = fig;
  const recordingTime = status.recordingSeconds + (recording ? Math.max(0, now - statusAt) / 1000 : 0);
  const effectiveKept = capturing ? null : kept;
  const vuvidoCanOpen = (capturing && b >= VUVIDO_MINIMUM) || effectiveKept !== null;
  const roomy = roomyQuery && !vuvidoOpen;

  // Latest values for callbacks that outlive a render (the save menu, the review request).
  const latest = useRef({ settings, status, C, saveChoices, vuvidoOpen });
  latest.current = { settings, status, C, saveChoices, vuvidoOpen };

  // ---- loading
  const loadDisplays = useCallback(() => {
    setDisplays(null);
    void attempt(() => api.listDisplays()).then((list) => setDisplays(list ?? []));
  }, [attempt]);

  useEffect(() => {
    loadDisplays();
    api.listAudioDevices().then(setDevices, () => setDevices({ inputs: [], outputs: [] }));
  }, [loadDisplays]);

  useEffect(() => {
    let alive = true;
    api.bufferKept().then(
      (answer) => alive && setKept(answer ?? null),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [capturing]);

  // ---- settings writes
  const write = useCallback(
    (patch: Partial<Settings>) => {
      const current = latest.current.settings;
      if (!current) return;
      const changed = (Object.keys(patch) as (keyof Settings)[]).some((k) => JSON.stringify(current[k]) !== JSON.stringify(patch[k]));
      if (!changed) return;
      // a second write before the first is stored builds on the first
      latest.current = { ...latest.current, settings: { ...current, ...patch } };
      void attempt(() => saveSettings({ ...current, ...patch }));
    },
    [attempt, saveSettings],
  );

  const set = useCallback(<K extends keyof Settings>(field: K, value: Settings[K]) => write({ [field]: value } as Partial<Settings>), [write]);

  // Several screens are always captured as one picture; one video each is chosen when saving.
  useEffect(() => {
    if (!capturing && settings?.multiDisplayOutput === "separate") saveSettings({ ...settings, multiDisplayOutput: "combined" }).catch(() => {});
  }, [capturing, settings, saveSettings]);

  const chooseClip = (value: number) => {
    setOverride(value);
    if (settings && value !== settings.clipSeconds) write({ clipSeconds: Math.min(value, settings.bufferSeconds) });
  };

  const chooseBuffer = (value: number) => {
    if (!settings || value === settings.bufferSeconds) return;
    if (override !== null && override > value) setOverride(value);
    write({ bufferSeconds: value, clipSeconds: Math.min(settings.clipSeconds, value) });
  };

  const chooseMode = (next: Mode) => {
    if (!settings || capturing || next === mode) return;
    const patch: Partial<Settings> = { captureSource: next };
    if (next === "area" && !settings.captureArea && displays && displays.length > 0) {
      const start = displays.find((d) => d.id === fig.D0) ?? displays.find((d) => d.primary) ?? displays[0];
      patch.captureArea = defaultArea(start);
    }
    write(patch);
  };

  const selectScreens = (ids: string[]) => {
    if (!settings || capturing || ids.length === 0) return;
    const patch: Partial<Settings> = { displayId: ids[0] };
    if (Array.isArray(settings.displayIds)) {
      patch.displayIds = ids;
      patch.multiDisplayOutput = "combined";
    }
    write(patch);
  };

  const toggleScreen = (id: string) => {
    const on = S.includes(id) ? S.filter((s) => s !== id) : [...S, id];
    const order = (displays ?? []).map((d) => d.id);
    selectScreens(order.filter((d) => on.includes(d)));
  };

  // ---- deck
  const run = async (kind: Exclude<Busy, null>, operation: () => Promise<unknown>) => {
    setBusy(kind);
    try {
      await attempt(operation);
    } finally {
      setBusy(null);
    }
  };

  const toggleCapture = () =>
    run("capture", async () => setStatus(await (latest.current.status.capturing ? api.stopCapture() : api.startCapture())));

  const saveEach = (ids: (string[] | null)[]) =>
    run("clip", async () => {
      for (const displays of ids) await api.saveClip(latest.current.C, displays);
    });

  const onSave = (event: ReactMouseEvent<HTMLButtonElement>) => {
    const choices = latest.current.saveChoices;
    if (!choices) {
      void saveEach([null]);
      return;
    }
    const rect = event.currentTarget.getBoundingClientRect();
    const group = screensWord(choices.length);
    const items: MenuItem[] = [
      `Save the last ${formatLength(latest.current.C)} of`,
      { label: `${group} in one video`, icon: "save", action: () => void saveEach([null]) },
      { label: `${group}, a video each`, icon: "film", action: () => void saveEach(choices.map((c) => [c.id])) },
      ...choices.map((c) => ({ label: `Only ${c.name}`, icon: "monitor", action: () => void saveEach([[c.id]]) })),
    ];
    openContextMenu({ clientX: rect.left, clientY: rect.bottom + 4, preventDefault: () => {}, stopPropagation: () => {} }, items);
  };

  const toggleRecording = () =>
    run("recording", async () => {
      if (latest.current.status.recording) await api.stopRecording();
      else setStatus(await api.startRecording());
      setStatus(await api.getStatus());
    });

  const changeHotkey = (action: HotkeyAction) => (accelerator: string) => {
    if (!appSettings) return;
    void attempt(async () => {
      await saveAppSettings({ ...appSettings, hotkeys: { ...appSettings.hotkeys, [action]: accelerator } });
      toast("success", accelerator ? `Hotkey set to ${accelerator}` : "Hotkey cleared");
    });
  };

  const badge = (action: HotkeyAction, label: string) =>
    appSettings ? (
      <HotkeyBadge label={label} value={appSettings.hotkeys[action] ?? ""} onChange={changeHotkey(action)} validate={hotkeyValidator(action, appSettings.hotkeys)} />
    ) : null;

  // ---- Vuvido
  const openVuvido = useCallback(() => {
    setVuvidoOpen(true);
    setVuvidoKey((k) => k + 1);
  }, []);

  useEffect(() => {
    if (!takeReviewRequest(reviewRequest)) return;
    void (async () => {
      let answer: BufferSnapshot | null = null;
      try {
        answer = (await api.bufferKept()) ?? null;
      } catch {
        answer = null;
      }
      setKept(answer);
      const { status: now } = latest.current;
      if (answer || (now.capturing && now.bufferedSeconds >= VUVIDO_MINIMUM)) openVuvido();
      else toast("info", now.capturing ? "The buffer is still filling — try again in a moment." : "Start capture to scroll back through the buffer.");
    })();
  }, [reviewRequest, openVuvido, toast]);

  // ---- clip-saved dialog
  const seenSaved = useRef(lastSaved?.id ?? null);
  useEffect(() => {
    if (!lastSaved || lastSaved.id === seenSaved.current) return;
    seenSaved.current = lastSaved.id;
    if ((nameOnSave === "1" || actionsOnSave === "1") && lastSaved.kind === "clip" && !latest.current.vuvidoOpen && document.hasFocus())
      setSavedItem(lastSaved);
  }, [lastSaved, nameOnSave, actionsOnSave]);

  // ---- cost and buffer room
  const room = useBufferRoom(`${settings?.bufferSeconds}/${settings?.bufferStorage}`);
  const estimate = settings ? estimateCost(settings, fig.current, status.encoder) : null;
  const advice = settings && estimate ? adviseBufferRoom(settings.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room) : null;

  const autoLine = (() => {
    if (capturing && status.autoCaptureTrigger) {
      const auto = settings?.autoCapture;
      const tail = auto?.stopWhenClosed ? (auto.reviewWhenClosed ? " · opens Vuvido and stops when it closes" : " · stops when it closes") : "";
      return `Started for ${status.autoCaptureTrigger}${tail}`;
    }
    if (!capturing) {
      const text = describeAutoStart(settings?.autoCapture, support);
      return text ? `Starts by itself when ${text} runs` : null;
    }
    return null;
  })();

  const costBlock = settings && estimate && advice ? <CostBlock estimate={estimate} advice={advice} screens={S.length} /> : null;
  const lastSavedCard = (
    <LastSavedCard
      askName={nameOnSave === "1"}
      onAskName={(on) => setNameOnSave(on ? "1" : "0")}
      offerActions={actionsOnSave === "1"}
      onOfferActions={(on) => setActionsOnSave(on ? "1" : "0")}
      onOpenLibrary={onOpenLibrary}
    />
  );

  // ---- stage
  let stage: ReactNode;
  if (vuvidoOpen)
    stage = (
      <ScrollPanel
        key={vuvidoKey}
        defaultSeconds={C}
        kept={effectiveKept}
        screens={effectiveKept ? null : saveChoices}
        onRefresh={() => setVuvidoKey((k) => k + 1)}
        onClose={() => setVuvidoOpen(false)}
        onOpenLibrary={() => {
          setVuvidoOpen(false);
          onOpenLibrary();
        }}
      />
    );
  else if (capturedWindow)
    stage = (
      <div className="screens-empty cp-window" title="Only this window is recorded, wherever it is and whatever covers it">
        <Icon name="capture" size={22} />
        <span>
          Capturing the <b>{capturedWindow}</b> window, not the screens
        </span>
      </div>
    );
  else if (mode === "window")
    stage = <WindowPicker chosen={settings?.captureWindow ?? null} locked={capturing} onChoose={(w) => set("captureWindow", { id: w.id, exe: w.exe, title: w.title, name: w.name })} />;
  else if (mode === "area" && displays && displays.length > 0)
    stage = <AreaPicker displays={displays} area={settings?.captureArea ?? null} locked={capturing} live={capturing} onChange={(area) => set("captureArea", area)} />;
  else
    stage = (
      <ScreenPicker
        displays={displays}
        selected={S}
        multi={!!settings && Array.isArray(settings.displayIds)}
        locked={capturing}
        live={capturing}
        preview={preview !== "0"}
        smooth={preview === "2"}
        onPreview={(on) => setPreview(on ? "1" : "0")}
        onPick={(id) => selectScreens([id])}
        onToggle={toggleScreen}
        onRefresh={loadDisplays}
      />
    );

  const timeText = recording ? formatClock(recordingTime) : `${formatClock(b)} / ${formatClock(B)}`;
  const clipShare = B > 0 ? (C / B) * 100 : 0;
  const short = capturing && b < C;
  const anyBusy = busy !== null;
  const vuvidoTitle = capturing || vuvidoOpen || effectiveKept ? "Vuvido back through the buffer and save any part of it" : "Start capture first";
  const hasSettings = settings !== null;
  const lockVideo = capturing || !hasSettings;

  return (
    <section
      className={`view capture-page is-${phase}${roomy ? " is-roomy" : ""}`}
      aria-label="Capture"
      data-review-request={reviewRequest}
    >
      <h1 className="view-title cp-title">Capture</h1>
      <div className="cp-main">
        {warnings.length > 0 ? (
          <ul className="cp-warnings">
            {warnings.map((w) => (
              <li key={w.id} className="inline-warning cp-warning">
                <Icon name="warning" size={15} />
                <span className="cp-warning-text">{w.message}</span>
                <button type="button" className="cp-dismiss" aria-label="Dismiss warning" onClick={() => dismissWarning(w.id)}>
                  <Icon name="close" size={14} />
                </button>
              </li>
            ))}
          </ul>
        ) : null}

        <section className={vuvidoOpen ? "cp-stage is-vuvido" : "cp-stage"} aria-label={vuvidoOpen ? "Vuvido" : "Screens"}>
          <div className="cp-status">
            <span className="cp-dot" aria-hidden="true" />
            <span className="cp-phase">{PHASE_LABEL[phase]}</span>
            <span className="cp-time">{timeText}</span>
            {recording ? <span className="cp-note">buffer {formatClock(b)} / {formatClock(B)}</span> : null}
            {capturing ? <span className="cp-note">{status.audioTracks.length > 0 ? status.audioTracks.join(" + ") : "No sound"}</span> : null}
            {capturedWindow ? <span className="cp-note">The {capturedWindow} window</span> : null}
            {capturing && mode === "area" && !capturedWindow ? <span className="cp-note">An area of the screen</span> : null}
            <span className="cp-spacer" />
            {settings && "captureSource" in settings ? (
              <span className="cp-mode" title={capturing ? "Stop capture to change what is recorded" : undefined}>
                <Segmented label="What to record" value={mode} options={MODE_OPTIONS} onChange={chooseMode} disabled={capturing} />
              </span>
            ) : null}
          </div>
          {settings && Array.isArray(settings.displayIds) && S.length > 1 ? (
            <div className="cp-multi muted">{S.length} screens · choose one video or one each when you save</div>
          ) : null}
          <div className="cp-stage-body">{stage}</div>
        </section>

        <div className="cp-deck" role="group" aria-label="Capture controls">
          <div className="cp-action">
            <button
              type="button"
              className={capturing ? "btn btn-secondary btn-deck" : "btn btn-primary btn-deck"}
              aria-pressed={capturing}
              aria-busy={busy === "capture"}
              disabled={anyBusy}
              onClick={() => void toggleCapture()}
            >
              {busy === "capture" ? <DeckSpinner /> : <Icon name={capturing ? "stop" : "play"} />}
              {capturing ? "Stop capture" : "Start capture"}
            </button>
            {badge("toggleCapture", "Capture hotkey")}
          </div>
          <div className="cp-action">
            <button
              type="button"
              className={capturing ? "btn btn-primary btn-deck" : "btn btn-secondary btn-deck"}
              disabled={!capturing || anyBusy}
              title={capturing ? undefined : "Start capture first"}
              aria-haspopup={saveChoices ? "menu" : undefined}
              aria-busy={busy === "clip"}
              onClick={onSave}
            >
              {busy === "clip" ? <DeckSpinner /> : <Icon name="save" />}
              Save last {formatLength(C)}
            </button>
            {badge("saveClip", "Save clip hotkey")}
          </div>
          <div className="cp-action">
            <button
              type="button"
              className="btn btn-secondary btn-deck"
              aria-pressed={vuvidoOpen}
              disabled={anyBusy || (!vuvidoOpen && !vuvidoCanOpen)}
              title={vuvidoTitle}
              onClick={() => (vuvidoOpen ? setVuvidoOpen(false) : openVuvido())}
            >
              <Icon name={vuvidoOpen ? "close" : "film"} />
              {vuvidoOpen ? "Close Vuvido" : "Vuvido"}
            </button>
            {appSettings && "reviewBuffer" in appSettings.hotkeys ? badge("reviewBuffer", "Vuvido hotkey") : null}
          </div>
          <div className="cp-action">
            <button
              type="button"
              className={recording ? "btn btn-danger btn-deck" : "btn btn-record btn-deck"}
              aria-pressed={recording}
              disabled={anyBusy}
              title={S.length > 1 ? `Records the ${S.length} selected screens` : undefined}
              aria-busy={busy === "recording"}
              onClick={() => void toggleRecording()}
            >
              {busy === "recording" ? <DeckSpinner /> : <Icon name={recording ? "stop" : "record"} />}
              {recording ? "Stop recording" : "Record"}
            </button>
            {badge("toggleRecording", "Recording hotkey")}
          </div>
        </div>

        {autoLine ? (
          <div className="cp-auto muted" title="Change this in Settings, Start capture automatically">
            <Icon name="play" size={11} /> {autoLine}
          </div>
        ) : null}

        {!vuvidoOpen ? (
          <>
            <div className="cp-timeline">
              <div
                className="cp-track"
                role="progressbar"
                aria-label="Replay buffer fill"
                aria-valuemin={0}
                aria-valuemax={B}
                aria-valuenow={Math.floor(b)}
                aria-valuetext={`${Math.floor(b)} of ${B} seconds buffered`}
              >
                <div className="cp-fill" style={{ width: `${B > 0 ? (b / B) * 100 : 0}%` }} />
                <div
                  className={["cp-clip", short ? "is-short" : "", clipShare < 35 ? "is-narrow" : ""].filter(Boolean).join(" ")}
                  style={{ width: `${clipShare}%` }}
                >
                  <span className="cp-clip-label">clip {formatLength(C)}</span>
                </div>
              </div>
              <div className="cp-scale">
                <span>−{formatClock(B)}</span>
                {short ? <span className="cp-scale-note">Only {Math.floor(b)} s buffered so far</span> : null}
                <span>now</span>
              </div>
            </div>

            <div className="cp-lengths">
              <div className="cp-length">
                <label className="cp-length-label" htmlFor="capture-clip-seconds">
                  Clip
                </label>
                <div className="chips" role="group" aria-label="Clip length">
                  {CLIP_CHIPS.map((n) => (
                    <button key={n} type="button" className="chip" aria-pressed={n === C} disabled={n > B} onClick={() => chooseClip(n)}>
                      {formatLength(n)}
                    </button>
                  ))}
                </div>
                <NumberInput id="capture-clip-seconds" value={C} min={1} max={B} unit="s" onChange={chooseClip} />
              </div>
              <div className="cp-length">
                <label className="cp-length-label" htmlFor="capture-buffer-seconds">
                  Buffer
                </label>
                <div className="chips" role="group" aria-label="Buffer length">
                  {BUFFER_CHIPS.map((n) => (
                    <button key={n} type="button" className="chip" aria-pressed={n === B} disabled={!hasSettings} onClick={() => chooseBuffer(n)}>
                      {formatLength(n)}
                    </button>
                  ))}
                </div>
                <DurationInput id="capture-buffer-seconds" value={B} min={15} onChange={chooseBuffer} />
              </div>
            </div>

            {advice?.warning ? (
              <div className="inline-warning cp-disk-warning" role="alert">
                <Icon name="warning" size={15} />
                <span>{advice.warning}</span>
              </div>
            ) : null}
          </>
        ) : null}

        {roomy ? (
          <div className="cp-below">
            {costBlock}
            {lastSavedCard}
          </div>
        ) : null}
      </div>

      <aside className="cp-rail" aria-label="Capture settings">
        <div className="cp-block">
          <h2 className="cp-block-title">
            Sound
            {capturing ? (
              <span className="cp-locked" title="Stop capture to change sound and video settings">
                <Icon name="warning" size={13} /> locked while capturing
              </span>
            ) : null}
          </h2>
          {settings ? (
            <SoundPanel
              settings={settings}
              set={set}
              devices={devices}
              locked={capturing}
              auto={autoCaptureSupported(support) ? settings.autoCapture : undefined}
              onAuto={settings.autoCapture ? (patch) => set("autoCapture", { ...settings.autoCapture, ...patch }) : undefined}
            />
          ) : null}
        </div>

        {settings?.autoCapture && support && autoCaptureSupported(support) ? (
          <div className="cp-block">
            <h2 className="cp-block-title">Auto-start</h2>
            <AutoCapturePanel
              auto={settings.autoCapture}
              support={support}
              set={<K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => set("autoCapture", { ...(latest.current.settings ?? settings).autoCapture, [field]: value })}
              onOpenSettings={() => onOpenSettings()}
            />
          </div>
        ) : null}

        <VideoBlock
          settings={settings}
          display={fig.current}
          encoderInUse={status.encoder}
          encoders={tools?.encoders ?? []}
          lockVideo={lockVideo}
          capturing={capturing}
          advice={advice}
          set={set}
        />

        {!roomy ? (
          <>
            {costBlock}
            {lastSavedCard}
          </>
        ) : null}
      </aside>

      {savedItem ? (
        <ClipSavedDialog
          key={savedItem.id}
          item={savedItem}
          askName={nameOnSave === "1"}
          offerActions={actionsOnSave === "1"}
          onClose={() => setSavedItem(null)}
          onExport={(item) => {
            setSavedItem(null);
            setExportItem(item);
          }}
        />
      ) : null}
      {exportItem ? <ExportDialog key={exportItem.id} item={exportItem} onClose={() => setExportItem(null)} /> : null}
    </section>
  );
}

// The spinner of a running deck action; the button itself says it is busy, so its name stays.
function DeckSpinner() {
  return <span className="spinner" aria-hidden="true" />;
}

function VideoBlock({
  settings,
  display,
  encoderInUse,
  encoders,
  lockVideo,
  capturing,
  advice,
  set,
}: {
  settings: Settings | null;
  display: Display | null;
  encoderInUse: string | null;
  encoders: string[];
  lockVideo: boolean;
  capturing: boolean;
  advice: BufferAdvice | null;
  set: <K extends keyof Settings>(field: K, value: Settings[K]) => void;
}) {
  const maxHeight = settings?.maxHeight ?? null;
  const height = display?.height ?? null;
  const heights = RESOLUTION_CHOICES.filter((h) => height === null || h < height || h === maxHeight);
  if (maxHeight !== null && !heights.includes(maxHeight)) heights.push(maxHeight);
  heights.sort((a, b) => b - a);
  const fps = settings?.fps ?? 60;
  const rates = FRAME_RATES.includes(fps) ? FRAME_RATES : [...FRAME_RATES, fps].sort((a, b) => a - b);
  const encoder = settings?.encoder ?? "auto";
  const offered = H264_ENCODERS.filter((e) => encoders.includes(e));
  if (encoder !== "auto") offered.push(encoder);
  const encoderList = [...new Set(offered)];
  const where = advice?.where === "memory" ? "in memory" : "on disk";

  return (
    <div className="cp-block cp-video">
      <h2 className="cp-block-title">Video</h2>
      <label className="cp-select">
        <span>Resolution</span>
        <select
          value={maxHeight === null ? "native" : String(maxHeight)}
          disabled={lockVideo}
          onChange={(e) => set("maxHeight", e.target.value === "native" ? null : Number(e.target.value))}
        >
          <option value="native">Native{height ? ` (${height}p)` : ""}</option>
          {heights.map((h) => (
            <option key={h} value={String(h)}>
              Up to {h}p
            </option>
          ))}
        </select>
      </label>
      <label className="cp-select">
        <span>Frame rate</span>
        <select value={String(fps)} disabled={lockVideo} onChange={(e) => set("fps", Number(e.target.value))}>
          {rates.map((n) => (
            <option key={n} value={String(n)}>
              {n} fps
            </option>
          ))}
        </select>
      </label>
      <label className="cp-select">
        <span>Quality</span>
        <select value={settings?.quality ?? "medium"} disabled={lockVideo} onChange={(e) => set("quality", e.target.value as Settings["quality"])}>
          <option value="low">Low · smaller files</option>
          <option value="medium">Medium</option>
          <option value="high">High · larger files</option>
        </select>
      </label>
      <label className="cp-select">
        <span>Encoder</span>
        <select value={encoder} disabled={lockVideo} onChange={(e) => set("encoder", e.target.value)}>
          <option value="auto">Auto{encoderInUse ? ` (${encoderInUse})` : ""}</option>
          {encoderList.map((e) => (
            <option key={e} value={e}>
              {e}
            </option>
          ))}
        </select>
      </label>
      {settings && "bufferStorage" in settings ? (
        <label className="cp-select" title="In memory: nothing is written to the drive until you save. On disk: memory stays flat.">
          <span>Buffer kept</span>
          <select value={settings.bufferStorage} disabled={capturing} onChange={(e) => set("bufferStorage", e.target.value as Settings["bufferStorage"])}>
            <option value="auto">Auto ({where})</option>
            <option value="memory">In memory</option>
            <option value="disk">On disk</option>
          </select>
        </label>
      ) : null}
    </div>
  );
}

function CostBlock({ estimate, advice, screens }: { estimate: CostEstimate; advice: BufferAdvice; screens: number }) {
  const { status } = useApp();
  const where = (status.capturing ? status.bufferStorage : null) ?? advice.where ?? "disk";
  const inMemory = where === "memory";
  const liveBytes = status.capturing && typeof status.bufferBytes === "number" ? status.bufferBytes : null;
  const memory = estimate.memoryBytes + (inMemory ? liveBytes ?? estimate.bufferBytes : 0);
  const software = !estimate.hardware;
  return (
    <div className="cp-block cp-cost-block">
      <h2 className="cp-block-title">
        What it costs{screens > 1 ? <span className="cp-block-note muted">per screen</span> : null}
      </h2>
      <dl className="cp-cost">
        <div className="cp-cost-row" title={`${formatBytes(estimate.bufferBytesLow)} for a still screen, ${formatBytes(estimate.bufferBytesHigh)} for a fast game`}>
          <dt>{inMemory ? "Buffer in memory" : "Buffer on disk"}</dt>
          <dd>{liveBytes !== null ? `${formatBytes(liveBytes)} now` : `~${formatBytes(estimate.bufferBytes)}`}</dd>
        </div>
        <div className="cp-cost-row" title={inMemory ? "While capturing, including the buffer held in memory" : "While capturing, whatever the buffer length"}>
          <dt>Memory</dt>
          <dd>~{formatBytes(memory)}</dd>
        </div>
        <div className={software ? "cp-cost-row cp-cost-warn" : "cp-cost-row"} title={software ? "Software encoding: expect a hit in games" : undefined}>
          <dt>Processor</dt>
          <dd>{estimate.load}</dd>
        </div>
        <div className="cp-cost-row" title={`${roundHalfUp(estimate.bitsPerSecond / 1_000_000, 1).toFixed(1)} Mbit/s`}>
          <dt>Recording</dt>
          <dd>~{formatBytes(estimate.hourBytes)}/h</dd>
        </div>
      </dl>
    </div>
  );
}
