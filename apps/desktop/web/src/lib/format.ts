// Text formats of times, sizes, dates and view counts. Halves round up; byte sizes use
// 1024-based units.

/** Rounds to `digits` decimals, halves up, tolerant of binary representation error. */
export function roundHalfUp(value: number, digits = 0): number {
  const factor = 10 ** digits;
  return Math.floor(value * factor + 0.5 + 1e-9) / factor;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Whole seconds as h:mm:ss with at least one hour, else m:ss. */
export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(secs)}` : `${minutes}:${pad2(secs)}`;
}

/** Seconds to the nearest tenth as m:ss.t. */
export function formatTenths(seconds: number): string {
  const tenths = Math.floor(Math.max(0, Number.isFinite(seconds) ? seconds : 0) * 10 + 0.5 + 1e-9);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths % 600;
  return `${minutes}:${`${Math.floor(rest / 10)}.${rest % 10}`.padStart(4, "0")}`;
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"];

/** A byte count in B, KB, MB, GB or TB (1024-based); one decimal below 10. */
export function formatBytes(bytes: number): string {
  if (!(Math.abs(bytes) >= 1024)) return `${Number.isFinite(bytes) ? bytes : 0} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 ? roundHalfUp(value, 1).toFixed(1) : roundHalfUp(value).toFixed(0);
  return `${text} ${BYTE_UNITS[unit]}`;
}

const DATE_TIME = /^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}:?\d{2})?$/i;

// One formatter per set of options for the page's life: `toLocaleTimeString` with options makes a
// new one at every call, which costs a web view tens of kilobytes outside the script heap (and a
// library view formats two per card on every render).
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let found = formatters.get(key);
  if (!found) {
    found = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, found);
  }
  return found;
}

/** A date-time text as "Today 14:05", "Mar 5 14:05" or "Mar 5, 2024 14:05"; unparsable stays as is. */
export function formatWhen(text: string, now: Date = new Date()): string {
  const when = DATE_TIME.test(text.trim()) ? new Date(text.trim()) : new Date(NaN);
  if (Number.isNaN(when.getTime())) return text;
  const time = formatter({ hour: "2-digit", minute: "2-digit" }).format(when);
  const sameDay =
    when.getFullYear() === now.getFullYear() &&
    when.getMonth() === now.getMonth() &&
    when.getDate() === now.getDate();
  if (sameDay) return `Today ${time}`;
  const date = formatter(when.getFullYear() === now.getFullYear() ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", year: "numeric" }).format(when);
  return `${date} ${time}`;
}

const VIEW_SCALES: [number, string][] = [
  [1e9, "B"],
  [1e6, "M"],
  [1e3, "K"],
];

/** A view count: "1 view", "999 views", "1.2K views", "15K views", "9.9M views". */
export function formatViews(count: number): string {
  const n = Number.isFinite(count) ? Math.max(0, Math.floor(count)) : 0;
  if (n === 1) return "1 view";
  if (n < 1000) return `${n} views`;
  const [divisor, letter] = VIEW_SCALES.find(([d]) => n >= d) ?? VIEW_SCALES[2];
  const tenths = Math.floor((n * 10) / divisor);
  const text = tenths < 100 ? (tenths / 10).toFixed(1).replace(/\.0$/, "") : String(Math.floor(n / divisor));
  return `${text}${letter} views`;
}

/** "1920×1080", or an em dash when either side is zero. */
export function formatDimensions(width: number, height: number): string {
  return width && height ? `${width}×${height}` : "—";
}

/** "windows", "macos" or "linux" by the web view's user agent. */
export function platformWord(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "linux";
}

/** A new upload-target id: the prefix, a hyphen and two random 32-bit numbers in base 36. */
export function newTargetId(prefix: string): string {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return `${prefix}-${words[0].toString(36)}${words[1].toString(36)}`;
}
