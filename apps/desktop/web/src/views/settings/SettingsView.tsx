// The Settings view: the capture settings and the desktop settings as one draft each, saved
// together with one Save; the FFmpeg found; and the sections that store on their own (the screen
// preview and copy sizes preferences, the clip-server account, the other upload targets).
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { useApp } from "../../app/AppProvider";
import { useBufferRoom } from "../../app/useBufferRoom";
import { usePref } from "../../app/usePref";
import { api } from "../../bridge/bridge";
import { openDialog, type OpenDialogOptions } from "../../bridge/shell";
import type { AppSettings, AudioDevices, HotkeyAction, Settings } from "../../bridge/types";
import { adviseBufferRoom, estimateCost } from "../../lib/cost";
import { formatBytes, platformWord, roundHalfUp } from "../../lib/format";
import { PREF } from "../../lib/prefs";
import { Field, Segmented, Spinner, ToggleSwitch } from "../../ui/controls";
import { HotkeyField, hotkeyValidator } from "../../ui/hotkeys";
import { Icon } from "../../ui/Icon";
import { DurationInput, NumberInput } from "../../ui/NumberInput";
import { autoCaptureSupported, useAutoCaptureSupport } from "../capture/autoStart";
import { AudioSection } from "./AudioSection";
import { AutoCaptureSection } from "./AutoCaptureSection";
import { CopySizesSection } from "./CopySizesSection";
import { encoderOptions, ffmpegPathFromText, frameRates, h264Encoders, isDirty, resolutionCaps, shownInputs, systemTexts, withStoredUi } from "./model";
import { ServerSection } from "./ServerSection";
import { TargetsSection } from "./TargetsSection";
import { useAnchorScroll, useRoomBelowLastSection, type SettingsAnchor } from "./useAnchorScroll";
import "./settings.css";

const NO_DEVICES: AudioDevices = { inputs: [], outputs: [] };
const PREVIEW_VALUES = ["0", "1", "2"] as const;
type PreviewValue = (typeof PREVIEW_VALUES)[number];

const HOTKEY_ROWS: { action: HotkeyAction; title: string; label: string; hint?: string }[] = [
  { action: "saveClip", title: "Save clip", label: "Save clip hotkey", hint: "Works while the window is hidden or a game has focus." },
  { action: "toggleRecording", title: "Start / stop recording", label: "Recording hotkey" },
  { action: "toggleCapture", title: "Start / stop capture", label: "Capture hotkey" },
  { action: "reviewBuffer", title: "Vuvido", label: "Vuvido hotkey", hint: "Opens Zavo on Vuvido, to look back through the buffer." },
];

