// Vuvido's saves: the range saved as one clip, as one clip per screen or as the chosen screen,
// with the tracks as mixed, each clip renamed to the title when one is given (a failed rename
// keeps the clip as saved); the clips saved in this panel, newest first; the failure of the last
// save; and the status line of a copy or upload that follows a save.
import { useState } from "react";
import { api, normalizeError } from "../../../bridge/bridge";
import type { BufferSnapshot, LibraryItem } from "../../../bridge/types";
import type { SaveChoice } from "../model";
import { canSaveRange, EACH, type Selection, type TrackPlan } from "./trackPlan";

export interface RangeSaves {
  title: string;
  setTitle: (title: string) => void;
  saving: boolean;
  error: string | null;
  saved: LibraryItem[];
  note: string | null;
  setNote: (note: string | null) => void;
  /** Saving is possible now: a snapshot, no save running, a range long enough. */
  allowed: boolean;
  /**
   * Saves the range; `after` runs on the clip of a single-pass save while saving is still on (the
   * copy menu's copy). Resolves to the first clip saved, or null.
   */
  save: (after?: (item: LibraryItem) => Promise<void> | void) => Promise<LibraryItem | null>;
}

interface Pass {
  displays: string[] | null;
  /** The screen's name, added to the title on a pass of "a video each". */
  suffix: string | null;
}

/** One pass per screen for "a video each", else one pass with the chosen screen or all of them. */
function savePasses(chosen: string, screens: SaveChoice[] | null): Pass[] {
  if (chosen === EACH && screens && screens.length > 0) return screens.map((s) => ({ displays: [s.id], suffix: s.name }));
  return [{ displays: chosen && chosen !== EACH ? [chosen] : null, suffix: null }];
}

export function useRangeSaves(snap: BufferSnapshot | null, sel: Selection, chosen: string, screens: SaveChoice[] | null, plan: TrackPlan): RangeSaves {
  const [title, setTitle] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<LibraryItem[]>([]);
  const [note, setNote] = useState<string | null>(null);

  const save = async (after?: (item: LibraryItem) => Promise<void> | void): Promise<LibraryItem | null> => {
    if (!snap || saving || !canSaveRange(sel)) return null;
    setSaving(true);
    setError(null);
    const name = title.trim();
    const passes = savePasses(chosen, screens);
    let first: LibraryItem | null = null;
    try {
      for (const pass of passes) {
        let item = await api.bufferSaveRange(snap.id, sel[0], sel[1], false, pass.displays, plan.audio, plan.mixFrom, plan.denoise, plan.gain);
        if (name) {
          try {
            item = await api.libraryRename(item.id, pass.suffix ? `${name} (${pass.suffix})` : name);
          } catch {
            // the clip stays saved under its own title
          }
        }
        const done = item;
        setSaved((prev) => [done, ...prev]);
        first ??= done;
      }
      if (after && first && passes.length === 1) await after(first);
      setTitle("");
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      setSaving(false);
    }
    return first;
  };

  return { title, setTitle, saving, error, saved, note, setNote, allowed: snap !== null && !saving && canSaveRange(sel), save };
}
