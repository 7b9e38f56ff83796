// The deck's actions: start or stop capture, save the last clip length (with several screens, from
// a menu: in one video, a video each, or one screen), and start or stop a recording. One action
// runs at a time, inside `attempt`; its kind is the busy action until it ends, also on failure.
import { useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { EngineStatus } from "../../bridge/types";
import { openContextMenu, type MenuItem } from "../../ui/ContextMenu";
import { formatLength, screensWord, type SaveChoice } from "./model";

export type Busy = "capture" | "clip" | "recording" | null;

export interface Deck {
  busy: Busy;
  toggleCapture: () => void;
  /** Saves at once, or opens the menu of save choices below the button. */
  save: (event: ReactMouseEvent<HTMLButtonElement>) => void;
  toggleRecording: () => void;
}

/** The save menu: its heading, all screens in one video, a video each, then each screen alone. */
function saveMenu(choices: SaveChoice[], seconds: number, saveEach: (ids: (string[] | null)[]) => void): MenuItem[] {
  const group = screensWord(choices.length);
  return [
    `Save the last ${formatLength(seconds)} of`,
    { label: `${group} in one video`, icon: "save", action: () => saveEach([null]) },
    { label: `${group}, a video each`, icon: "film", action: () => saveEach(choices.map((c) => [c.id])) },
    ...choices.map((c) => ({ label: `Only ${c.name}`, icon: "monitor", action: () => saveEach([[c.id]]) })),
  ];
}

export function useDeck(status: EngineStatus, C: number, saveChoices: SaveChoice[] | null): Deck {
  const { attempt, setStatus } = useApp();
  const [busy, setBusy] = useState<Busy>(null);
  // the values in force when a menu entry is chosen, after the render that opened the menu
  const latest = useRef({ status, C, saveChoices });
  latest.current = { status, C, saveChoices };

  const run = async (kind: Exclude<Busy, null>, operation: () => Promise<unknown>) => {
    setBusy(kind);
    try {
      await attempt(operation);
    } finally {
      setBusy(null);
    }
  };

  const saveEach = (ids: (string[] | null)[]) =>
    void run("clip", async () => {
      for (const displays of ids) await api.saveClip(latest.current.C, displays);
    });

  const save = (event: ReactMouseEvent<HTMLButtonElement>) => {
    const choices = latest.current.saveChoices;
    if (!choices) return saveEach([null]);
    const rect = event.currentTarget.getBoundingClientRect();
    const items = saveMenu(choices, latest.current.C, saveEach);
    openContextMenu({ clientX: rect.left, clientY: rect.bottom + 4, preventDefault: () => {}, stopPropagation: () => {} }, items);
  };

  return {
    busy,
    // a start still under way (the desktop's dialog may be up) is stopped, as a running capture is
    toggleCapture: () =>
      void run("capture", async () => {
        const { capturing, starting } = latest.current.status;
        setStatus(await (capturing || starting ? api.stopCapture() : api.startCapture()));
      }),
    save,
    toggleRecording: () =>
      void run("recording", async () => {
        if (latest.current.status.recording) await api.stopRecording();
        else setStatus(await api.startRecording());
        setStatus(await api.getStatus());
      }),
  };
}
