// The notice of an available update: one check a few seconds after start, "Later" postpones that
// version for 8 hours, the primary button downloads, installs and restarts.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppProvider";
import { checkUpdate, relaunch, type DownloadEvent, type Update } from "../bridge/shell";
import { readLocal, UPDATE_LATER_KEY, writeLocal } from "../lib/prefs";
import { ProgressBar } from "../ui/controls";

export const UPDATE_CHECK_DELAY_MS = 4000;
export const LATER_MS = 28_800_000;

export type UpdatePhase =
  | { state: "idle" }
  | { state: "downloading"; done: number; total: number | null }
  | { state: "installing" }
  | { state: "failed" };

/** The phase after one progress event of the download. */
export function applyDownloadEvent(phase: UpdatePhase, event: DownloadEvent): UpdatePhase {
  const current = phase.state === "downloading" ? phase : { state: "downloading" as const, done: 0, total: null };
  switch (event.event) {
    case "Started":
      return { ...current, total: event.data.contentLength ?? null };
    case "Progress":
      return { ...current, done: current.done + event.data.chunkLength };
    case "Finished":
      return { state: "installing" };
  }
}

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
  const { status } = useApp();
  const [update, setUpdate] = useState<Update | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>({ state: "idle" });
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

  const busy = phase.state === "downloading" || phase.state === "installing";
  const later = () => {
    writeLocal(UPDATE_LATER_KEY, JSON.stringify({ version: update.version, until: Date.now() + LATER_MS }));
    void update.close().catch(() => {});
    gone.current = true;
    setUpdate(null);
  };
  const install = async () => {
    setPhase({ state: "downloading", done: 0, total: null });
    try {
      await update.downloadAndInstall((event) => setPhase((p) => applyDownloadEvent(p, event)));
      await relaunch();
    } catch (error) {
      console.warn("update failed:", error);
      setPhase({ state: "failed" });
    }
  };
  const notes = releaseNotes(update.body);

  return (
    <div className="update-notice" role="status" aria-live="polite" aria-label="Update available">
      <div className="update-title">Zavo {update.version} is available</div>
      <div className="update-current">You have {update.currentVersion}.</div>
      {notes ? <div className="update-notes">{notes}</div> : null}
      {phase.state === "downloading" ? (
        <ProgressBar label="Downloading the update" value={phase.total ? (phase.done / phase.total) * 100 : 0} />
      ) : null}
      {phase.state === "installing" ? <div className="update-line">Installing… Zavo restarts by itself.</div> : null}
      {phase.state === "failed" ? <div className="update-line is-failed">The update did not finish. Try again later.</div> : null}
      <div className="update-actions">
        <button type="button" className="btn btn-secondary" disabled={busy} onClick={later}>
          Later
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={busy || status.recording}
          title={status.recording ? "Stop the recording first" : undefined}
          onClick={() => void install()}
        >
          {phase.state === "failed" ? "Try again" : "Update and restart"}
        </button>
      </div>
    </div>
  );
}
