// The page preferences the Capture view reads and writes: whether a save asks for a name
// (default no) or offers its actions (default yes), and the screen stills (0 none, 1 about once a
// second, 2 smooth; default 1).
import { usePref } from "../../app/usePref";
import { PREF } from "../../lib/prefs";

export interface CapturePrefs {
  askName: boolean;
  setAskName: (on: boolean) => void;
  offerActions: boolean;
  setOfferActions: (on: boolean) => void;
  preview: string;
  setPreview: (value: string) => void;
}

export function useCapturePrefs(): CapturePrefs {
  const [nameOnSave, setNameOnSave] = usePref(PREF.nameOnSave, "0");
  const [actionsOnSave, setActionsOnSave] = usePref(PREF.actionsOnSave, "1");
  const [preview, setPreview] = usePref(PREF.preview, "1");
  return {
    askName: nameOnSave === "1",
    setAskName: (on) => setNameOnSave(on ? "1" : "0"),
    offerActions: actionsOnSave === "1",
    setOfferActions: (on) => setActionsOnSave(on ? "1" : "0"),
    preview,
    setPreview,
  };
}
