// The sound fields of the settings draft: app and game sound (everything, chosen apps or the
// window's app), the output device, a track per app and the microphone.
import type { AudioDevices, Settings } from "../../bridge/types";
import { Field, Segmented, Spinner, ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { isChosen, listsOutputs, mergeAudioApps, unchoose } from "./model";
import { useAudioApps, type AudioApps } from "./useAudioApps";

export type SetField = <K extends keyof Settings>(field: K, value: Settings[K]) => void;

export interface AudioSectionProps {
  draft: Settings;
  set: SetField;
  devices: AudioDevices | null;
  locked: boolean;
  platform: string;
}

const NOT_CONNECTED = " (not connected)";

export function AudioSection({ draft, set, devices, locked, platform }: AudioSectionProps) {
  const sound = useAudioApps(draft);
  const { source, perApp, appsMode, unsupported } = sound;
  const outputs = listsOutputs(platform);
  const showWindow = draft.captureSource === "window" || source === "window";
  // A stored device that is not listed stays selectable under its name (marked once the lists are known).
  const unlisted = (name: string) => (devices ? name + NOT_CONNECTED : name);

  return (
    <section className="panel settings-section" aria-labelledby="s-audio">
      <h2 id="s-audio">Audio</h2>
      <Field
        label="App and game sound"
        hint={outputs ? "Saved as track 1." : "Needs a loopback device such as BlackHole or a PulseAudio monitor."}
      >
        <ToggleSwitch label="App and game sound" on={draft.systemAudio} disabled={locked} onChange={(on) => set("systemAudio", on)} />
      </Field>

      {perApp ? (
        <Field label="Capture" hint="Choose apps to keep music, calls or notifications out of your clips.">
          <Segmented
            label="Sound to capture"
            value={source}
            disabled={locked}
            onChange={(v) => set("audioSource", v)}
            options={[
              { value: "system", label: "Everything you hear" },
              { value: "apps", label: "Only chosen apps" },
              ...(showWindow ? [{ value: "window" as const, label: "Only the window's app" }] : []),
            ]}
          />
        </Field>
      ) : null}

      {appsMode ? (
        <AudioAppList draft={draft} set={set} locked={locked} sound={sound} />
      ) : draft.systemAudio ? (
        <OutputDeviceField draft={draft} set={set} devices={devices} locked={locked} outputs={outputs} unlisted={unlisted} />
      ) : null}

      {"audioAppTracks" in draft && !unsupported && draft.systemAudio ? (
        <Field
          label="A sound track per app"
          hint="Each app also gets its own track after the mix and the microphone (up to 6), so Vuvido can leave one out of a clip. With “everything you hear”, the apps are those with sound when capture starts. Each track costs a little processor time and file size; leave it off if you do not need it."
        >
          <ToggleSwitch
            label="A sound track per app"
            on={draft.audioAppTracks}
            disabled={locked || source === "window"}
            onChange={(on) => set("audioAppTracks", on)}
          />
        </Field>
      ) : null}

      <MicrophoneField draft={draft} set={set} devices={devices} locked={locked} unlisted={unlisted} />
    </section>
  );
}

interface AudioFieldProps {
  draft: Settings;
  set: SetField;
  locked: boolean;
}

/** The apps with sound to tick, with Refresh, the list's error line and a warning when none is ticked. */
function AudioAppList({ draft, set, locked, sound }: AudioFieldProps & { sound: AudioApps }) {
  const { apps, error, load } = sound;
  const shown = apps === null ? null : mergeAudioApps(apps, draft.audioApps);
  const chosenCount = draft.audioApps.length;
  return (
    <div className="app-list" role="group" aria-label="Apps to capture sound from">
      <div className="app-list-head">
        <span>
          Apps with sound
          {chosenCount > 0 ? <span className="muted"> · {chosenCount} chosen</span> : null}
        </span>
        <button type="button" className="btn btn-secondary btn-small" disabled={apps === null} onClick={load}>
          <Icon name="refresh" size={14} /> Refresh
        </button>
      </div>
      {shown === null ? (
        <div className="app-list-state">
          <Spinner /> Looking for apps playing sound…
        </div>
      ) : shown.length === 0 ? (
        <div className="app-list-state muted">Nothing is playing sound right now. Start the game or app, let it make a sound, then refresh.</div>
      ) : (
        shown.map((app) => {
          const on = isChosen(draft.audioApps, app.exe);
          return (
            <label key={app.exe} className="app-row">
              <input
                type="checkbox"
                checked={on}
                disabled={locked}
                onChange={() => set("audioApps", on ? unchoose(draft.audioApps, app.exe) : [...draft.audioApps, app.exe])}
              />
              <span className="app-row-name">{app.name}</span>
              <span className="app-row-exe muted">{app.exe}</span>
              <span className={app.active ? "app-row-state is-active" : "app-row-state"}>
                {app.active ? "Playing" : app.running ? "Quiet" : "Not running"}
              </span>
            </label>
          );
        })
      )}
      {error ? (
        <div className="inline-error" role="alert">
          {error}
        </div>
      ) : null}
      {shown !== null && shown.length > 0 && chosenCount === 0 ? (
        <div className="inline-warning">
          <Icon name="warning" size={14} /> No app is ticked, so clips will have no app sound.
        </div>
      ) : null}
    </div>
  );
}

interface DeviceFieldProps extends AudioFieldProps {
  devices: AudioDevices | null;
  /** A stored device's name as shown when the lists do not hold it. */
  unlisted: (name: string) => string;
}

/** The device app and game sound is taken from: an output, or where outputs are not listed an input. */
function OutputDeviceField({ draft, set, devices, locked, outputs, unlisted }: DeviceFieldProps & { outputs: boolean }) {
  const deviceList = devices ? (outputs ? devices.outputs : devices.inputs) : [];
  const outputDevice = draft.systemAudioDevice;
  const outputMissing = !!outputDevice && !deviceList.includes(outputDevice);
  return (
    <Field label="Output device" htmlFor="settings-output-device">
      <select
        id="settings-output-device"
        value={outputDevice ?? ""}
        disabled={locked || devices === null}
        onChange={(e) => set("systemAudioDevice", e.target.value === "" ? null : e.target.value)}
      >
        <option value="">{outputs ? "Default output" : "Default"}</option>
        {deviceList.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
        {outputMissing ? <option value={outputDevice!}>{unlisted(outputDevice!)}</option> : null}
      </select>
    </Field>
  );
}

function MicrophoneField({ draft, set, devices, locked, unlisted }: DeviceFieldProps) {
  const mic = draft.microphone;
  const micMissing = !!mic && mic !== "default" && !(devices?.inputs ?? []).includes(mic);
  return (
    <Field label="Your microphone" hint="Saved as its own track (track 2), so it can be muted later.">
      <div className="mic-control">
        <ToggleSwitch label="Record your microphone" on={mic !== null} disabled={locked} onChange={(on) => set("microphone", on ? "default" : null)} />
        {mic !== null ? (
          <select
            aria-label="Microphone device"
            value={mic}
            disabled={locked || devices === null}
            onChange={(e) => set("microphone", e.target.value)}
          >
            <option value="default">Default input</option>
            {(devices?.inputs ?? []).map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
            {micMissing ? <option value={mic}>{unlisted(mic)}</option> : null}
          </select>
        ) : devices && devices.inputs.length === 0 ? (
          <span className="muted">No microphone found</span>
        ) : null}
      </div>
    </Field>
  );
}
