// The frame of the page: title bar, sidebar, the main area with one view at a time, the toasts,
// the update notice and the context menu.
import { useApp } from "../app/AppProvider";
import { usePref } from "../app/usePref";
import { PREF } from "../lib/prefs";
import { useDefaultServerTarget } from "../server/useDefaultServerTarget";
import { ContextMenu } from "../ui/ContextMenu";
import { Spinner, Toasts } from "../ui/controls";
import { useMediaQuery } from "../ui/hooks";
import { CapturePage } from "../views/capture/CapturePage";
import { FirstRunScreen } from "../views/firstrun/FirstRunScreen";
import { LibraryView } from "../views/library/LibraryView";
import { SettingsView } from "../views/settings/SettingsView";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateNotice } from "./UpdateNotice";
import { useShellNavigation, type ShellNavigation } from "./useShellNavigation";

export const NARROW_QUERY = "(max-width: 1040px)";

export function Shell() {
  const nav = useShellNavigation();
  const [sidebar, setSidebar] = usePref(PREF.sidebar, "auto");
  const narrow = useMediaQuery(NARROW_QUERY);

  useDefaultServerTarget();

  const folded = sidebar === "closed" || (sidebar === "auto" && narrow);

  return (
    <div className={folded ? "shell is-nav-collapsed" : "shell"}>
      <TitleBar />
      <Sidebar
        view={nav.view}
        folded={folded}
        onView={nav.setView}
        onServer={() => nav.openSettings("zavo")}
        onFold={() => setSidebar(folded ? "open" : "closed")}
      />
      <main className="main">
        <MainContent nav={nav} />
        <Toasts />
        <UpdateNotice />
      </main>
      <ContextMenu />
    </div>
  );
}

/**
 * The view shown: a wait while FFmpeg is looked for, the first-run screen while none is found
 * (Settings always, and the library once asked for, show past it), else the chosen view. Each
 * change of what is shown starts it anew.
 */
function MainContent({ nav }: { nav: ShellNavigation }) {
  const { tools } = useApp();
  const { view, setView, openSettings } = nav;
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
  } else if (!tools.ffmpeg && view !== "settings" && (view === "capture" || !nav.firstRunSkipped)) {
    key = "first-run";
    content = (
      <FirstRunScreen
        onBrowseLibrary={() => {
          nav.skipFirstRun();
          setView("library");
        }}
        onOpenSettings={() => openSettings()}
      />
    );
  } else {
    key = view;
    content =
      view === "capture" ? (
        <CapturePage onOpenLibrary={() => setView("library")} onOpenSettings={openSettings} reviewRequest={nav.reviewRequest} />
      ) : view === "library" ? (
        <LibraryView />
      ) : (
        <SettingsView anchor={nav.anchor} />
      );
  }
  return (
    <div className="main-content" key={key}>
      {content}
    </div>
  );
}
