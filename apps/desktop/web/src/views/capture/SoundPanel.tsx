// The sound settings of the Capture view's rail: app and game sound (everything, chosen apps or
// the captured window's app), a track per app, the microphone, and what auto-started capture
// records.
import { useEffect, useState } from "react";
import { api, normalizeError } from "../../bridge/bridge";
import type { AudioApp, AudioDevices, AutoCapture, Settings } from "../../bridge/types";
import { Spinner, ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { describeAutoSound } from "./model";
import "./pickers.css";

const withoutExe = (exe: string) => exe.replace(/\.exe$/i, "");

/** The apps playing sound, then every chosen program the answer lacks (compared ignoring case). */
export function mergeAudioApps(listed: AudioApp[], chosen: string[]): AudioApp[] {
  const known = new Set(listed.map((a) => a.exe.toLowerCase()));
  const out = [...listed];
  for (const exe of chosen) {
    if (known.has(exe.toLowerCase())) continue;
    known.add(exe.toLowerCase());
    out.push({ exe, name: withoutExe(exe), active: false, running: false });
  }
  return out;
}

/** The chosen programs with one ticked or unticked; unticking removes it in every case. */
export function tickAudioApp(chosen: string[], exe: string, on: boolean): string[] {
  const rest = chosen.filter((c) => c.toLowerCase() !== exe.toLowerCase());
  return on ? [...rest, exe] : rest;
}

export interface SoundPanelProps {
  settings: Settings;
  set: <K extends keyof Settings>(field: K, value: Settings[K]) => void;
  devices: AudioDevices | null;
  locked: boolean;
  auto?: AutoCapture;
  onAuto?: (patch: Partial<AutoCapture>) => void;
}

function AppList({ settings, set, locked }: Pick<SoundPanelProps, "settings" | "set" | "locked">) {
  const [apps, setApps] = useState<AudioApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let gone = false;
    setApps(null);
    api.listAudioApps().then(
      (list) => {
        if (gone) return;
        setApps(list);
        setError(null);
      },
      (failure) => {
        if (gone) return;
        setApps([]);
        setError(normalizeError(failure).message);
      },
    );
    return () => {
      gone = true;
    };
  }, [round]);

  const chosen = settings.audioApps ?? [];
  const list = apps === null ? null : mergeAudioApps(apps, chosen);
  const isChosen = (exe: string) => chosen.some((c) => c.toLowerCase() === exe.toLowerCase());
  const count = list ? list.filter((a) => isChosen(a.exe)).length : 0;

  return (
    <div className="sound-apps" role="group" aria-label="Apps to capture sound from">
      {list === null ? (
        <div className="sound-apps-note">
          <Spinner label="Looking for apps" /> Looking for apps playing sound…
        </div>
      ) : list.length === 0 ? (
        <div className="sound-apps-note">Nothing is playing sound. Start the game, then refresh.</div>
      ) : (
        <ul className="sound-app-list">
          {list.map((app) => (
            <li key={app.exe.toLowerCase()} className="sound-app">
              <label>
                <input
                  type="checkbox"
                  title={app.exe}
                  checked={isChosen(app.exe)}
                  disabled={locked}
                  onChange={(event) => set("audioApps", tickAudioApp(chosen, app.exe, event.target.checked))}
                />
                <span className="sound-app-name">{app.name}</span>
                <span className={app.active ? "sound-app-state is-active" : "sound-app-state"}>{app.active ? "playing" : app.running ? "quiet" : "closed"}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      <div className="sound-apps-foot">
        <span className={!error && count === 0 && list && list.length > 0 ? "sound-apps-count is-warn" : "sound-apps-count"}>
          {error ?? (count === 0 ? "None chosen: clips will have no app sound" : `${count} chosen`)}
        </span>
        <button type="button" className="btn btn-secondary btn-small" disabled={apps === null} onClick={() => setRound((n) => n + 1)}>
          <Icon name="refresh" size={13} /> Refresh
        </button>
      </div>
    </div>
  );
}

const TRACKS_FOR_APPS = "Each chosen app also gets its own sound track, after the mix. Vuvido can leave any of them out of a clip.";
const TRACKS_FOR_ALL =
  "Each app that has sound when capture starts also gets its own track, after the mix (up to 6). Apps that start later are only in the mix.";

export function SoundPanel({ settings, set, devices, locked, auto, onAuto }: SoundPanelProps) {
  const soundOn = settings.systemAudio;
  const hasSource = "audioSource" in settings && settings.audioSource !== undefined;
  const source: Settings["audioSource"] = settings.audioSource ?? "system";
  const offerWindow = settings.captureSource === "window" || source === "window";
  const mic = settings.microphone;
  const inputs = devices?.inputs ?? [];

  return (
    <div className="sound-panel">
      <div className="cp-select">
        <span>App and game sound</span>
        <ToggleSwitch on={soundOn} label="App sound" disabled={locked} onChange={(on) => set("systemAudio", on)} />
      </div>
      {soundOn && hasSource ? (
        <label className="cp-select">
          <span>Sound to capture</span>
          <select aria-label="Sound to capture" value={source} disabled={locked} onChange={(event) => set("audioSource", event.target.value as Settings["audioSource"])}>
            <option value="system">Everything you hear</option>
            <option value="apps">Only chosen apps</option>
            {offerWindow ? <option value="window">Only the window's app</option> : null}
          </select>
        </label>
      ) : null}
      {soundOn && "audioAppTracks" in settings && source !== "window" ? (
        <label className="sound-check" title={source === "apps" ? TRACKS_FOR_APPS : TRACKS_FOR_ALL}>
          <input type="checkbox" checked={settings.audioAppTracks} disabled={locked} onChange={(event) => set("audioAppTracks", event.target.checked)} />
          A sound track per app
        </label>
      ) : null}
      {soundOn && source === "apps" ? <AppList settings={settings} set={set} locked={locked} /> : null}

      <div className="cp-select">
        <span>Record your microphone</span>
        <ToggleSwitch on={mic !== null} label="Microphone" disabled={locked} onChange={(on) => set("microphone", on ? "default" : null)} />
      </div>
      {mic !== null ? (
        <label className="cp-select">
          <span>Device</span>
          <select aria-label="Microphone device" value={mic} disabled={locked || devices === null} onChange={(event) => set("microphone", event.target.value)}>
            <option value="default">Default input</option>
            {inputs.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
            {mic !== "default" && !inputs.includes(mic) ? <option value={mic}>{`${mic} (not connected)`}</option> : null}
          </select>
        </label>
      ) : null}

      {auto && onAuto && auto.sound !== undefined ? <AutoSound settings={settings} auto={auto} onAuto={onAuto} /> : null}
    </div>
  );
}

function AutoSound({ settings, auto, onAuto }: { settings: Settings; auto: AutoCapture; onAuto: (patch: Partial<AutoCapture>) => void }) {
  if (!auto.enabled) return null;
  return (
    <div className="sound-auto">
      <h3 className="sound-auto-title">When auto-start begins capture</h3>
      <label className="cp-select">
        <span>App sound</span>
        <select aria-label="App sound" value={auto.sound} onChange={(event) => onAuto({ sound: event.target.value as AutoCapture["sound"] })}>
          <option value="app">Only that app</option>
          <option value="everything">Everything you hear</option>
          <option value="off">Off</option>
          <option value="sameAsCapture">Same as manual capture</option>
        </select>
      </label>
      {auto.microphone !== undefined ? (
        <label className="cp-select">
          <span>Microphone</span>
          <select aria-label="Microphone" value={auto.microphone} onChange={(event) => onAuto({ microphone: event.target.value as AutoCapture["microphone"] })}>
            <option value="sameAsCapture">Same as manual capture</option>
            <option value="on">On</option>
            <option value="off">Off</option>
          </select>
        </label>
      ) : null}
      <p className="sound-auto-summary" aria-live="polite">{`Records: ${describeAutoSound(settings, auto)}`}</p>
    </div>
  );
}
