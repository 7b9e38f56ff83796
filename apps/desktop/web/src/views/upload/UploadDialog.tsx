// "Upload": one library item to a chosen upload target, with a title for any target and a
// description, game, visibility and tags for a clip server. The upload runs through the page's
// upload registry, so closing the dialog never stops it and the item's card keeps its progress.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api, normalizeError, onUploadProgress } from "../../bridge/bridge";
import type { Game, LibraryItem, TargetConfig, UploadMeta, UploadProgress } from "../../bridge/types";
import { formatBytes, roundHalfUp } from "../../lib/format";
import { readPref } from "../../lib/prefs";
import { forgetServerLink, isUploading, runUpload } from "../../server/uploads";
import { copyText } from "../../ui/clipboard";
import { CopyButton, ProgressBar, Segmented, Spinner } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { useEventListener } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import "./upload.css";

export interface UploadDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export interface UploadForm {
  title: string;
  description: string;
  gameSlug: string;
  tags: string;
  visibility: "public" | "unlisted";
}

type Phase = { kind: "form" } | { kind: "uploading" } | { kind: "done"; url: string } | { kind: "error"; message: string };

const isServer = (target: TargetConfig | undefined) => target?.kind === "hushReels";

/** The target a dialog opens on: the first clip-server target, else the first target, else none. */
export function defaultUploadTarget(targets: TargetConfig[]): string {
  return (targets.find((t) => t.kind === "hushReels") ?? targets[0])?.id ?? "";
}

/** The details sent with an upload, from what the form holds. */
export function uploadMeta(form: UploadForm, item: LibraryItem, server: boolean): UploadMeta {
  const title = form.title.trim();
  const description = form.description.trim();
  return {
    title: title || item.title,
    description: description || null,
    gameSlug: server && form.gameSlug ? form.gameSlug : null,
    tags: form.tags
      .split(",")
      .map((t) => t.trim())
      .filter((t) => t.length > 0),
    visibility: form.visibility,
  };
}

/** The line under the progress bar. */
export function progressText(event: UploadProgress | null, server: boolean): string {
  if (!event) return "Starting…";
  const percent = event.totalBytes > 0 ? (event.uploadedBytes / event.totalBytes) * 100 : 0;
  if (percent >= 100) return server ? "Processing on the server…" : "Finishing…";
  return `${formatBytes(event.uploadedBytes)} of ${formatBytes(event.totalBytes)} · ${Math.floor(percent)}%`;
}

