// Shown in place of the Capture view while no FFmpeg is found: it starts the automatic install at
// once and shows its progress; where that cannot run, is cancelled or fails, it turns into the
// manual instructions with ways to choose an executable or look again. The shell leaves it as
// soon as the tools hold an FFmpeg.
import { useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { InstallProgress } from "../../bridge/types";
import { platformWord } from "../../lib/format";
import { CopyButton, ProgressBar, Segmented, Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { asSystem, installBarValue, installStateText, manualFfmpegSteps, SYSTEMS, type System } from "./manualSteps";
import { useFfmpegInstall } from "./useFfmpegInstall";
import { useFfmpegLookup } from "./useFfmpegLookup";
import "./firstrun.css";

export interface FirstRunScreenProps {
  onBrowseLibrary: () => void;
  onOpenSettings: () => void;
}

export function FirstRunScreen({ onBrowseLibrary, onOpenSettings }: FirstRunScreenProps) {
  const { settings } = useApp();
  const { phase, progress, install, showManual } = useFfmpegInstall();
  const runsOn = asSystem(platformWord());
  const [system, setSystem] = useState<System>(runsOn);
  const lookup = useFfmpegLookup(system);

  if (phase.kind === "starting" || phase.kind === "running") return <InstallCard progress={progress} onManual={showManual} />;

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
        <ManualSteps system={system} onSystem={setSystem} />
        <div className="first-run-actions">
          <button type="button" className="btn btn-secondary" disabled={lookup.busy} onClick={() => void lookup.checkAgain()}>
            {lookup.busy ? <Spinner label="Checking" /> : <Icon name="refresh" size={14} />} Check again
          </button>
          <button type="button" className="btn btn-secondary" disabled={lookup.busy || !settings} onClick={() => void lookup.chooseBinary()}>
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

/** The automatic install on its way: what it does, its progress, and ways out of it. */
function InstallCard({ progress, onManual }: { progress: InstallProgress | null; onManual: () => void }) {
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
          <button type="button" className="btn btn-secondary" onClick={onManual}>
            I'll install it myself
          </button>
        </div>
      </div>
    </section>
  );
}

/** The choice of operating system and the install steps for it, with their commands to copy. */
function ManualSteps({ system, onSystem }: { system: System; onSystem: (system: System) => void }) {
  const shown = manualFfmpegSteps[system];
  return (
    <>
      <Segmented
        label="Operating system"
        value={system}
        onChange={onSystem}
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
    </>
  );
}
