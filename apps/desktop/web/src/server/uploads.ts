// The registry of uploads in flight, their progress, the links made since the page loaded, the
// one-click upload that copies a clip's share link, and the program's own uploads of new clips
// followed in the same registry.
import { useEffect, useState } from "react";
import { api, normalizeError, onUploadProgress } from "../bridge/bridge";
import type { LibraryItem, Settings, UploadMeta, UploadOutcome, UploadProgress, UploadRecord } from "../bridge/types";
import { readPref } from "../lib/prefs";
import { copyText } from "../ui/clipboard";
import { lastUploadTo, serverTargetOf } from "./targets";

export type ToastFn = (kind: "success" | "error" | "info", message: string) => void;

export interface Progress {
  fraction: number;
  processing: boolean;
}

/**
 * Where an upload the program started by itself is (a new clip uploaded automatically): the
 * member `auto` of its progress payloads. "uploaded" carries the `upload` reply, "failed" the
 * error the command would reply, "processed" the end of the server's processing.
 */
export type AutoUploadStage =
  | { stage: "sending" }
  | ({ stage: "uploaded" } & UploadOutcome)
  | { stage: "failed"; code: string; message: string }
  | { stage: "processed"; url: string; outcome: "ready" | "failed" | "timeout" | null };

export interface AutoUploadProgress extends UploadProgress {
  auto?: AutoUploadStage;
}

const progress = new Map<string, Progress>();
const inFlight = new Map<string, Promise<UploadRecord | undefined>>();
const remembered = new Map<string, UploadRecord>();
const waiting = new Set<string>();
// The in-flight entries of the program's own uploads, settled by their last payload.
const autoSettles = new Map<string, (record: UploadRecord | undefined) => void>();
const listeners = new Set<() => void>();
let progressRegistered = false;

function tell(): void {
  for (const listener of [...listeners]) listener();
}

function registerProgress(): void {
  if (progressRegistered) return;
  progressRegistered = true;
  onUploadProgress((payload: AutoUploadProgress) => {
    const { id, uploadedBytes, totalBytes } = payload;
    if (payload.auto || !progress.has(id)) return;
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

function fractionOf({ uploadedBytes, totalBytes }: UploadProgress): number {
  return totalBytes > 0 ? Math.min(1, uploadedBytes / totalBytes) : 0;
}

function endAutoUpload(id: string, record: UploadRecord | undefined): void {
  const settle = autoSettles.get(id);
  if (!settle) return;
  autoSettles.delete(id);
  inFlight.delete(id);
  settle(record);
}

/**
 * Follows one progress payload of an upload the program started by itself, as `runUpload`
 * follows the page's own: its progress, its in-flight entry (so that a link click waits for it),
 * the link it made, the wait while the server processes it, and its toasts. Other payloads are
 * left alone.
 */
export function followAutoUpload(payload: AutoUploadProgress, toast: ToastFn): void {
  const stage = payload.auto;
  if (!stage) return;
  const { id, targetId } = payload;
  switch (stage.stage) {
    case "sending": {
      if (!inFlight.has(id)) {
        inFlight.set(id, new Promise((resolve) => autoSettles.set(id, resolve)));
      }
      const fraction = fractionOf(payload);
      progress.set(id, { fraction, processing: fraction >= 1 });
      break;
    }
    case "uploaded": {
      const record: UploadRecord = { target: targetId, url: stage.url, uploadedAt: new Date().toISOString() };
      if (stage.remoteId) record.remoteId = stage.remoteId;
      remembered.set(id, record);
      endAutoUpload(id, record);
      if (stage.processing && stage.remoteId) {
        waiting.add(id);
        progress.set(id, { fraction: 1, processing: true });
      } else if (!waiting.has(id) && !inFlight.has(id)) {
        progress.delete(id);
      }
      toast("success", `Uploaded to Zavo: ${stage.url}`);
      break;
    }
    case "failed":
      endAutoUpload(id, undefined);
      if (!waiting.has(id) && !inFlight.has(id)) progress.delete(id);
      toast("error", stage.message);
      break;
    case "processed":
      if (stage.outcome === "failed") {
        forgetServerLink(id, stage.url);
        toast("error", "Zavo could not process this clip, so its link was removed");
      }
      waiting.delete(id);
      if (!inFlight.has(id)) progress.delete(id);
      break;
  }
  tell();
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
