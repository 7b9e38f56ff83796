// The snapshot Vuvido shows: the kept one it was given, or one it freezes with `buffer_snapshot`
// when it opens. A snapshot it froze is given back with `buffer_discard` when the panel goes, and
// at once when it arrives only after that; a kept snapshot is never given back from here.
import { useEffect, useState } from "react";
import { api, normalizeError } from "../../../bridge/bridge";
import type { BufferSnapshot } from "../../../bridge/types";

export type SnapshotPhase = { kind: "loading" } | { kind: "ready"; snap: BufferSnapshot } | { kind: "error"; message: string };

/** The panel's phase; `onFrozen` runs once with a frozen snapshot, just before the panel shows it. */
export function useSnapshot(kept: BufferSnapshot | null, onFrozen: (snapshot: BufferSnapshot) => void): SnapshotPhase {
  const [phase, setPhase] = useState<SnapshotPhase>(() => (kept ? { kind: "ready", snap: kept } : { kind: "loading" }));
  useEffect(() => {
    if (kept) return;
    let gone = false;
    let frozen: string | null = null;
    api.bufferSnapshot().then(
      (snapshot) => {
        if (gone) {
          api.bufferDiscard(snapshot.id).catch(() => {});
          return;
        }
        frozen = snapshot.id;
        onFrozen(snapshot);
        setPhase({ kind: "ready", snap: snapshot });
      },
      (failure) => {
        if (gone) return;
        setPhase({ kind: "error", message: normalizeError(failure).message });
      },
    );
    return () => {
      gone = true;
      if (frozen) api.bufferDiscard(frozen).catch(() => {});
    };
    // The panel opens once; Refresh mounts a new one.
  }, []);
  return phase;
}
