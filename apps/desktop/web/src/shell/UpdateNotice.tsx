// The notice of an available update: one check a few seconds after start; it names the new
// version and says to install it from where Zavo came from (a package manager or a download:
// Zavo does not replace itself), and "Later" postpones that version for 8 hours.
import { useEffect, useRef, useState } from "react";
import { checkUpdate, type Update } from "../bridge/shell";
import { readLocal, UPDATE_LATER_KEY, writeLocal } from "../lib/prefs";

export const UPDATE_CHECK_DELAY_MS = 4000;
export const LATER_MS = 28_800_000;
export const UPDATE_INSTALL_TEXT = "Install the new version from where you got Zavo.";

/** Whether the update is postponed by an earlier "Later". */
export function isPostponed(version: string, now: number = Date.now()): boolean {
  try {
    const raw = readLocal(UPDATE_LATER_KEY);
    if (!raw) return false;
    const later = JSON.parse(raw) as { version?: unknown; until?: unknown };
    return later.version === version && typeof later.until === "number" && later.until > now;
  } catch {
    return false;
  }
}

export function releaseNotes(body: string | null | undefined): string {
  return (body ?? "").replace(/\*\*|__|`/g, "").trim();
}

export function UpdateNotice() {
  const [update, setUpdate] = useState<Update | null>(null);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    const timer = setTimeout(() => {
      checkUpdate().then(
        (found) => {
          if (!found) return;
          if (gone.current || isPostponed(found.version)) {
            void found.close().catch(() => {});
            return;
          }
          setUpdate(found);
        },
        (error) => console.debug("update check skipped:", error),
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      gone.current = true;
      clearTimeout(timer);
    };
  }, []);

  if (!update) return null;

  const later = () => {
    writeLocal(UPDATE_LATER_KEY, JSON.stringify({ version: update.version, until: Date.now() + LATER_MS }));
    void update.close().catch(() => {});
    gone.current = true;
    setUpdate(null);
  };
  const notes = releaseNotes(update.body);

  // Zavo does not install itself here: the new version comes from where Zavo came from.
  return (
    <div className="update-notice" role="status" aria-live="polite" aria-label="Update available">
      <div className="update-title">Zavo {update.version} is available</div>
      <div className="update-current">You have {update.currentVersion}.</div>
      {notes ? <div className="update-notes">{notes}</div> : null}
      <div className="update-line">{UPDATE_INSTALL_TEXT}</div>
      <div className="update-actions">
        <button type="button" className="btn btn-secondary" onClick={later}>
          Later
        </button>
      </div>
    </div>
  );
}
