// The sidebar: the three views, the highlight picker, the capture and clip-server status buttons,
// the version and the fold button.
import { useApp, useStatus } from "../app/AppProvider";
import { formatBytes, formatClock } from "../lib/format";
import { serverStatusText, serverStatusTone, useServerAccount } from "../server/account";
import { serverTargetOf } from "../server/targets";
import { Icon } from "../ui/Icon";
import { useNow } from "../ui/hooks";
import { HighlightPicker } from "./HighlightPicker";
import { useAppVersion } from "./version";

export type View = "capture" | "library" | "settings";

export const VIEWS: { view: View; label: string; key: string; icon: string }[] = [
  { view: "capture", label: "Capture", key: "1", icon: "capture" },
  { view: "library", label: "Library", key: "2", icon: "library" },
  { view: "settings", label: "Settings", key: "3", icon: "settings" },
];

export function SidebarStatus({ onOpen }: { onOpen: () => void }) {
  const { settings } = useApp();
  const { status, statusAt } = useStatus();
  const now = useNow(status.recording, 500);
  const phase = status.recording ? "recording" : status.capturing ? "buffering" : status.starting ? "starting" : "idle";
  const bufferLength = settings?.bufferSeconds ?? 60;
  const buffered = Math.min(status.bufferedSeconds, bufferLength);
  const recordingTime = status.recordingSeconds + (status.recording ? Math.max(0, now - statusAt) / 1000 : 0);
  const text = { recording: "Recording", buffering: "Buffer live", starting: "Starting", idle: "Idle" }[phase];
  const time = phase === "recording" ? formatClock(recordingTime) : phase === "buffering" ? formatClock(buffered) : null;
  // The name says what the button shows, after what it is.
  const hint = phase === "starting" ? "Capture is starting" : "Capture is off";
  const label = `Capture status: ${text}${time ? ` ${time}` : ""}${status.capturing ? "" : `, ${hint}`}`;
  return (
    <button type="button" className={`sidebar-status is-${phase}`} aria-label={label} onClick={onOpen}>
      <span className="status-row">
        <span className="status-dot" />
        <span className="status-text">{text}</span>{" "}
        {time ? <span className="status-time">{time}</span> : null}
      </span>{" "}
      {status.capturing ? (
        <span className="status-bar">
          <span className="status-bar-fill" style={{ width: `${bufferLength > 0 ? (buffered / bufferLength) * 100 : 0}%` }} />
        </span>
      ) : (
        <span className="status-hint">{hint}</span>
      )}
    </button>
  );
}

function ServerButton({ targetId, onOpen }: { targetId: string; onOpen: () => void }) {
  const account = useServerAccount(targetId);
  const state = serverStatusText(account);
  const tone = serverStatusTone(account);
  const s = account.status;
  const stored = s && s.online && !s.keyRejected && typeof s.storageBytes === "number" ? formatBytes(s.storageBytes) : null;
  return (
    <button
      type="button"
      className={`sidebar-server is-${tone}`}
      title={stored ? `Zavo · ${state} · ${stored} stored` : `Zavo · ${state}`}
      aria-label={stored ? `Zavo: ${state}, ${stored} stored` : `Zavo: ${state}`}
      onClick={onOpen}
    >
      <Icon name="server" size={14} />
      <span className="server-text">Zavo · {state}</span>{" "}
      {stored ? <span className="server-size">{stored}</span> : null}
    </button>
  );
}

export function SidebarServer({ onOpen }: { onOpen: () => void }) {
  const { settings } = useApp();
  const target = serverTargetOf(settings);
  return target ? <ServerButton targetId={target.id} onOpen={onOpen} /> : null;
}

export function VersionLabel() {
  const version = useAppVersion();
  return version ? (
    <span className="version-label" title={`Zavo version ${version}`}>
      v{version}
    </span>
  ) : null;
}

export function Sidebar({
  view,
  folded,
  onView,
  onServer,
  onFold,
}: {
  view: View;
  folded: boolean;
  onView: (view: View) => void;
  onServer: () => void;
  onFold: () => void;
}) {
  const foldLabel = folded ? "Show the menu" : "Fold the menu to icons";
  return (
    <nav className="sidebar" aria-label="Main">
      <div className="nav-items">
        {VIEWS.map((entry) => (
          <button
            key={entry.view}
            type="button"
            className={entry.view === view ? "nav-item is-active" : "nav-item"}
            aria-current={entry.view === view ? "page" : undefined}
            title={`${entry.label} (Ctrl+${entry.key})`}
            onClick={() => onView(entry.view)}
          >
            <Icon name={entry.icon} size={17} />
            <span className="nav-label">{entry.label}</span>
            <kbd className="nav-key">^{entry.key}</kbd>
          </button>
        ))}
      </div>
      <div className="sidebar-foot">
        <HighlightPicker />
        <SidebarStatus onOpen={() => onView("capture")} />
        <SidebarServer onOpen={onServer} />
        <div className="sidebar-last">
          <VersionLabel />
          <button type="button" className="fold-button" aria-label={foldLabel} title={foldLabel} aria-expanded={!folded} onClick={onFold}>
            <Icon name="chevron" size={14} className={folded ? undefined : "rot-180"} />
          </button>
        </div>
      </div>
    </nav>
  );
}
