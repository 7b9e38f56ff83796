// The Capture view: what is being captured, the deck with its four actions and their hotkeys, the
// replay-buffer timeline with the clip and buffer lengths, the engine's warnings, and a rail with
// the sound, auto-start and video settings and what they cost. Vuvido takes the stage's place.
// It keeps nothing beyond its own life except the page preferences it writes; every native
// operation goes through the bridge, and every failure of a deck action or a settings write
// becomes an error toast with the view left as it was.
import { useApp, useStatus } from "../../app/AppProvider";
import { useMediaQuery } from "../../ui/hooks";
import { AutoStartLine } from "./AutoStartLine";
import { useAutoCaptureSupport } from "./autoStart";
import { BufferTimeline } from "./BufferTimeline";
import { CaptureRail } from "./CaptureRail";
import { CaptureWarnings } from "./CaptureWarnings";
import { ClipDialogs } from "./ClipDialogs";
import { BufferRoomWarning, CostBlock } from "./CostBlock";
import { Deck } from "./Deck";
import { LastSavedCard } from "./LastSavedCard";
import { LengthRows } from "./LengthRows";
import { deriveCapture, ROOMY_QUERY } from "./model";
import { sourceChoice } from "./sourceChoice";
import { SourcePicker } from "./SourcePicker";
import { StageHeader } from "./StageHeader";
import { useCaptureDevices } from "./useCaptureDevices";
import { useCapturePrefs } from "./useCapturePrefs";
import { useClipLength } from "./useClipLength";
import { useClipSavedDialog } from "./useClipSavedDialog";
import { useCost } from "./useCost";
import { useDeck } from "./useDeck";
import { useSettingsWrites } from "./useSettingsWrites";
import { useVuvido } from "./useVuvido";
import { ScrollPanel } from "./vuvido/ScrollPanel";
import "./capture.css";

export interface CapturePageProps {
  onOpenLibrary: () => void;
  onOpenSettings: (anchor?: string) => void;
  reviewRequest?: number;
}

export function CapturePage({ onOpenLibrary, onOpenSettings, reviewRequest = 0 }: CapturePageProps) {
  const { settings, tools, warnings, dismissWarning } = useApp();
  const { status } = useStatus();
  const capturing = status.capturing;
  const prefs = useCapturePrefs();
  const roomyWindow = useMediaQuery(ROOMY_QUERY);
  // Asked again as capture starts and stops: a capture through the desktop's dialog leaves the
  // choice remembered.
  const support = useAutoCaptureSupport(capturing);
  const { displays, devices, loadDisplays } = useCaptureDevices();
  const writes = useSettingsWrites(settings, capturing);
  const lengths = useClipLength(settings, writes.write);
  const fig = deriveCapture(settings, status, displays, lengths.override);
  const { B, C, b, S, saveChoices } = fig;
  const choice = sourceChoice(settings, capturing, displays, fig, writes.write);
  const deck = useDeck(status, C, saveChoices);
  const vuvido = useVuvido(status, b, reviewRequest);
  const dialogs = useClipSavedDialog(prefs.askName, prefs.offerActions, vuvido.open);
  const { estimate, advice } = useCost(settings, fig.current, status);
  const roomy = roomyWindow && !vuvido.open;

  const costAndLastSaved = (
    <>
      {settings && estimate && advice ? <CostBlock estimate={estimate} advice={advice} screens={S.length} /> : null}
      <LastSavedCard
        askName={prefs.askName}
        onAskName={prefs.setAskName}
        offerActions={prefs.offerActions}
        onOfferActions={prefs.setOfferActions}
        onOpenLibrary={onOpenLibrary}
      />
    </>
  );

  return (
    <section className={`view capture-page is-${fig.phase}${roomy ? " is-roomy" : ""}`} aria-label="Capture" data-review-request={reviewRequest}>
      <h1 className="view-title cp-title">Capture</h1>
      <div className="cp-main">
        <CaptureWarnings warnings={warnings} onDismiss={dismissWarning} />
        <section className={vuvido.open ? "cp-stage is-vuvido" : "cp-stage"} aria-label={vuvido.open ? "Vuvido" : "Screens"}>
          <StageHeader settings={settings} status={status} fig={fig} onMode={choice.chooseMode} />
          <div className="cp-stage-body">
            {vuvido.open ? (
              <ScrollPanel
                key={vuvido.key}
                defaultSeconds={C}
                kept={vuvido.kept}
                screens={vuvido.kept ? null : saveChoices}
                onRefresh={vuvido.refresh}
                onClose={vuvido.close}
                onOpenLibrary={() => {
                  vuvido.close();
                  onOpenLibrary();
                }}
              />
            ) : (
              <SourcePicker
                settings={settings}
                capturing={capturing}
                mode={fig.mode}
                capturedWindow={fig.capturedWindow}
                displays={displays}
                S={S}
                set={writes.set}
                choice={choice}
                prefs={prefs}
                onLookAgain={loadDisplays}
                wayland={!!support?.waylandSession}
                screenCast={!!support?.screenCast}
                rememberedScreens={support?.rememberedScreens}
              />
            )}
          </div>
        </section>
        <Deck deck={deck} C={C} saveMenu={saveChoices !== null} screens={S.length} vuvido={vuvido} />
        <AutoStartLine settings={settings} status={status} support={support} />
        {!vuvido.open ? (
          <>
            <BufferTimeline B={B} C={C} b={b} capturing={capturing} />
            <LengthRows B={B} C={C} hasSettings={settings !== null} lengths={lengths} />
            <BufferRoomWarning advice={advice} />
          </>
        ) : null}
        {roomy ? <div className="cp-below">{costAndLastSaved}</div> : null}
      </div>
      <CaptureRail
        settings={settings}
        devices={devices}
        capturing={capturing}
        support={support}
        writes={writes}
        display={fig.current}
        encoderInUse={status.encoder}
        encoders={tools?.encoders ?? []}
        advice={advice}
        onOpenSettings={() => onOpenSettings()}
      >
        {!roomy ? costAndLastSaved : null}
      </CaptureRail>
      <ClipDialogs dialogs={dialogs} askName={prefs.askName} offerActions={prefs.offerActions} />
    </section>
  );
}
