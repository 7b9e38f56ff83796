// The draft's auto-capture record: what starts capture by itself (Steam games, chosen programs,
// other full-screen games), what such a capture records, and when it stops.
import { useState, type FormEvent } from "react";
import type { AutoCapture, AutoCaptureSupport, Settings } from "../../bridge/types";
import { NumberInput } from "../../ui/NumberInput";
import { Field, Segmented, Spinner, ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { describeAutoSound } from "../capture/model";
import { appListMode, isChosen, mergeRunningApps, nothingChosen, systemTexts, typedProgram, unchoose } from "./model";
import type { SetField } from "./AudioSection";
import { useRunningApps, type RunningApps } from "./useRunningApps";

export interface AutoCaptureSectionProps {
  auto: AutoCapture;
  draft: Settings;
  support: AutoCaptureSupport | null;
  set: SetField;
  platform: string;
}

const upperFirst = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

type ChangeAuto = (patch: Partial<AutoCapture>) => void;
type Texts = ReturnType<typeof systemTexts>;

export function AutoCaptureSection({ auto, draft, support, set, platform }: AutoCaptureSectionProps) {
  const [typed, setTyped] = useState("");
  const texts = systemTexts(platform);
  const listMode = appListMode(auto, support);
  const apps = useRunningApps(listMode);

  const change = (patch: Partial<AutoCapture>) => set("autoCapture", { ...auto, ...patch });

  const addTyped = (event: FormEvent) => {
    event.preventDefault();
    const name = typedProgram(typed, platform);
    if (name === null) return;
    if (!isChosen(auto.apps, name)) change({ apps: [...auto.apps, name] });
    setTyped("");
  };

  return (
    <section className="panel settings-section" aria-labelledby="s-auto">
      <h2 id="s-auto">Start capture automatically</h2>
      <Field label="When a game starts" hint="Capture starts as if you pressed Start capture, so the replay buffer is ready when you need it.">
        <ToggleSwitch label="Start capture when a game starts" on={auto.enabled} onChange={(on) => change({ enabled: on })} />
      </Field>
      {auto.enabled ? (
        <>
          {support?.steamGames ? (
            <Field label="Steam games" hint={support.steamInstalled ? "Steam itself says when one of its games is running." : texts.steamMissing}>
              <ToggleSwitch label="Steam games" on={auto.steamGames} onChange={(on) => change({ steamGames: on })} />
            </Field>
          ) : null}
          {support?.chosenApps ? (
            <Field label="Chosen apps" hint="Any game or program you tick below, from any store or none.">
              <ToggleSwitch label="Chosen apps" on={auto.chosenApps} onChange={(on) => change({ chosenApps: on })} />
            </Field>
          ) : null}
          {listMode ? <AutoAppList auto={auto} apps={apps} change={change} typed={typed} onTyped={setTyped} onAddTyped={addTyped} /> : null}
          {support?.fullscreenGames ? (
            <Field
              label="Other full-screen games"
              hint="A guess: a game in exclusive full screen, or a full-screen window of a program in a Steam, Epic, GOG, Riot, Ubisoft, EA, Battle.net or Xbox games folder. Browsers and video players never count."
            >
              <ToggleSwitch label="Other full-screen games" on={auto.fullscreenGames} onChange={(on) => change({ fullscreenGames: on })} />
            </Field>
          ) : null}
          {nothingChosen(auto, support) ? (
            <div className="inline-warning">
              <Icon name="warning" size={14} /> Nothing is chosen yet, so capture will not start by itself.
            </div>
          ) : null}
          <AutoRecordFields auto={auto} draft={draft} change={change} texts={texts} />
          <AutoStopFields auto={auto} change={change} />
        </>
      ) : null}
    </section>
  );
}

interface AutoAppListProps {
  auto: AutoCapture;
  apps: RunningApps;
  change: ChangeAuto;
  /** The program name typed to add. */
  typed: string;
  onTyped: (text: string) => void;
  onAddTyped: (event: FormEvent) => void;
}

/** The open apps to tick, with the chosen ones that are not open, Refresh, and a program to type. */
function AutoAppList({ auto, apps, change, typed, onTyped, onAddTyped }: AutoAppListProps) {
  const { running, error, load } = apps;
  const shown = running === null ? null : mergeRunningApps(running, auto.apps);
  return (
    <div className="app-list" role="group" aria-label="Apps that start capture">
      <div className="app-list-head">
        <span>
          Open apps
          {auto.apps.length > 0 ? <span className="muted"> · {auto.apps.length} chosen</span> : null}
        </span>
        <button type="button" className="btn btn-secondary btn-small" disabled={running === null} onClick={load}>
          <Icon name="refresh" size={14} /> Refresh
        </button>
      </div>
      {shown === null ? (
        <div className="app-list-state">
          <Spinner /> Looking for open apps…
        </div>
      ) : shown.length === 0 ? (
        <div className="app-list-state muted">No apps are open. Start the game, then refresh, or type its program name below.</div>
      ) : (
        shown.map((app) => {
          const on = isChosen(auto.apps, app.exe);
          return (
            <label key={app.exe} className="app-row">
              <input type="checkbox" checked={on} onChange={() => change({ apps: on ? unchoose(auto.apps, app.exe) : [...auto.apps, app.exe] })} />
              <span className="app-row-name">{app.name}</span>
              <span className="app-row-exe muted">{app.exe}</span>
              <span className={app.running ? "app-row-state is-active" : "app-row-state"}>{app.running ? "Open" : "Not running"}</span>
            </label>
          );
        })
      )}
      <form className="app-list-add" onSubmit={onAddTyped}>
        <input type="text" aria-label="Program file name" placeholder="Or type a program, e.g. Game.exe" value={typed} onChange={(e) => onTyped(e.target.value)} />
        <button type="submit" className="btn btn-secondary btn-small" disabled={typed.trim() === ""}>
          Add
        </button>
      </form>
      {error ? (
        <div className="inline-error" role="alert">
          {error}
        </div>
      ) : null}
    </div>
  );
}

/** What a capture that starts by itself records: the window or the screens, its sound and microphone. */
function AutoRecordFields({ auto, draft, change, texts }: { auto: AutoCapture; draft: Settings; change: ChangeAuto; texts: Texts }) {
  return (
    <>
      <Field
        label="What to capture"
        hint={`The app's window: only that window, wherever it moves and whatever covers it; a resized window is scaled to fit the size it started at. ${texts.windowFallback}, the part of the screen it covers is captured instead; if no window is found, the selected screens. Start capture by hand always uses the selected screens.`}
      >
        <Segmented
          label="What to capture"
          value={auto.capture ?? "window"}
          onChange={(v) => change({ capture: v })}
          options={[
            { value: "window", label: "The app's window" },
            { value: "screens", label: "The screens selected on the Capture page" },
          ]}
        />
      </Field>
      <Field
        label="Sound"
        hint={`Only for captures that start by themselves; Start capture by hand keeps the Capture page's sound. Only that app records the game or app that started capture, and everything you hear if its program cannot be found or ${texts.singleApps}.`}
      >
        <Segmented
          label="Sound"
          value={auto.sound ?? "app"}
          onChange={(v) => change({ sound: v })}
          options={[
            { value: "app", label: "Only that app" },
            { value: "everything", label: "Everything you hear" },
            { value: "off", label: "Off" },
            { value: "sameAsCapture", label: "Same as manual capture" },
          ]}
        />
      </Field>
      <Field label="Microphone" hint="On uses the microphone chosen in Settings, or the default one.">
        <Segmented
          label="Microphone"
          value={auto.microphone ?? "sameAsCapture"}
          onChange={(v) => change({ microphone: v })}
          options={[
            { value: "sameAsCapture", label: "Same as manual capture" },
            { value: "on", label: "On" },
            { value: "off", label: "Off" },
          ]}
        />
      </Field>
      {"sound" in auto ? (
        <Field label="Records" hint="From the two choices above and, for Same as manual capture, the Sound panel.">
          <span className="auto-sound-summary" aria-live="polite">
            {upperFirst(describeAutoSound(draft, auto))}
          </span>
        </Field>
      ) : null}
    </>
  );
}

/** Whether such a capture stops when its app closes, whether its buffer goes to Vuvido first, and after how long. */
function AutoStopFields({ auto, change }: { auto: AutoCapture; change: ChangeAuto }) {
  return (
    <>
      <Field label="Stop capture when it closes" hint="Only a capture that started this way, and never while recording.">
        <ToggleSwitch label="Stop capture when the game closes" on={auto.stopWhenClosed} onChange={(on) => change({ stopWhenClosed: on })} />
      </Field>
      {auto.stopWhenClosed && "reviewWhenClosed" in auto ? (
        <Field
          label="Keep the buffer"
          hint="The whole buffer is copied and opened in Vuvido before capture stops, so you can still save clips from it. Off: the buffer is dropped."
        >
          <ToggleSwitch label="Open Vuvido on the buffer before stopping" on={auto.reviewWhenClosed} onChange={(on) => change({ reviewWhenClosed: on })} />
        </Field>
      ) : null}
      {auto.stopWhenClosed ? (
        <Field label="Wait before stopping" hint="So restarting a game does not empty the replay buffer." htmlFor="settings-stop-delay">
          <NumberInput id="settings-stop-delay" value={auto.stopDelaySeconds} min={0} max={600} unit="s" onChange={(n) => change({ stopDelaySeconds: n })} />
        </Field>
      ) : null}
    </>
  );
}
