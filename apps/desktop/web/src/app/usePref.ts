// A page preference: the `ui` entry of the desktop settings, else the local copy, else the default.
import { useCallback, useEffect, useRef, useState } from "react";
import { normalizeError } from "../bridge/bridge";
import { isReadByProgram, readPref, writePref } from "../lib/prefs";
import { useApp } from "./AppProvider";

export function usePref(name: string, fallback: string): [string, (value: string) => void] {
  const { appSettings, savePref, toast } = useApp();
  const [local] = useState(() => readPref(name));
  const [chosen, setChosen] = useState<string | null>(null);
  const stored = appSettings?.ui?.[name];
  const storedRef = useRef(stored);
  storedRef.current = stored;

  // A value the desktop settings took over replaces the one chosen here; a refused store leaves
  // the stored entry as it was, and the chosen value stays in force on this page, except for the
  // preferences the program reads itself: those show the stored value again, with the error.
  useEffect(() => {
    setChosen(null);
  }, [stored]);

  const value = chosen ?? stored ?? local ?? fallback;
  const set = useCallback(
    (next: string) => {
      writePref(name, next);
      setChosen(next);
      savePref(name, next).catch((failure: unknown) => {
        if (!isReadByProgram(name)) return;
        const kept = storedRef.current ?? fallback;
        writePref(name, kept);
        setChosen(kept);
        toast("error", normalizeError(failure).message);
      });
    },
    [name, fallback, savePref, toast],
  );
  return [value, set];
}
