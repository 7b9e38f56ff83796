// Shown in place of the Capture view while no FFmpeg is found: it starts the automatic install at
// once and shows its progress; where that cannot run, is cancelled or fails, it turns into the
// manual instructions with ways to choose an executable or look again. The shell leaves it as
// soon as the tools hold an FFmpeg.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api, isMissingMessage, normalizeError, onFfmpegInstall } from "../../bridge/bridge";
import { openDialog } from "../../bridge/shell";
import type { InstallProgress } from "../../bridge/types";
import { platformWord } from "../../lib/format";
import { CopyButton, ProgressBar, Segmented, Spinner } from "../../ui/controls";
import { useEventListener } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import { asSystem, installBarValue, installStateText, manualFfmpegSteps, SYSTEMS, type System } from "./manualSteps";
import "./firstrun.css";

type Phase = { kind: "starting" } | { kind: "running" } | { kind: "manual" } | { kind: "failed"; message: string };

export interface FirstRunScreenProps {
  onBrowseLibrary: () => void;
  onOpenSettings: () => void;
}

export function FirstRunScreen({ onBrowseLibrary, onOpenSettings }: FirstRunScreenProps) {
  const { settings, saveSettings, refreshTools, attempt, toast } = useApp();
  const runsOn = asSystem(platformWord());
  const [system, setSystem] = useState<System>(runsOn);
  const [busy, setBusy] = useState(false);
  const [phase, setPhase] = useState<Phase>({ kind: "starting" });
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const started = useRef(false);

  useEventListener(onFfmpegInstall, setProgress);

  const install = useCallback(async () => {
    setProgress(null);
    setPhase({ kind: "running" });
    try {
      await api.installFfmpeg();
    } catch (failure) {
      const error = normalizeError(failure);
      if (error.code === "unsupported" || error.code === "cancelled" || isMissingMessage(error)) setPhase({ kind: "manual" });
      else setPhase({ kind: "failed", message: error.message });
      return;
    }
    const tools = await attempt(refreshTools);
    if (!tools?.ffmpeg) setPhase({ kind: "manual" });
  }, [attempt, refreshTools]);

  // Once per mount, also when the framework runs mount effects twice.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void install();
  }, [install]);

  const checkAgain = async () => {
    setBusy(true);
    const tools = await attempt(refreshTools);
    setBusy(false);
    if (tools && !tools.ffmpeg) toast("info", "FFmpeg still not found.");
  };

  const chooseBinary = async () => {
    const picked = await attempt(() =>
      openDialog({
        title: "Choose the FFmpeg executable",
        multiple: false,
        directory: false,
        ...(system === "windows" ? { filters: [{ name: "FFmpeg", extensions: ["exe"] }] } : {}),
      }),
    );
    if (typeof picked !== "string" || !settings) return;
    setBusy(true);
    await attempt(() => saveSettings({ ...settings, ffmpegPath: picked }));
    await attempt(refreshTools);
    setBusy(false);
  };

  if (phase.kind === "starting" || phase.kind === "running") {
    return (
      <section className="view first-run" aria-label="FFmpeg">
        <div className="first-run-card">
          <Icon name="import" size={28} />
          <h2>Setting up FFmpeg</h2>
          <p className="muted">
            Zavo records through FFmpeg. It is being downloaded once into Zavo's own folder and checked against a known checksum; nothing else on this
            computer is changed.
          </p>
          <div className="first-run-state" aria-live="polite">
            {installStateText(progress)}
          </div>
          <ProgressBar label="FFmpeg download" value={installBarValue(progress)} />
          <div className="first-run-actions">
            <button type="button" className="btn btn-secondary" onClick={() => api.cancelFfmpegInstall().catch(() => {})}>
              Cancel
            </button>
            <button type="button" className="btn btn-secondary" onClick={() => setPhase({ kind: "manual" })}>
              I'll install it myself
            </button>
          </div>
        </div>
      </section>
    );
  }

  const shown = manualFfmpegSteps[system];
  return (
    <section className="view first-run" aria-label="FFmpeg">
      <div className="first-run-card">
        <Icon name="film" size={28} />
        <h2>Install FFmpeg to start capturing</h2>
        <p className="muted">Zavo records your screen through FFmpeg, which is not bundled with the app. Install it once and everything else works offline.</p>
        {phase.kind === "failed" ? (
          <div className="inline-error first-run-error" role="alert">
            <Icon name="warning" size={14} /> Automatic install failed: {phase.message}
          </div>
        ) : null}
        {system === "windows" && runsOn === "windows" ? (
          <button type="button" className="btn btn-primary" onClick={() => void install()}>
            <Icon name="import" size={14} /> {phase.kind === "failed" ? "Try again" : "Install automatically"}
          </button>
        ) : null}
        <Segmented
          label="Operating system"
          value={system}
          onChange={setSystem}
          options={SYSTEMS.map((s) => ({ value: s, label: manualFfmpegSteps[s].label }))}
        />
        <ol className="first-run-steps">
          {shown.steps.map((step) => (
            <li key={step.note}>
              <span>{step.note}</span>
              {step.command ? (
                <span className="first-run-command">
                  <code>{step.command}</code>
                  <CopyButton text={step.command} />
                </span>
              ) : null}
            </li>
          ))}
        </ol>
        <div className="first-run-actions">
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={() => void checkAgain()}>
            {busy ? <Spinner label="Checking" /> : <Icon name="refresh" size={14} />} Check again
          </button>
          <button type="button" className="btn btn-secondary" disabled={busy || !settings} onClick={() => void chooseBinary()}>
            <Icon name="folder" size={14} /> Choose ffmpeg binary…
          </button>
          <button type="button" className="btn btn-secondary" onClick={onOpenSettings}>
            Settings
          </button>
          <button type="button" className="btn btn-secondary" onClick={onBrowseLibrary}>
            Browse library
          </button>
        </div>
      </div>
    </section>
  );
}