export function SettingsView({ anchor }: { anchor: SettingsAnchor | null }) {
  const { settings, appSettings, tools, status, saveSettings, storedSettings, saveAppSettings, refreshTools, attempt, toast } = useApp();
  const [draft, setDraft] = useState<Settings | null>(settings);
  const [appDraft, setAppDraft] = useState<AppSettings | null>(appSettings);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [saving, setSaving] = useState(false);
  const [detecting, setDetecting] = useState(false);
  const [preview, setPreview] = usePref(PREF.preview, "1");
  const support = useAutoCaptureSupport();
  const platform = platformWord();
  const texts = systemTexts(platform);
  const room = useBufferRoom(draft ? `${draft.bufferSeconds}/${draft.bufferStorage}` : null);

  // A record that was not loaded at mount becomes the draft as soon as it arrives.
  useEffect(() => {
    if (settings) setDraft((d) => d ?? settings);
  }, [settings]);
  useEffect(() => {
    if (appSettings) setAppDraft((d) => d ?? appSettings);
  }, [appSettings]);

  useEffect(() => {
    let alive = true;
    api.listAudioDevices().then(
      (answer) => alive && setDevices(answer),
      () => alive && setDevices(NO_DEVICES),
    );
    return () => {
      alive = false;
    };
  }, []);

  // Preferences are stored on their own: the desktop draft always carries the stored map, so they
  // never count as edits and a save never puts an older map back.
  const appEdited = appDraft && appSettings ? withStoredUi(appDraft, appSettings) : appDraft;

  const ready = !!draft && !!appDraft && !!settings && !!appSettings;
  useAnchorScroll(anchor, ready);
  const viewRef = useRef<HTMLDivElement>(null);
  const roomBelow = useRoomBelowLastSection(viewRef, ready);

  const dirty = isDirty(draft, settings, appEdited, appSettings);
  const locked = status.capturing;

  const estimate = useMemo(() => (draft ? estimateCost(draft, null, null) : null), [draft]);

  if (!draft || !appDraft || !appEdited || !settings || !appSettings || !estimate) {
    return (
      <div className="view settings-view settings-loading">
        <Spinner label="Loading settings" /> Loading settings…
      </div>
    );
  }

  const set = <K extends keyof Settings>(field: K, value: Settings[K]) => setDraft((d) => (d ? { ...d, [field]: value } : d));
  const setApp = <K extends keyof AppSettings>(field: K, value: AppSettings[K]) => setAppDraft((d) => (d ? { ...d, [field]: value } : d));
  const setHotkey = (action: HotkeyAction, accelerator: string) =>
    setAppDraft((d) => (d ? { ...d, hotkeys: { ...d.hotkeys, [action]: accelerator } } : d));

  const save = async () => {
    setSaving(true);
    // The targets are stored by their sections at once: the record keeps the ones stored last,
    // also those of a section's write that is still on its way.
    const latest = (await storedSettings()) ?? settings;
    const toStore: Settings = { ...draft, targets: latest.targets };
    let settingsOk = true;
    let appOk = true;
    let nextSettings: Settings = latest;
    let nextApp: AppSettings = appSettings;
    if (JSON.stringify(toStore) !== JSON.stringify(latest)) {
      const stored = await attempt(() => saveSettings(toStore));
      if (stored) nextSettings = stored;
      else settingsOk = false;
    }
    if (JSON.stringify(appEdited) !== JSON.stringify(appSettings)) {
      const stored = await attempt(() => saveAppSettings(appEdited));
      if (stored) nextApp = stored;
      else appOk = false;
    }
    setSaving(false);
    if (settingsOk) setDraft(nextSettings);
    if (appOk) setAppDraft(nextApp);
    if (settingsOk && appOk) toast("success", "Settings saved");
  };

  const discard = () => {
    setDraft(settings);
    setAppDraft(appSettings);
  };

  const detect = async () => {
    setDetecting(true);
    await attempt(refreshTools);
    setDetecting(false);
  };

  const choose = async (options: OpenDialogOptions, field: "ffmpegPath" | "libraryDir") => {
    const picked = await attempt(() => openDialog({ multiple: false, ...options }));
    if (typeof picked === "string") set(field, picked);
  };

  const chooseFfmpeg = () =>
    choose(
      {
        title: "Choose the FFmpeg executable",
        directory: false,
        ...(platform === "windows" ? { filters: [{ name: "FFmpeg", extensions: ["exe"] }] } : {}),
      },
      "ffmpegPath",
    );
  const chooseLibrary = () => choose({ title: "Choose the library folder", directory: true, defaultPath: draft.libraryDir }, "libraryDir");

  const encoders = h264Encoders(tools);
  const inputs = shownInputs(tools);
  const mbits = roundHalfUp(estimate.bitsPerSecond / 1_000_000, 1).toFixed(1);
  const advice = adviseBufferRoom(draft.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room);
  const previewValue: PreviewValue = (PREVIEW_VALUES as readonly string[]).includes(preview) ? (preview as PreviewValue) : "1";
  const hasAuto = !!draft.autoCapture && autoCaptureSupported(support);

  return (
    <div className="view settings-view" ref={viewRef} style={{ "--room-below": `${roomBelow}px` } as CSSProperties}>
      <header className="settings-head">
        <h1 className="view-title">Settings</h1>
        <p className="muted">Stored on this computer.</p>
      </header>

      {locked ? (
        <div className="inline-warning settings-lock">
          <Icon name="warning" size={14} /> Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.
        </div>
      ) : null}

      <section className="panel settings-section" aria-labelledby="s-ffmpeg">
        <h2 id="s-ffmpeg">FFmpeg</h2>
        <Field label="FFmpeg executable" hint="Leave empty to use ffmpeg next to the app or on PATH." htmlFor="settings-ffmpeg">
          <input
            id="settings-ffmpeg"
            type="text"
            className="path-input"
            placeholder="Auto-detect"
            spellCheck={false}
            value={draft.ffmpegPath ?? ""}
            disabled={locked}
            onChange={(e) => set("ffmpegPath", ffmpegPathFromText(e.target.value))}
          />
          <button type="button" className="btn btn-secondary" disabled={locked} onClick={chooseFfmpeg}>
            Browse…
          </button>
        </Field>
        <div className="tool-report">
          <div className="tool-report-head">
            <span className={tools?.ffmpeg ? "status-pill is-ok" : "status-pill is-bad"}>
              <span className="status-pill-dot" />
              {tools === null ? "Detecting…" : tools.ffmpeg ? "FFmpeg found" : "FFmpeg not found"}
            </span>
            <button type="button" className="btn btn-secondary btn-small" disabled={detecting} onClick={detect}>
              {detecting ? <Spinner label="Detecting" /> : <Icon name="refresh" size={14} />} Detect again
            </button>
          </div>
          {tools?.ffmpeg ? (
            <dl className="kv">
              <dt>Version</dt>
              <dd>{tools.version || "unknown"}</dd>
              <dt>ffmpeg</dt>
              <dd className="path">{tools.ffmpeg}</dd>
              <dt>ffprobe</dt>
              <dd className={tools.ffprobe ? "path" : undefined}>{tools.ffprobe || "not found — library probing and trim need it"}</dd>
              <dt>H.264 encoders</dt>
              <dd>{encoders.length > 0 ? encoders.map((e) => <span key={e} className="tag">{e}</span>) : "none"}</dd>
              <dt>Capture inputs</dt>
              <dd>{tools.inputs.length === 0 ? "none" : inputs.map((i) => <span key={i} className="tag">{i}</span>)}</dd>
            </dl>
          ) : null}
        </div>
      </section>

      <section className="panel settings-section" aria-labelledby="s-library">
        <h2 id="s-library">Library</h2>
        <Field label="Library folder" hint="Clips, recordings, imports and thumbnails are kept here." htmlFor="settings-library">
          <input
            id="settings-library"
            type="text"
            className="path-input"
            spellCheck={false}
            value={draft.libraryDir}
            onChange={(e) => set("libraryDir", e.target.value)}
          />
          <button type="button" className="btn btn-secondary" onClick={chooseLibrary}>
            Browse…
          </button>
        </Field>
      </section>

      <section className="panel settings-section" aria-labelledby="s-video">
        <h2 id="s-video">Video</h2>
        <Field label="Frame rate" htmlFor="settings-fps">
          <select id="settings-fps" value={draft.fps} disabled={locked} onChange={(e) => set("fps", Number(e.target.value))}>
            {frameRates(draft.fps).map((n) => (
              <option key={n} value={n}>
                {n} fps
              </option>
            ))}
          </select>
        </Field>
        <Field label="Resolution cap" hint="Downscale larger displays to this height." htmlFor="settings-max-height">
          <select
            id="settings-max-height"
            value={draft.maxHeight ?? ""}
            disabled={locked}
            onChange={(e) => set("maxHeight", e.target.value === "" ? null : Number(e.target.value))}
          >
            {resolutionCaps(draft.maxHeight).map((n) => (
              <option key={n ?? "native"} value={n ?? ""}>
                {n === null ? "Native" : `${n}p`}
              </option>
            ))}
          </select>
        </Field>
        <Field
          label="Quality"
          hint={`Higher quality makes larger files. These settings: about ${mbits} Mbit/s, ${formatBytes(estimate.hourBytes)} per hour of recording. ${estimate.load}.`}
        >
          <Segmented
            label="Quality"
            value={draft.quality}
            disabled={locked}
            onChange={(v) => set("quality", v)}
            options={[
              { value: "low", label: "Low" },
              { value: "medium", label: "Medium" },
              { value: "high", label: "High" },
            ]}
          />
        </Field>
        <Field label="Encoder" hint="Auto picks a working hardware encoder, else libx264." htmlFor="settings-encoder">
          <select id="settings-encoder" value={draft.encoder} disabled={locked} onChange={(e) => set("encoder", e.target.value)}>
            {encoderOptions(encoders, draft.encoder).map((name) => (
              <option key={name} value={name}>
                {name === "auto" ? "Auto" : name}
              </option>
            ))}
          </select>
        </Field>
      </section>

      <section className="panel settings-section" aria-labelledby="s-replay">
        <h2 id="s-replay">Replay buffer &amp; recording</h2>
        <Field
          label="Buffer length"
          hint={`How far back a clip can reach, as long as you like. About ${formatBytes(estimate.bufferBytes)} at these settings (up to ${formatBytes(estimate.bufferBytesHigh)} in a fast game), kept ${advice.where === "memory" ? "in memory" : "on disk"}.`}
        >
          <DurationInput id="settings-buffer" value={draft.bufferSeconds} min={15} onChange={(n) => set("bufferSeconds", n)} />
        </Field>
        {"bufferStorage" in draft ? (
          <Field
            label="Keep the buffer"
            hint="In memory nothing is written to the drive until you save a clip, but the buffer's size is added to Zavo's memory use. On disk memory stays flat and the drive is written to the whole time capture is on. Auto uses memory while the buffer is small."
          >
            <Segmented
              label="Keep the buffer"
              value={draft.bufferStorage}
              disabled={locked}
              onChange={(v) => set("bufferStorage", v)}
              options={[
                { value: "auto", label: "Auto" },
                { value: "memory", label: "In memory" },
                { value: "disk", label: "On disk" },
              ]}
            />
          </Field>
        ) : null}
        {advice.warning ? (
          <div className="inline-warning" role="alert">
            <Icon name="warning" size={14} /> {advice.warning}
          </div>
        ) : null}
        <Field label="Default clip length" hint="Used by the hotkey and tray (up to the buffer length)." htmlFor="settings-clip">
          <NumberInput
            id="settings-clip"
            value={draft.clipSeconds}
            min={1}
            max={Math.max(1, draft.bufferSeconds)}
            unit="s"
            onChange={(n) => set("clipSeconds", n)}
          />
        </Field>
        <Field label="Recording part length" hint="Long recordings are flushed to disk in parts of this size." htmlFor="settings-part">
          <NumberInput
            id="settings-part"
            value={draft.recordingPartMinutes}
            min={1}
            max={1440}
            unit="min"
            onChange={(n) => set("recordingPartMinutes", n)}
          />
        </Field>
      </section>

      <section className="panel settings-section" aria-labelledby="s-performance">
        <h2 id="s-performance">Performance</h2>
        <Field
          label="Screen preview"
          hint="The stills of your screens on the Capture page. They are only made while the Zavo window is open and showing that page; never in the tray. Smooth looks live but takes more processor time."
        >
          <Segmented
            label="Screen preview"
            value={previewValue}
            onChange={(v) => setPreview(v)}
            options={[
              { value: "0", label: "Off" },
              { value: "1", label: "Light" },
              { value: "2", label: "Smooth" },
            ]}
          />
        </Field>
      </section>

      <AudioSection draft={draft} set={set} devices={devices} locked={locked} platform={platform} />

      {hasAuto ? <AutoCaptureSection auto={draft.autoCapture} draft={draft} support={support} set={set} platform={platform} /> : null}

      <CopySizesSection />

      <section className="panel settings-section" aria-labelledby="s-hotkeys">
        <h2 id="s-hotkeys">Hotkeys, startup &amp; tray</h2>
        {HOTKEY_ROWS.filter((row) => row.action !== "reviewBuffer" || "reviewBuffer" in appDraft.hotkeys).map((row) => (
          <Field key={row.action} label={row.title} hint={row.hint}>
            <HotkeyField
              label={row.label}
              value={appDraft.hotkeys[row.action]}
              onChange={(accelerator) => setHotkey(row.action, accelerator)}
              validate={hotkeyValidator(row.action, appDraft.hotkeys)}
            />
          </Field>
        ))}
        <Field label="Start capturing on launch" hint="Fill the replay buffer as soon as Zavo opens, so clips are ready without touching it.">
          <ToggleSwitch label="Start capturing on launch" on={appDraft.startCaptureOnLaunch} onChange={(on) => setApp("startCaptureOnLaunch", on)} />
        </Field>
        {"launchAtLogin" in appDraft ? (
          <Field label={texts.launchAtLogin} hint="Open Zavo when you sign in.">
            <ToggleSwitch label={texts.launchAtLogin} on={appDraft.launchAtLogin} onChange={(on) => setApp("launchAtLogin", on)} />
          </Field>
        ) : null}
        {"launchAtLogin" in appDraft && "startInTray" in appDraft ? (
          <Field label="Start in the tray" hint={texts.startInTrayHint}>
            <ToggleSwitch
              label="Start in the tray"
              on={appDraft.startInTray}
              disabled={!appDraft.launchAtLogin}
              onChange={(on) => setApp("startInTray", on)}
            />
          </Field>
        ) : null}
        {"closeToTray" in appDraft ? (
          <Field label="Close to tray" hint="Closing the window keeps Zavo running in the tray. Quit from the tray menu.">
            <ToggleSwitch label="Close to tray" on={appDraft.closeToTray} onChange={(on) => setApp("closeToTray", on)} />
          </Field>
        ) : null}
        {"minimizeToTray" in appDraft ? (
          <Field label="Minimise to tray" hint="Minimising hides the window from the taskbar.">
            <ToggleSwitch label="Minimise to tray" on={appDraft.minimizeToTray} onChange={(on) => setApp("minimizeToTray", on)} />
          </Field>
        ) : null}
      </section>

      <ServerSection />
      <TargetsSection />

      <div className={dirty ? "save-bar is-visible" : "save-bar"} aria-hidden={!dirty}>
        <span>You have unsaved changes.</span>
        <button type="button" className="btn btn-ghost" disabled={!dirty || saving} tabIndex={dirty ? undefined : -1} onClick={discard}>
          Discard
        </button>
        <button type="button" className="btn btn-primary" disabled={!dirty || saving} tabIndex={dirty ? undefined : -1} onClick={() => void save()}>
          {saving ? <Spinner label="Saving" /> : <Icon name="check" size={14} />} Save changes
        </button>
      </div>
    </div>
  );
}
