// What a capture that starts by itself records: the app part by the auto-start sound choice (or
// the manual sound settings), the microphone part, and a note where the app part can fall back.
import type { AutoCapture, Settings } from "../../bridge/types";
import { displayName } from "./model";

type SoundSettings = Pick<Settings, "systemAudio" | "audioSource" | "audioApps" | "microphone">;
type AutoSound = Partial<Pick<AutoCapture, "sound" | "microphone" | "capture">>;

const APP_SOUND = "the game's or app's sound";

export function describeAutoSound(settings: SoundSettings, auto: AutoSound): string {
  let app: string | null = null;
  let note: string | null = null;
  switch (auto.sound ?? "app") {
    case "app":
      app = APP_SOUND;
      note = "Everything you hear if its program is not found.";
      break;
    case "everything":
      app = "everything you hear";
      break;
    case "off":
      break;
    case "sameAsCapture":
      if (!settings.systemAudio) break;
      if (settings.audioSource === "apps") {
        app = settings.audioApps.length > 0 ? `sound from ${settings.audioApps.map(displayName).join(", ")}` : null;
      } else if (settings.audioSource === "window" && auto.capture === "window") {
        app = APP_SOUND;
        note = "Everything you hear if its window is not captured.";
      } else {
        app = "everything you hear";
      }
      break;
  }

  const micChoice = auto.microphone ?? "sameAsCapture";
  const device = micChoice === "off" ? null : micChoice === "on" ? (settings.microphone ?? "default") : settings.microphone;
  const mic = device ? `microphone (${device === "default" ? "Default input" : device})` : null;

  const text = app && mic ? `${app} + ${mic}` : app ? `${app}, no microphone` : mic ? `${mic} only, no app sound` : "no sound";
  return note ? `${text}. ${note}` : text;
}
