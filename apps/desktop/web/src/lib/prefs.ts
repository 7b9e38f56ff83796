// The highlight colours and the page preferences. Preferences live in the desktop settings' `ui`
// map and are mirrored in local storage under "zavo." + name. Two local memories share the
// prefix but belong to this web view only: the warnings already seen and a postponed update.
// They never travel into the desktop settings and are never written back from them, so neither
// can be rolled back by a stale copy nor push the map past its size limits.

export interface Highlight {
  id: string;
  name: string;
  accent: string;
  hover: string;
  ink: string;
  live: string;
  fill: string | null;
}

export const HIGHLIGHTS: readonly Highlight[] = [
  { id: "paper", name: "Paper", accent: "#ece8df", hover: "#ffffff", ink: "#121212", live: "#ffb224", fill: null },
  { id: "amber", name: "Amber", accent: "#ffb224", hover: "#ffc95e", ink: "#1a1200", live: "#ffb224", fill: null },
  { id: "lime", name: "Lime", accent: "#b9f24b", hover: "#cdf978", ink: "#131a03", live: "#b9f24b", fill: null },
  { id: "mint", name: "Mint", accent: "#58e0c0", hover: "#84ecd4", ink: "#03201a", live: "#58e0c0", fill: null },
  { id: "sky", name: "Sky", accent: "#6cb6ff", hover: "#98ccff", ink: "#04121f", live: "#6cb6ff", fill: null },
  { id: "violet", name: "Violet", accent: "#b49cff", hover: "#cbbaff", ink: "#130a2b", live: "#b49cff", fill: null },
  { id: "pink", name: "Pink", accent: "#ff8ac4", hover: "#ffadd6", ink: "#2a0716", live: "#ff8ac4", fill: null },
  {
    id: "pride",
    name: "Pride",
    accent: "#ff8ac4",
    hover: "#ffadd6",
    ink: "#14101a",
    live: "#ff8ac4",
    fill: "linear-gradient(90deg, #ff5f6d, #ff9f43, #ffd84d, #4cd97b, #4da6ff, #b07cff)",
  },
];

/** Preference names kept in the `ui` map. */
export const PREF = {
  theme: "theme",
  sidebar: "sidebar",
  preview: "preview",
  nameOnSave: "nameOnSave",
  actionsOnSave: "actionsOnSave",
  libraryFilter: "libraryFilter",
  copySizes: "copySizes",
  zavoAutoUpload: "zavoAutoUpload",
  zavoVisibility: "zavoVisibility",
  zavoDefaultAdded: "zavoDefaultAdded",
} as const;

export type PrefName = (typeof PREF)[keyof typeof PREF];

/**
 * Preferences the program acts on by itself (the automatic upload of new clips reads the stored
 * `ui` map): a value the desktop settings did not take must not look chosen.
 */
const PROGRAM_READ = new Set<string>([PREF.zavoAutoUpload, PREF.zavoVisibility]);

export function isReadByProgram(name: string): boolean {
  return PROGRAM_READ.has(name);
}

export const PREF_PREFIX = "zavo.";
/** Local-storage keys of their own (not preferences). */
export const THEME_KEY = "zavo.theme";
export const SEEN_WARNINGS_KEY = "zavo.seenWarnings";
export const UPDATE_LATER_KEY = "zavo.update.later";

/** Names under the prefix that stay in this web view's local storage only. */
const LOCAL_ONLY = new Set([SEEN_WARNINGS_KEY, UPDATE_LATER_KEY].map((k) => k.slice(PREF_PREFIX.length)));

export function isLocalOnly(name: string): boolean {
  return LOCAL_ONLY.has(name);
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Reads a local-storage key; a failure counts as absent. */
export function readLocal(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a local-storage key; a failure is skipped. */
export function writeLocal(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // local storage full or refused: the value stays in memory only
  }
}

export function readPref(name: string): string | null {
  return readLocal(PREF_PREFIX + name);
}

export function writePref(name: string, value: string): void {
  writeLocal(PREF_PREFIX + name, value);
}

/** The local preferences that the `ui` map lacks (the local-only memories never). */
export function collectLocalPrefs(ui: Record<string, string>): Record<string, string> {
  const found: Record<string, string> = {};
  const store = storage();
  if (!store) return found;
  try {
    for (let i = 0; i < store.length; i += 1) {
      const key = store.key(i);
      if (!key || !key.startsWith(PREF_PREFIX)) continue;
      const name = key.slice(PREF_PREFIX.length);
      if (name === "" || isLocalOnly(name) || Object.prototype.hasOwnProperty.call(ui, name)) continue;
      const value = store.getItem(key);
      if (value !== null) found[name] = value;
    }
  } catch {
    // a storage that fails mid-way offers what was read so far
  }
  return found;
}

/** Copies every `ui` entry of the desktop settings into local storage (never a local-only one). */
export function mirrorPrefs(settings: { ui?: Record<string, string> }): void {
  for (const [name, value] of Object.entries(settings.ui ?? {})) {
    if (!isLocalOnly(name)) writePref(name, value);
  }
}

let currentHighlight = HIGHLIGHTS[0].id;
const highlightListeners = new Set<(id: string) => void>();

export function highlightById(id: string | null | undefined): Highlight | undefined {
  return HIGHLIGHTS.find((h) => h.id === id);
}

/** The highlight in force. */
export function currentHighlightId(): string {
  return currentHighlight;
}

/** The id stored under "zavo.theme" when it names a colour, else "paper". */
export function storedHighlight(): string {
  return highlightById(readLocal(THEME_KEY))?.id ?? HIGHLIGHTS[0].id;
}

/** Applies a highlight colour (the first for an unknown id); announced changes notify and store. */
export function applyHighlight(id: string, announce = true): Highlight {
  const colour = highlightById(id) ?? HIGHLIGHTS[0];
  const root = document.documentElement;
  root.style.setProperty("--accent", colour.accent);
  root.style.setProperty("--accent-hover", colour.hover);
  root.style.setProperty("--accent-ink", colour.ink);
  root.style.setProperty("--live", colour.live);
  if (colour.fill) {
    root.style.setProperty("--accent-fill", colour.fill);
    root.setAttribute("data-rainbow", "");
  } else {
    root.style.removeProperty("--accent-fill");
    root.removeAttribute("data-rainbow");
  }
  const changed = colour.id !== currentHighlight;
  currentHighlight = colour.id;
  if (changed && announce) for (const listener of [...highlightListeners]) listener(colour.id);
  if (announce) writeLocal(THEME_KEY, colour.id);
  return colour;
}

/** Adds a listener for announced highlight changes; returns its removal. */
export function onHighlightChange(listener: (id: string) => void): () => void {
  highlightListeners.add(listener);
  return () => {
    highlightListeners.delete(listener);
  };
}
