// Which view the shell shows: the view itself, the Settings section to scroll to, the first-run
// screen's skip, and Vuvido requests. The native side's UI actions (the one waiting from before the
// page loaded, then each new one) and the Ctrl/Cmd view hotkeys move between views.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, onUiAction } from "../bridge/bridge";
import { useEventListener } from "../ui/hooks";
import type { SettingsAnchor } from "../views/settings/useAnchorScroll";
import { VIEWS, type View } from "./Sidebar";

export interface ShellNavigation {
  view: View;
  setView: (next: View) => void;
  /** Opens Settings, scrolled to the section with this id when one is given. */
  openSettings: (id?: string) => void;
  anchor: SettingsAnchor | null;
  firstRunSkipped: boolean;
  skipFirstRun: () => void;
  /** Counts the requests to open Vuvido. */
  reviewRequest: number;
}

export function useShellNavigation(): ShellNavigation {
  const [view, setViewState] = useState<View>("capture");
  const [anchor, setAnchor] = useState<SettingsAnchor | null>(null);
  const [firstRunSkipped, setFirstRunSkipped] = useState(false);
  const anchorCount = useRef(0);

  const setView = useCallback((next: View) => {
    setViewState(next);
    if (next !== "settings") setAnchor(null);
  }, []);

  const openSettings = useCallback(
    (id?: string) => {
      setView("settings");
      if (id) {
        anchorCount.current += 1;
        setAnchor({ id, n: anchorCount.current });
      }
    },
    [setView],
  );

  const reviewRequest = useUiActions(setView);
  useViewHotkeys(setView);

  const skipFirstRun = useCallback(() => setFirstRunSkipped(true), []);
  return { view, setView, openSettings, anchor, firstRunSkipped, skipFirstRun, reviewRequest };
}

/** Follows the native side's UI actions; returns the count of Vuvido requests. */
function useUiActions(setView: (next: View) => void): number {
  const [reviewRequest, setReviewRequest] = useState(0);
  const takeAction = useCallback(
    (action: unknown) => {
      if (action === "reviewBuffer") {
        setView("capture");
        setReviewRequest((n) => n + 1);
      }
    },
    [setView],
  );

  useEventListener(onUiAction, takeAction);

  useEffect(() => {
    api.takePendingUiAction().then(takeAction, () => {});
  }, [takeAction]);
  return reviewRequest;
}

/** Ctrl (or Cmd) with a view's key shows that view. */
function useViewHotkeys(setView: (next: View) => void) {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      const entry = VIEWS.find((v) => v.key === event.key);
      if (!entry) return;
      event.preventDefault();
      setView(entry.view);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [setView]);
}
