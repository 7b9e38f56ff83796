// The registry of uploads in flight, their progress, the links made since the page loaded, and
// the one-click upload that copies a clip's share link.
import { useEffect, useState } from "react";
import { api, normalizeError, onUploadProgress } from "../bridge/bridge";
import type { LibraryItem, Settings, UploadMeta, UploadOutcome, UploadRecord } from "../bridge/types";
import { readPref } from "../lib/prefs";
import { copyText } from "../ui/clipboard";
import { lastUploadTo, serverTargetOf } from "./targets";

export type ToastFn = (kind: "success" | "error" | "info", message: string) => void;

export interface Progress {
  fraction: number;
  processing: boolean;
}

const progress = new Map<string, Progress>();
const inFlight = new Map<string, Promise<UploadRecord | undefined>>();
const remembered = new Map<string, UploadRecord>();
const waiting = new Set<string>();
const listeners = new Set<() => void>();
let progressRegistered = false;

function tell(): void {
  for (const listener of [...listeners]) listener();
}

function registerProgress(): void {
  if (progressRegistered) return;
  progressRegistered = true;
  onUploadProgress(({ id, uploadedBytes, totalBytes }) => {
    if (!progress.has(id)) return;
    const fraction = totalBytes > 0 ? Math.min(1, uploadedBytes / totalBytes) : 0;
    progress.set(id, { fraction, processing: fraction >= 1 });
    tell();
  }).catch(() => {
    progressRegistered = false;
  });
}

export function uploadProgressOf(id: string): Progress | undefined {
  return progress.get(id);
}

export function isUploading(id: string): boolean {
  return inFlight.has(id);
}

/** Re-renders on every registry change; gives the item's progress. */
export function useUploadProgress(id: string): Progress | undefined {
  const [, setTick] = useState(0);
  useEffect(() => {
    const listener = () => setTick((n) => n + 1);
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }, []);
  return progress.get(id);
}

export function serverLinkOf(item: LibraryItem, settings: Settings | null | undefined): UploadRecord | undefined {
  const target = serverTargetOf(settings);
  if (!target) return undefined;
  const stored = lastUploadTo(item, target.id);
  if (stored) return stored;
  const made = remembered.get(item.id);
  return made && made.target === target.id ? made : undefined;
}

export function forgetServerLink(id: string, url: string): void {
  if (remembered.get(id)?.url === url) {
    remembered.delete(id);
    tell();
  }
}

async function waitReady(id: string, targetId: string, remoteId: string, url: string, toast: ToastFn): Promise<void> {
  waiting.add(id);
  progress.set(id, { fraction: 1, processing: true });
  tell();
  try {
    if ((await api.zavoWaitReady(id, targetId, remoteId, url)) === "failed") {
      forgetServerLink(id, url);
      toast("error", "Zavo could not process this clip, so its link was removed");
    }
  } catch {
    // the link stays; the server may still finish
  } finally {
    waiting.delete(id);
    if (!inFlight.has(id)) progress.delete(id);
    tell();
  }
}

export async function runUpload(
  id: string,
  targetId: string,
  start: () => Promise<UploadOutcome>,
  toast: ToastFn,
): Promise<UploadOutcome> {
  registerProgress();
  progress.set(id, { fraction: 0, processing: false });
  let settle: (record: UploadRecord | undefined) => void = () => {};
  inFlight.set(id, new Promise((resolve) => (settle = resolve)));
  tell();
  try {
    const outcome = await start();
    const record: UploadRecord = { target: targetId, url: outcome.url, uploadedAt: new Date().toISOString() };
    if (outcome.remoteId) record.remoteId = outcome.remoteId;
    remembered.set(id, record);
    settle(record);
    if (outcome.processing && outcome.remoteId) void waitReady(id, targetId, outcome.remoteId, outcome.url, toast);
    return outcome;
  } catch (failure) {
    settle(undefined);
    throw failure;
  } finally {
    inFlight.delete(id);
    if (!waiting.has(id)) progress.delete(id);
    tell();
  }
}

const LINK_COPIED = "Zavo link copied — paste it in Discord to play it there";

async function deliver(record: UploadRecord | undefined, fresh: boolean, copy: boolean, toast: ToastFn) {
  if (!record) return undefined;
  if (copy) {
    try {
      await copyText(record.url);
      toast("success", fresh ? `Uploaded. ${LINK_COPIED}` : LINK_COPIED);
    } catch {
      toast("info", `Uploaded to Zavo: ${record.url}`);
    }
  } else if (fresh) {
    toast("success", `Uploaded to Zavo: ${record.url}`);
  }
  return record;
}

/** Uploads a clip to the clip server when it has no link yet, and copies the link when asked. */
export async function uploadAndCopyLink(
  item: LibraryItem,
  settings: Settings | null | undefined,
  toast: ToastFn,
  copy: boolean,
): Promise<UploadRecord | undefined> {
  const target = serverTargetOf(settings);
  if (!target) {
    toast("info", "Add a Zavo server in Settings → Zavo to get links");
    return undefined;
  }
  const existing = serverLinkOf(item, settings);
  if (existing) return deliver(existing, false, copy, toast);
  const pending = inFlight.get(item.id);
  if (pending) {
    toast("info", copy ? "Still uploading — the link is copied when it is done" : "Already uploading to Zavo");
    return copy ? deliver(await pending, true, true, toast) : pending;
  }
  const hasKey = await api.targetHasSecret(target.id).catch(() => false);
  if (!hasKey) {
    toast("info", "Sign in to Zavo in Settings → Zavo to upload");
    return undefined;
  }
  const meta: UploadMeta = {
    title: item.title,
    description: null,
    gameSlug: null,
    tags: [],
    visibility: readPref("zavoVisibility") === "public" ? "public" : "unlisted",
  };
  try {
    await runUpload(item.id, target.id, () => api.upload(item.id, target.id, meta), toast);
  } catch (failure) {
    toast("error", normalizeError(failure).message);
    return undefined;
  }
  return deliver(remembered.get(item.id), true, copy, toast);
}