export function UploadDialog({ item, onClose }: UploadDialogProps) {
  const { settings, toast } = useApp();
  const targets = settings?.targets ?? [];
  // The user's pick while it is one of the targets, else the starting one (also once settings that
  // arrive after the dialog opened give it its targets): derived, so a late default never undoes a pick.
  const [picked, setPicked] = useState<string | null>(null);
  const targetId = picked !== null && targets.some((t) => t.id === picked) ? picked : defaultUploadTarget(targets);
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  const [games, setGames] = useState<Game[] | null>(null);
  const [form, setForm] = useState<UploadForm>(() => ({
    title: item.title,
    description: "",
    gameSlug: "",
    tags: "",
    visibility: readPref("zavoVisibility") === "public" ? "public" : "unlisted",
  }));
  const [phase, setPhase] = useState<Phase>({ kind: "form" });
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const target = targets.find((t) => t.id === targetId);
  const server = isServer(target);
  const baseUrl = target?.kind === "hushReels" ? target.baseUrl : null;
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  useEffect(() => {
    let current = true;
    setHasKey(null);
    if (!targetId) return;
    api.targetHasSecret(targetId).then(
      (answer) => current && setHasKey(answer === true),
      () => current && setHasKey(false),
    );
    return () => {
      current = false;
    };
  }, [targetId]);

  useEffect(() => {
    let current = true;
    setGames(null);
    setForm((f) => ({ ...f, gameSlug: "" }));
    if (baseUrl === null) return;
    api.hushreelsGames(baseUrl).then(
      (list) => current && setGames(Array.isArray(list) ? list : []),
      () => current && setGames([]),
    );
    return () => {
      current = false;
    };
  }, [targetId, baseUrl]);

  const latestTarget = useRef(targetId);
  latestTarget.current = targetId;
  useEventListener(onUploadProgress, (event: UploadProgress) => {
    if (event.id === item.id && event.targetId === latestTarget.current) setProgress(event);
  });

  const uploading = phase.kind === "uploading";
  const set = <K extends keyof UploadForm>(field: K, value: UploadForm[K]) => setForm((f) => ({ ...f, [field]: value }));

  const upload = async () => {
    if (!target) return;
    if (isUploading(item.id)) {
      toast("info", "This clip is already uploading");
      return;
    }
    setPhase({ kind: "uploading" });
    setProgress(null);
    const chosen = target;
    const meta = uploadMeta(form, item, isServer(chosen));
    try {
      const outcome = await runUpload(item.id, chosen.id, () => api.upload(item.id, chosen.id, meta), toast);
      if (alive.current) setPhase({ kind: "done", url: outcome.url });
      if (!isServer(chosen)) forgetServerLink(item.id, outcome.url);
      try {
        await copyText(outcome.url);
        toast("success", isServer(chosen) ? "Zavo link copied — paste it in Discord to play it there" : "Link copied");
      } catch {
        // the link shows in the dialog with its own copy button
      }
    } catch (failure) {
      if (alive.current) setPhase({ kind: "error", message: normalizeError(failure).message });
    }
  };

  const percent = progress && progress.totalBytes > 0 ? (progress.uploadedBytes / progress.totalBytes) * 100 : 0;

  const footer =
    phase.kind === "done" ? (
      <button type="button" className="btn btn-primary" onClick={onClose}>
        Done
      </button>
    ) : (
      <>
        <button
          type="button"
          className="btn btn-ghost"
          title={uploading ? "The upload carries on; its progress shows on the clip" : undefined}
          onClick={onClose}
        >
          {uploading ? "Close" : "Cancel"}
        </button>
        <button type="button" className="btn btn-primary" disabled={uploading || !target || hasKey !== true} onClick={() => void upload()}>
          {uploading ? <Spinner label="Uploading" /> : <Icon name="upload" size={14} />}
          {phase.kind === "error" ? "Retry" : "Upload"}
        </button>
      </>
    );

  return (
    <Dialog title="Upload" width={520} onClose={onClose} footer={footer}>
      {phase.kind === "done" ? (
        <div className="upload-done">
          <span className="upload-done-icon">
            <Icon name="check" size={22} />
          </span>
          <p>Uploaded to {target?.label ?? "the target"}.</p>
          <div className="command">
            <code>{phase.url}</code>
            <CopyButton text={phase.url} label="Copy link" />
          </div>
        </div>
      ) : (
        <div className="form-stack">
          <label className="form-field">
            <span>Target</span>
            <select data-autofocus value={targetId} disabled={uploading} onChange={(e) => setPicked(e.target.value)}>
              {targets.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.label} ({t.kind === "hushReels" ? "Zavo server" : "S3 bucket"})
                </option>
              ))}
            </select>
          </label>
          {hasKey === false ? (
            <div className="inline-warning">
              <Icon name="key" size={14} />
              <span>{server ? "Not signed in to this server. Sign in under Settings → Zavo." : "No key stored for this target. Add it in Settings."}</span>
            </div>
          ) : null}
          <label className="form-field">
            <span>Title</span>
            <input type="text" maxLength={200} value={form.title} disabled={uploading} onChange={(e) => set("title", e.target.value)} />
          </label>
          {server ? (
            <>
              <label className="form-field">
                <span>Description</span>
                <textarea rows={2} value={form.description} disabled={uploading} onChange={(e) => set("description", e.target.value)} />
              </label>
              <div className="form-row">
                <label className="form-field">
                  <span>Game</span>
                  <select value={form.gameSlug} disabled={uploading || games === null} onChange={(e) => set("gameSlug", e.target.value)}>
                    <option value="">{games === null ? "Loading…" : "None"}</option>
                    {(games ?? []).map((g) => (
                      <option key={g.slug} value={g.slug}>
                        {g.title}
                      </option>
                    ))}
                  </select>
                </label>
                <div className="form-field">
                  <span>Visibility</span>
                  <Segmented
                    label="Visibility"
                    value={form.visibility}
                    disabled={uploading}
                    onChange={(v) => set("visibility", v)}
                    options={[
                      { value: "unlisted", label: "Unlisted" },
                      { value: "public", label: "Public" },
                    ]}
                  />
                </div>
              </div>
              <label className="form-field">
                <span>Tags</span>
                <input type="text" placeholder="comma, separated" value={form.tags} disabled={uploading} onChange={(e) => set("tags", e.target.value)} />
              </label>
            </>
          ) : null}
          <p className="muted upload-facts">
            {formatBytes(item.sizeBytes)} · {roundHalfUp(item.durationSeconds ?? 0)} s
            {target && !server ? " · the link is the bucket's public URL; the bucket must allow public reads" : null}
          </p>
          {uploading || progress ? (
            <div className="upload-progress">
              <ProgressBar value={percent} label="Upload progress" />
              <span className="upload-progress-text">{progressText(progress, server)}</span>
            </div>
          ) : null}
          {phase.kind === "error" ? (
            <div className="inline-error" role="alert">
              <Icon name="warning" size={14} /> {phase.message}
            </div>
          ) : null}
        </div>
      )}
    </Dialog>
  );
}
