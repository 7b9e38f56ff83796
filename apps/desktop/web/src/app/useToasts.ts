// The toasts: the last few, each gone after its time (errors stay longer) or when dismissed, and
// `attempt`, which turns an operation's failure into an error toast. The timers end with the app.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { normalizeError } from "../bridge/bridge";

export type ToastKind = "success" | "error" | "info";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const MAX_TOASTS = 4;
export const ERROR_TOAST_MS = 8000;
export const TOAST_MS = 4000;

export interface Toasts {
  toasts: Toast[];
  toast: (kind: ToastKind, message: string) => void;
  dismissToast: (id: number) => void;
  attempt: <T>(operation: () => Promise<T>) => Promise<T | undefined>;
}

/** `nextId` numbers the toasts, shared with the warnings. */
export function useToasts(nextId: MutableRefObject<number>): Toasts {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);

  const toast = useCallback(
    (kind: ToastKind, message: string) => {
      const id = nextId.current++;
      setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), { id, kind, message }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        dismissToast(id);
      }, kind === "error" ? ERROR_TOAST_MS : TOAST_MS);
      timers.current.add(timer);
    },
    [dismissToast, nextId],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const attempt = useCallback(
    async <T,>(operation: () => Promise<T>): Promise<T | undefined> => {
      try {
        return await operation();
      } catch (failure) {
        toast("error", normalizeError(failure).message);
        return undefined;
      }
    },
    [toast],
  );

  return { toasts, toast, dismissToast, attempt };
}
