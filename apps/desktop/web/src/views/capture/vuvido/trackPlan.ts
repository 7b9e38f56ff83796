// The rules of Vuvido as pure functions: which sound tracks are listed, heard and kept and what
// the save is asked for; the selection's edits and its minimum; the "Select the last" chips; the
// save button's length; the head line's clock; and which document keys the panel handles.
import type { SnapshotAudio } from "../../../bridge/types";
import { roundHalfUp } from "../../../lib/format";
import type { InsetSides } from "../model";

/** The save command refuses shorter ranges, so no selection is shorter. */
export const REVIEW_MIN_SELECTION = 0.5;
export const LAST_CHIPS = [15, 30, 60, 120];
export const CHIP_TOLERANCE = 0.05;
export const DURATION_TOLERANCE = 0.05;
export const DRIFT_TOLERANCE = 0.12;
export const GAIN_TOLERANCE = 0.005;
export const NOISE_LEVELS = ["Off", "Light", "Strong"] as const;
export const EACH = "*each";

export type Pair = [number, number];

export interface TrackPlan {
  /** The index of the recorded mix when it stands for the app tracks, else null. */
  mix: number | null;
  remix: boolean;
  /** The track indices listed, in order. */
  rows: number[];
  /** Silent tracks that are hidden or shown (the mix not counted). */
  silentCount: number;
  /** Per track: switched on. */
  on: boolean[];
  /** Per track: heard in the preview. */
  audible: boolean[];
  /** Per track: goes into the clip. */
  kept: boolean[];
  audio: number[] | null;
  mixFrom: number[] | null;
  denoise: Pair[] | null;
  gain: Pair[] | null;
}

const gainOf = (gain: readonly number[], i: number) => (Number.isFinite(gain[i]) ? gain[i] : 1);
const levelOf = (denoise: readonly number[], i: number) => (denoise[i] > 0 ? denoise[i] : 0);

/** The rows, the preview and the save's sound arguments for the tracks of a snapshot. */
export function trackPlan(
  tracks: readonly SnapshotAudio[],
  off: ReadonlySet<number>,
  gain: readonly number[],
  denoise: readonly number[],
  showSilent: boolean,
): TrackPlan {
  const all = tracks.map((_, i) => i);
  const on = all.map((i) => !off.has(i));
  const gained = (i: number) => Math.abs(gainOf(gain, i) - 1) > GAIN_TOLERANCE;
  const processed = (i: number) => levelOf(denoise, i) > 0 || gained(i);

  const first = tracks.findIndex((t) => t.kind === "mix");
  const apps = all.filter((i) => tracks[i].kind === "app" && !tracks[i].silent);
  const hasMix = first >= 0 && apps.length > 0;
  const mix = hasMix ? first : null;
  const allAppsOn = apps.every((i) => on[i]);
  const someAppProcessed = apps.some((i) => on[i] && processed(i));
  const remix = hasMix && (!allAppsOn || someAppProcessed);
  const isApp = new Set(apps);

  const rows = all.filter((i) => i !== mix && (showSilent || !tracks[i].silent));
  const silentCount = all.filter((i) => i !== mix && tracks[i].silent).length;

  const audible = all.map((i) => {
    if (!hasMix) return on[i];
    if (i === mix) return allAppsOn && !someAppProcessed;
    if (isApp.has(i)) return on[i] && (!allAppsOn || someAppProcessed);
    return on[i];
  });
  const kept = all.map((i) => on[i] && (!tracks[i].silent || showSilent));

  const list = all.filter((i) => (i === mix ? !remix : kept[i]));
  const mixFrom = remix ? apps.filter((i) => on[i]) : null;
  const named = (i: number) => list.includes(i) || (mixFrom?.includes(i) ?? false);
  const denoisePairs = all.filter((i) => levelOf(denoise, i) > 0 && named(i)).map((i): Pair => [i, levelOf(denoise, i)]);
  const gainPairs = all.filter((i) => gained(i) && named(i)).map((i): Pair => [i, gainOf(gain, i)]);
  const send = remix || denoisePairs.length > 0 || gainPairs.length > 0 || list.length < tracks.length;

  return {
    mix,
    remix,
    rows,
    silentCount,
    on,
    audible,
    kept,
    audio: send ? list : null,
    mixFrom,
    denoise: denoisePairs.length > 0 ? denoisePairs : null,
    gain: gainPairs.length > 0 ? gainPairs : null,
  };
}

export type Selection = [number, number];

/** "Set in" at t: the start, leaving the minimum before the end. */
export function setIn(t: number, [, end]: Selection): Selection {
  return [Math.max(0, Math.min(t, end - REVIEW_MIN_SELECTION)), end];
}

/** "Set out" at t: the end, leaving the minimum after the start, never past u. */
export function setOut(t: number, [start]: Selection, u: number): Selection {
  return [start, Math.min(u, Math.max(t, start + REVIEW_MIN_SELECTION))];
}

