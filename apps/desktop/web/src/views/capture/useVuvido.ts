// Vuvido on the Capture view's stage: whether it is open, the key that mounts it afresh (and so
// freezes the buffer again), and the kept snapshot it shows while capture is off. A request from
// the shell asks for a kept snapshot first, then opens Vuvido when there is one or enough is
// buffered, and otherwise says why not; the deck's button opens and closes it directly.
import { useCallback, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import type { BufferSnapshot, EngineStatus } from "../../bridge/types";
import { VUVIDO_MINIMUM } from "./model";
import { useKeptSnapshot } from "./useKeptSnapshot";
import { useReviewRequest } from "./useReviewRequest";

export interface VuvidoStage {
  open: boolean;
  key: number;
  /** The kept snapshot, only while capture is off. */
  kept: BufferSnapshot | null;
  canOpen: boolean;
  toggle: () => void;
  refresh: () => void;
  close: () => void;
}

/** `buffered` is the buffered length the view shows (at most the buffer length). */
export function useVuvido(status: EngineStatus, buffered: number, reviewRequest: number): VuvidoStage {
  const { toast } = useApp();
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState(0);
  const { kept, askKept } = useKeptSnapshot(status.capturing);
  const latest = useRef(status);
  latest.current = status;

  const openAnew = useCallback(() => {
    setOpen(true);
    setKey((k) => k + 1);
  }, []);

  useReviewRequest(reviewRequest, () => {
    void (async () => {
      const answer = await askKept();
      const now = latest.current;
      if (answer || (now.capturing && now.bufferedSeconds >= VUVIDO_MINIMUM)) openAnew();
      else toast("info", now.capturing ? "The buffer is still filling — try again in a moment." : "Start capture to scroll back through the buffer.");
    })();
  });

  const shown = status.capturing ? null : kept;
  return {
    open,
    key,
    kept: shown,
    canOpen: (status.capturing && buffered >= VUVIDO_MINIMUM) || shown !== null,
    toggle: () => (open ? setOpen(false) : openAnew()),
    refresh: () => setKey((k) => k + 1),
    close: () => setOpen(false),
  };
}
