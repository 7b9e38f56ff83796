// The Capture view's deck: start or stop capture, save the last clip length, open or close Vuvido,
// and record, each with its hotkey badge under it. While one action runs every button waits and
// the running one shows a spinner; while capture is starting (the desktop's dialog may be up) the
// capture button shows the spinner too and stays free to stop it.
import type { MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { useApp, useStatus } from "../../app/AppProvider";
import { Icon } from "../../ui/Icon";
import { DeckHotkey } from "./DeckHotkey";
import { formatLength } from "./model";
import type { Deck as DeckActions } from "./useDeck";
import type { VuvidoStage } from "./useVuvido";

export interface DeckProps {
  deck: DeckActions;
  /** The clip length a save saves. */
  C: number;
  /** The save offers a menu of screens. */
  saveMenu: boolean;
  /** How many screens are selected. */
  screens: number;
  vuvido: VuvidoStage;
}

interface DeckActionProps {
  /** The button's style: "btn-primary", "btn-secondary", "btn-record" or "btn-danger". */
  variant: string;
  /** The pressed state, for the actions that toggle. */
  pressed?: boolean;
  /** Running now, for the actions that can run; its spinner stands in for the icon. */
  busy?: boolean;
  disabled: boolean;
  title?: string;
  menu?: boolean;
  icon: string;
  onClick: (event: ReactMouseEvent<HTMLButtonElement>) => void;
  children: ReactNode;
  /** The hotkey badge under the button. */
  hotkey: ReactNode;
}

function DeckAction({ variant, pressed, busy, disabled, title, menu, icon, onClick, children, hotkey }: DeckActionProps) {
  return (
    <div className="cp-action">
      <button
        type="button"
        className={`btn ${variant} btn-deck`}
        aria-pressed={pressed}
        aria-busy={busy}
        aria-haspopup={menu ? "menu" : undefined}
        disabled={disabled}
        title={title}
        onClick={onClick}
      >
        {/* the button itself says it is busy, so the spinner is hidden and the name stays */}
        {busy ? <span className="spinner" aria-hidden="true" /> : <Icon name={icon} />}
        {children}
      </button>
      {hotkey}
    </div>
  );
}

export function Deck({ deck, C, saveMenu, screens, vuvido }: DeckProps) {
  const { appSettings } = useApp();
  const { status } = useStatus();
  const { capturing, recording } = status;
  const starting = !capturing && status.starting === true;
  const { busy } = deck;
  const anyBusy = busy !== null;
  return (
    <div className="cp-deck" role="group" aria-label="Capture controls">
      <DeckAction
        variant={capturing || starting ? "btn-secondary" : "btn-primary"}
        pressed={capturing || starting}
        busy={busy === "capture" || starting}
        disabled={anyBusy && !starting}
        icon={capturing || starting ? "stop" : "play"}
        onClick={deck.toggleCapture}
        hotkey={<DeckHotkey action="toggleCapture" label="Capture hotkey" />}
      >
        {capturing || starting ? "Stop capture" : "Start capture"}
      </DeckAction>
      <DeckAction
        variant={capturing ? "btn-primary" : "btn-secondary"}
        busy={busy === "clip"}
        disabled={!capturing || anyBusy}
        title={capturing ? undefined : "Start capture first"}
        menu={saveMenu}
        icon="save"
        onClick={deck.save}
        hotkey={<DeckHotkey action="saveClip" label="Save clip hotkey" />}
      >
        Save last {formatLength(C)}
      </DeckAction>
      <DeckAction
        variant="btn-secondary"
        pressed={vuvido.open}
        disabled={anyBusy || (!vuvido.open && !vuvido.canOpen)}
        title={capturing || vuvido.open || vuvido.kept ? "Vuvido back through the buffer and save any part of it" : "Start capture first"}
        icon={vuvido.open ? "close" : "film"}
        onClick={vuvido.toggle}
        hotkey={appSettings && "reviewBuffer" in appSettings.hotkeys ? <DeckHotkey action="reviewBuffer" label="Vuvido hotkey" /> : null}
      >
        {vuvido.open ? "Close Vuvido" : "Vuvido"}
      </DeckAction>
      <DeckAction
        variant={recording ? "btn-danger" : "btn-record"}
        pressed={recording}
        busy={busy === "recording"}
        disabled={anyBusy}
        title={screens > 1 ? `Records the ${screens} selected screens` : undefined}
        icon={recording ? "stop" : "record"}
        onClick={deck.toggleRecording}
        hotkey={<DeckHotkey action="toggleRecording" label="Recording hotkey" />}
      >
        {recording ? "Stop recording" : "Record"}
      </DeckAction>
    </div>
  );
}
