// The frame of the page: title bar, sidebar, the main area with one view at a time, the toasts,
// the update notice and the context menu.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppProvider";
import { usePref } from "../app/usePref";
import { api, onUiAction } from "../bridge/bridge";
import { PREF } from "../lib/prefs";
import { useDefaultServerTarget } from "../server/useDefaultServerTarget";
import { ContextMenu } from "../ui/ContextMenu";
import { Spinner, Toasts } from "../ui/controls";
import { useEventListener, useMediaQuery } from "../ui/hooks";
import { CapturePage } from "../views/capture/CapturePage";
import { FirstRunScreen } from "../views/firstrun/FirstRunScreen";
import { LibraryView } from "../views/library/LibraryView";
import { SettingsView } from "../views/settings/SettingsView";
import type { SettingsAnchor } from "../views/settings/useAnchorScroll";
import { Sidebar, VIEWS, type View } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateNotice } from "./UpdateNotice";

export const NARROW_QUERY = "(max-width: 1040px)";

export function Shell() {
  const { tools } = useApp();
  const [view, setViewState] = useState<View>("capture");
  const [anchor, setAnchor] = useState<SettingsAnchor | null>(null);
  const [firstRunSkipped, setFirstRunSkipped] = useState(false);
  const [reviewRequest, setReviewRequest] = useState(0);
  const [sidebar, setSidebar] = usePref(PREF.sidebar, "auto");
  const narrow = useMediaQuery(NARROW_QUERY);
  const anchorCount = useRef(0);

  useDefaultServerTarget();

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

  const folded = sidebar === "closed" || (sidebar === "auto" && narrow);

  let key: string;
  let content;
  if (tools === null) {
    key = "boot";
    content = (
      <div className="boot">
        <Spinner label="Detecting FFmpeg" />
        <span className="muted">Detecting FFmpeg…</span>
      </div>
    );
  } else if (!tools.ffmpeg && view !== "settings" && (view === "capture" || !firstRunSkipped)) {
    key = "first-run";
    content = (
      <FirstRunScreen
        onBrowseLibrary={() => {
          setFirstRunSkipped(true);
          setView("library");
        }}
        onOpenSettings={() => openSettings()}
      />
    );
  } else {
    key = view;
    content =
      view === "capture" ? (
        <CapturePage onOpenLibrary={() => setView("library")} onOpenSettings={openSettings} reviewRequest={reviewRequest} />
      ) : view === "library" ? (
        <LibraryView />
      ) : (
        <SettingsView anchor={anchor} />
      );
  }

  return (
    <div className={folded ? "shell is-nav-collapsed" : "shell"}>
      <TitleBar />
      <Sidebar
        view={view}
        folded={folded}
        onView={setView}
        onServer={() => openSettings("zavo")}
        onFold={() => setSidebar(folded ? "open" : "closed")}
      />
      <main className="main">
        <div className="main-content" key={key}>
          {content}
        </div>
        <Toasts />
        <UpdateNotice />
      </main>
      <ContextMenu />
    </div>
  );
}
