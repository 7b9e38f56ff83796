// Adds the default clip-server target once, the first time both settings records are loaded. A
// build without a default address adds nothing.
import { useEffect, useRef } from "react";
import { useApp } from "../app/AppProvider";
import { usePref } from "../app/usePref";
import { PREF } from "../lib/prefs";
import { defaultServerTarget, serverTargetOf } from "./targets";

export function useDefaultServerTarget(): void {
  const { settings, appSettings, saveSettings } = useApp();
  const [added, setAdded] = usePref(PREF.zavoDefaultAdded, "0");
  const done = useRef(false);
  const trying = useRef(false);
  useEffect(() => {
    if (!settings || !appSettings || done.current || trying.current) return;
    const target = defaultServerTarget();
    if (!target) {
      done.current = true;
      return;
    }
    if (added === "1") {
      done.current = true;
      return;
    }
    if (serverTargetOf(settings)) {
      done.current = true;
      setAdded("1");
      return;
    }
    trying.current = true;
    saveSettings({ ...settings, targets: [...settings.targets, target] }).then(
      () => {
        done.current = true;
        trying.current = false;
        setAdded("1");
      },
      () => {
        trying.current = false;
      },
    );
  }, [settings, appSettings, added, saveSettings, setAdded]);
}
