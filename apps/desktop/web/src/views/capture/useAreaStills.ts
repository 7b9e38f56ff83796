// Stills of the displays for the area picker.
import { useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { Display } from "../../bridge/types";
import { STILL_WIDTH } from "./previews";

/** Stills of the displays, one after another, once for each set of displays and each refresh. */
export function useAreaStills(displays: Display[], round: number): Record<string, string> {
  const [stills, setStills] = useState<Record<string, string>>({});
  const key = displays.map((d) => d.id).join("\n");
  useEffect(() => {
    let gone = false;
    (async () => {
      for (const id of key.split("\n")) {
        if (gone || id === "") return;
        try {
          const still = await api.capturePreview(id, STILL_WIDTH);
          if (!gone) setStills((now) => ({ ...now, [id]: still.dataUrl }));
        } catch {
          // that display stays blank
        }
      }
    })();
    return () => {
      gone = true;
    };
  }, [key, round]);
  return stills;
}
