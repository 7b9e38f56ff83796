// The Settings view: the capture settings and the desktop settings as one draft each, saved
// together with one Save; the FFmpeg found; and the sections that store on their own (the screen
// preview and copy sizes preferences, the clip-server account, the other upload targets).
import { useMemo, useRef, type CSSProperties } from "react";
import { useApp, useStatus } from "../../app/AppProvider";
import { useBufferRoom } from "../../app/useBufferRoom";
import { usePref } from "../../app/usePref";
import { estimateCost } from "../../lib/cost";
import { platformWord } from "../../lib/format";
import { PREF } from "../../lib/prefs";
import { Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { autoCaptureSupported, useAutoCaptureSupport } from "../capture/autoStart";
import { AudioSection } from "./AudioSection";
import { AutoCaptureSection } from "./AutoCaptureSection";
import { CopySizesSection } from "./CopySizesSection";
import { FfmpegSection } from "./FfmpegSection";
import { HotkeysSection } from "./HotkeysSection";
import { LibrarySection } from "./LibrarySection";
import { PerformanceSection } from "./PerformanceSection";
import { ReplaySection } from "./ReplaySection";
import { SaveBar } from "./SaveBar";
import { ServerSection } from "./ServerSection";
import { TargetsSection } from "./TargetsSection";
import { useAnchorScroll, useRoomBelowLastSection, type SettingsAnchor } from "./useAnchorScroll";
import { useAudioDevices } from "./useAudioDevices";
import { useSettingsDrafts } from "./useSettingsDrafts";
import { VideoSection } from "./VideoSection";
import "./settings.css";

export function SettingsView({ anchor }: { anchor: SettingsAnchor | null }) {
  const { settings, appSettings } = useApp();
  const { status } = useStatus();
  const drafts = useSettingsDrafts();
  const { draft, appDraft, appEdited, set } = drafts;
  const [preview, setPreview] = usePref(PREF.preview, "1");
  const support = useAutoCaptureSupport();
  const platform = platformWord();
  const room = useBufferRoom(draft ? `${draft.bufferSeconds}/${draft.bufferStorage}` : null);
  const devices = useAudioDevices();

  const ready = !!draft && !!appDraft && !!settings && !!appSettings;
  useAnchorScroll(anchor, ready);
  const viewRef = useRef<HTMLDivElement>(null);
  const roomBelow = useRoomBelowLastSection(viewRef, ready);

  const locked = status.capturing;

  const estimate = useMemo(() => (draft ? estimateCost(draft, null, null) : null), [draft]);

  if (!draft || !appDraft || !appEdited || !settings || !appSettings || !estimate) {
    return (
      <div className="view settings-view settings-loading">
        <Spinner label="Loading settings" /> Loading settings…
      </div>
    );
  }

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

      <FfmpegSection draft={draft} set={set} locked={locked} platform={platform} />
      <LibrarySection draft={draft} set={set} />
      <VideoSection draft={draft} set={set} locked={locked} estimate={estimate} />
      <ReplaySection draft={draft} set={set} locked={locked} estimate={estimate} room={room} />
      <PerformanceSection preview={preview} onPreview={setPreview} />

      <AudioSection draft={draft} set={set} devices={devices} locked={locked} platform={platform} />

      {hasAuto ? <AutoCaptureSection auto={draft.autoCapture} draft={draft} support={support} set={set} platform={platform} /> : null}

      <CopySizesSection />

      <HotkeysSection appDraft={appDraft} setApp={drafts.setApp} setHotkey={drafts.setHotkey} platform={platform} support={support} />

      <ServerSection />
      <TargetsSection />

      <SaveBar dirty={drafts.dirty} saving={drafts.saving} onDiscard={drafts.discard} onSave={() => void drafts.save()} />
    </div>
  );
}
