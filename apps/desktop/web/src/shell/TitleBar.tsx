// The title bar that stands in for the window's system frame: brand, drag regions and the
// window buttons.
import { useEffect, useState } from "react";
import { currentWindow, type AppWindow } from "../bridge/shell";
import { useAppVersion } from "./version";

export const DRAG_REGION = "data-zavo-drag-region";

/**
 * Pressing the primary button on a drag region moves the window; a double click toggles
 * maximise. Only the region itself counts, so its interactive children keep their clicks.
 */
export function installDragRegions(win: AppWindow): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION)) return;
    event.preventDefault();
    const done = event.detail === 2 ? win.internalToggleMaximize() : win.startDragging();
    done.catch(() => {});
  };
  document.addEventListener("mousedown", onMouseDown);
  return () => document.removeEventListener("mousedown", onMouseDown);
}

// The window buttons take no keyboard focus, not even from a click.
const keepFocus = (event: { preventDefault(): void }) => event.preventDefault();

function windowOrNull(): AppWindow | null {
  try {
    return currentWindow();
  } catch {
    return null;
  }
}

export function BrandMark() {
  return (
    <svg className="brand-mark" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M5 6h13L6 18h13" fill="none" stroke="currentColor" strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="19.5" cy="5" r="2.5" fill="var(--rec)" />
    </svg>
  );
}

export function TitleBar() {
  const [win] = useState(windowOrNull);
  const [maximized, setMaximized] = useState(false);
  const version = useAppVersion();

  useEffect(() => {
    if (!win) return;
    let alive = true;
    const ask = () =>
      win.isMaximized().then(
        (m) => alive && setMaximized(m),
        () => {},
      );
    ask();
    let unlisten: (() => void) | null = null;
    win.onResized(() => ask()).then(
      (remove) => (alive ? (unlisten = remove) : remove()),
      () => {},
    );
    const removeDrag = installDragRegions(win);
    return () => {
      alive = false;
      unlisten?.();
      removeDrag();
    };
  }, [win]);

  const run = (op: () => Promise<void>) => () => {
    op().catch(() => {});
  };

  return (
    <header className={maximized ? "titlebar is-maximized" : "titlebar"}>
      <div className="titlebar-brand" {...{ [DRAG_REGION]: "" }}>
        <BrandMark />
        <span className="titlebar-name">ZAVO</span>
        {version ? <span className="titlebar-version">{version}</span> : null}
        <span className="beta-tag" aria-label="beta">
          <span className="beta-a">(beta)</span>
          <span className="beta-b">(betinha)</span>
        </span>
      </div>
      <div className="titlebar-drag" {...{ [DRAG_REGION]: "" }} />
      {win ? (
        <div className="titlebar-controls">
          <button type="button" tabIndex={-1} onMouseDown={keepFocus} className="titlebar-button" aria-label="Minimise" title="Minimise" onClick={run(() => win.minimize())}>
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5h10" stroke="currentColor" /></svg>
          </button>
          <button
            type="button"
            tabIndex={-1}
            onMouseDown={keepFocus}
            className="titlebar-button"
            aria-label={maximized ? "Restore" : "Maximise"}
            title={maximized ? "Restore" : "Maximise"}
            onClick={run(() => win.toggleMaximize())}
          >
            {maximized ? (
              <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M2.5 0.5h7v7M0.5 2.5h7v7h-7z" fill="none" stroke="currentColor" /></svg>
            ) : (
              <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" /></svg>
            )}
          </button>
          <button type="button" tabIndex={-1} className="titlebar-button is-close" aria-label="Close" title="Close" onClick={run(() => win.close())}>
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 0l10 10M10 0L0 10" stroke="currentColor" /></svg>
          </button>
        </div>
      ) : null}
    </header>
  );
}
