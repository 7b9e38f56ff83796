// A page preference: the `ui` entry of the desktop settings, else the local copy, else the default.
import { useCallback, useEffect, useState } from "react";
import { readPref, writePref } from "../lib/prefs";
import { useApp } from "./AppProvider";

export function usePref(name: string, fallback: string): [string, (value: string) => void] {
  const { appSettings, savePref } = useApp();
  const [local] = useState(() => readPref(name));
  const [chosen, setChosen] = useState<string | null>(null);
  const stored = appSettings?.ui?.[name];

  // A value the desktop settings took over replaces the one chosen here; a refused store leaves
  // the stored entry as it was, and the chosen value stays in force on this page.
  useEffect(() => {
    setChosen(null);
  }, [stored]);

  const value = chosen ?? stored ?? local ?? fallback;
  const set = useCallback(
    (next: string) => {
      writePref(name, next);
      setChosen(next);
      savePref(name, next).catch(() => {});
    },
    [name, savePref],
  );
  return [value, set];
}