/** The selection a snapshot opens with: the last clip length of it. */
export function openingSelection(u: number, defaultSeconds: number): Selection {
  return [Math.max(0, u - defaultSeconds), u];
}

/** The selection kept inside a duration that the video corrected. */
export function clampToDuration([start, end]: Selection, u: number): Selection {
  return [Math.min(start, Math.max(0, u - REVIEW_MIN_SELECTION)), Math.min(end, u)];
}

/** The video's own duration when it is usable and differs from u by more than the tolerance. */
export function correctedDuration(u: number, videoDuration: number): number | null {
  return Number.isFinite(videoDuration) && videoDuration > 0 && Math.abs(videoDuration - u) > DURATION_TOLERANCE ? videoDuration : null;
}

/** The native save's own test: the range is at least the minimum long. */
export function canSaveRange([start, end]: Selection): boolean {
  return Number.isFinite(start) && Number.isFinite(end) && start >= 0 && end >= start + REVIEW_MIN_SELECTION;
}

export interface Chip {
  label: string;
  seconds: number | null;
  pressed: boolean;
}

/** The "Select the last" chips: each length shorter than u, then "All". */
export function lastChips(u: number, [start, end]: Selection): Chip[] {
  const endsAtU = Math.abs(end - u) < CHIP_TOLERANCE;
  const chips: Chip[] = LAST_CHIPS.filter((n) => n < u).map((n) => ({
    label: `${n} s`,
    seconds: n,
    pressed: endsAtU && Math.abs(end - start - n) < CHIP_TOLERANCE,
  }));
  chips.push({ label: "All", seconds: null, pressed: endsAtU && start < CHIP_TOLERANCE });
  return chips;
}

/** The selection of a chip: the last n seconds, or all of u. */
export function chipSelection(u: number, seconds: number | null): Selection {
  return [seconds === null ? 0 : Math.max(0, u - seconds), u];
}

/** The whole seconds the save button shows: rounded, at least 1. */
export function saveSeconds([start, end]: Selection): number {
  return Math.max(1, roundHalfUp(Math.max(0, end - start)));
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** A JSON time as local hh:mm:ss, or null when it is no valid time. */
export function localClock(text: string): string | null {
  const when = text ? new Date(text) : new Date(NaN);
  if (Number.isNaN(when.getTime())) return null;
  return `${pad2(when.getHours())}:${pad2(when.getMinutes())}:${pad2(when.getSeconds())}`;
}

/** The element volume of a track: the player's volume times the track's gain, within 0..1. */
export function trackVolume(volume: number, gain: number): number {
  const v = volume * gain;
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

/** Whether a track element is far enough from the video's time to be put back. */
export function drifted(elementTime: number, videoTime: number): boolean {
  return Math.abs(elementTime - videoTime) > DRIFT_TOLERANCE;
}

/** The next noise level: Off, Light, Strong, Off. */
export function nextNoiseLevel(level: number): number {
  return (level + 1) % NOISE_LEVELS.length;
}

/** The microphone icon for microphones, and for a track without a kind whose label begins with "mic". */
export function isMicrophone(track: Pick<SnapshotAudio, "kind" | "label">): boolean {
  return track.kind === "microphone" || (!track.kind && /^mic/i.test(track.label));
}

export type ReviewKey = "close" | "in" | "out" | "toggle";

export interface KeyContext {
  /** The element that has the focus (or the key's target). */
  target: Element | null;
  /** A dialog backdrop or a menu is open. */
  covered: boolean;
  ready: boolean;
  saving: boolean;
}

export interface KeyLike {
  key: string;
  defaultPrevented: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const FIELD_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);

/** What a key on the document does while the panel is shown, or null for a key left alone. */
export function reviewKey(event: KeyLike, { target, covered, ready, saving }: KeyContext): ReviewKey | null {
  if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey || covered) return null;
  if (target && (FIELD_TAGS.has(target.tagName) || (target as HTMLElement).isContentEditable)) return null;
  if (event.key === "Escape") return saving ? null : "close";
  if (!ready) return null;
  if (event.key === "i" || event.key === "I") return "in";
  if (event.key === "o" || event.key === "O") return "out";
  if ((event.key === " " || event.key === "Spacebar") && target?.tagName !== "BUTTON") return "toggle";
  return null;
}

/** The box that shows one screen of a tiled picture: the video scaled and moved by the inset. */
export function insetBox(sides: InsetSides): { width: string; height: string; left: string; top: string } {
  const w = 1 - sides.left - sides.right;
  const h = 1 - sides.top - sides.bottom;
  const pct = (v: number) => `${(v * 100).toFixed(4)}%`;
  return { width: pct(1 / w), height: pct(1 / h), left: pct(-sides.left / w), top: pct(-sides.top / h) };
}
