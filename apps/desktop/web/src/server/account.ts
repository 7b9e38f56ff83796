// The cache of the clip-server account status, one per page, with its shared 60-second refresh,
// the view counts of uploaded clips and the highlight colour kept in step with the account.
import { useEffect, useState } from "react";
import { api } from "../bridge/bridge";
import type { ServerStatus } from "../bridge/types";
import { HIGHLIGHTS, currentHighlightId, onHighlightChange } from "../lib/prefs";

export interface AccountCache {
  targetId: string | null;
  status: ServerStatus | null;
  checking: boolean;
  checkedAt: number;
  views: Record<string, number> | null;
}

export const REFRESH_MS = 60_000;
const THEME_DELAY_MS = 1500;

const OFFLINE: ServerStatus = { online: false, hasKey: false, keyRejected: false, username: null, clipCount: null };

let cache: AccountCache = { targetId: null, status: null, checking: false, checkedAt: 0, views: null };
const listeners = new Set<(c: AccountCache) => void>();
let users = 0;
let timer: ReturnType<typeof setInterval> | null = null;
const themeSynced = new Set<string>();
let themeTimer: ReturnType<typeof setTimeout> | null = null;

function change(next: Partial<AccountCache>): void {
  cache = { ...cache, ...next };
  for (const listener of [...listeners]) listener(cache);
}

export function accountCache(): AccountCache {
  return cache;
}

/** Online, with a key that is not rejected, and no device problem. */
export function accountReady(status: ServerStatus | null | undefined): boolean {
  return !!status && status.online && status.hasKey && !status.keyRejected && !status.deviceProblem;
}

async function loadViews(targetId: string, status: ServerStatus): Promise<void> {
  if (accountReady(status)) {
    try {
      const views = await api.zavoClipViews(targetId);
      if (cache.targetId === targetId) change({ views });
    } catch {
      // view counts are only a nicety
    }
  } else if (!status.hasKey || status.keyRejected) {
    if (cache.targetId === targetId) change({ views: null });
  }
}

async function sendTheme(targetId: string, theme: string): Promise<void> {
  try {
    const stored = await api.zavoSetTheme(targetId, theme);
    if (cache.targetId === targetId && cache.status) change({ status: { ...cache.status, theme: stored } });
  } catch {
    // the server keeps its theme
  }
}

async function syncTheme(targetId: string, status: ServerStatus): Promise<void> {
  if (!accountReady(status) || !status.theme || themeSynced.has(targetId)) return;
  themeSynced.add(targetId);
  const here = currentHighlightId();
  if (status.theme === HIGHLIGHTS[0].id && here !== status.theme) await sendTheme(targetId, here);
}

/** Refreshes the account of a target (by default the cached one); resolves with its status. */
export async function refreshServerAccount(targetId: string | null = cache.targetId): Promise<ServerStatus | undefined> {
  if (targetId !== cache.targetId) change({ targetId, status: null, views: null, checkedAt: 0 });
  if (!targetId) return undefined;
  change({ checking: true });
  let status: ServerStatus;
  try {
    status = await api.zavoStatus(targetId);
  } catch {
    status = OFFLINE;
  }
  if (cache.targetId === targetId) change({ status, checking: false, checkedAt: Date.now() });
  await loadViews(targetId, status);
  await syncTheme(targetId, status);
  return status;
}

onHighlightChange((id) => {
  if (themeTimer) clearTimeout(themeTimer);
  themeTimer = setTimeout(() => {
    themeTimer = null;
    const { targetId, status } = cache;
    if (targetId && accountReady(status) && status?.theme && status.theme !== id) void sendTheme(targetId, id);
  }, THEME_DELAY_MS);
});

/** The account of a target, kept fresh while any component uses it. */
export function useServerAccount(targetId: string | null | undefined): AccountCache {
  const id = targetId ?? null;
  const [seen, setSeen] = useState(cache);
  useEffect(() => {
    listeners.add(setSeen);
    setSeen(cache);
    users += 1;
    if (users === 1) timer = setInterval(() => void refreshServerAccount(), REFRESH_MS);
    // a refresh of this target already under way serves this user too
    const stale = id !== cache.targetId || (!cache.checking && Date.now() - cache.checkedAt > REFRESH_MS);
    if (id && stale) void refreshServerAccount(id);
    return () => {
      listeners.delete(setSeen);
      users -= 1;
      if (users === 0 && timer) {
        clearInterval(timer);
        timer = null;
      }
    };
  }, [id]);
  if (seen.targetId !== id) return { targetId: id, status: null, checking: true, checkedAt: 0, views: null };
  return seen;
}

export function serverStatusText(c: AccountCache): string {
  if (!c.targetId) return "No server";
  const s = c.status;
  if (!s) return "Connecting…";
  if (!s.online) return "Offline";
  if (!s.hasKey) return "Not signed in";
  if (s.keyRejected) return "Sign in again";
  if (s.username) return `Connected as ${s.username}`;
  return "Connected";
}

export type Tone = "idle" | "ok" | "warn" | "bad";

export function serverStatusTone(c: AccountCache): Tone {
  const s = c.status;
  if (!c.targetId || !s) return "idle";
  if (!s.online) return "bad";
  return !s.hasKey || s.keyRejected ? "warn" : "ok";
}

export function viewsOf(c: AccountCache, remoteId: string | null | undefined): number | undefined {
  return remoteId && c.views ? c.views[remoteId] : undefined;
}

/** Forgets everything (tests start each case from a fresh page). */
export function resetServerAccount(): void {
  cache = { targetId: null, status: null, checking: false, checkedAt: 0, views: null };
  themeSynced.clear();
  if (themeTimer) clearTimeout(themeTimer);
  themeTimer = null;
}
