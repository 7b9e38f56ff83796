// "Other upload targets": the S3-compatible buckets among the upload targets, whether each has
// its secret key stored, and adding, editing and removing them. The targets are stored in the
// settings at once; the secret key goes only to the system keychain.
import { useEffect, useMemo, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { S3Target } from "../../bridge/types";
import { newTargetId } from "../../lib/format";
import { Icon } from "../../ui/Icon";
import { ConfirmDialog } from "./ServerSection";
import { TargetEditor } from "./TargetEditor";
import "../upload/upload.css";
import "./server.css";

/** A new S3 target as the editor starts it. */
export function newS3Target(): S3Target {
  return {
    kind: "s3",
    id: newTargetId("s3"),
    label: "S3 bucket",
    endpoint: "",
    region: "auto",
    bucket: "",
    accessKey: "",
    publicBaseUrl: "",
    prefix: "clips",
    pathStyle: false,
  };
}

export function TargetsSection() {
  const { settings, saveSettings, attempt, toast } = useApp();
  const targets = useMemo(() => (settings?.targets ?? []).filter((t): t is S3Target => t.kind === "s3"), [settings]);
  const [keys, setKeys] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState<{ target: S3Target; isNew: boolean } | null>(null);
  const [removing, setRemoving] = useState<S3Target | null>(null);
  const ids = targets.map((t) => t.id).join("\n");

  useEffect(() => {
    let current = true;
    for (const id of ids ? ids.split("\n") : []) {
      api.targetHasSecret(id).then(
        (answer) => current && setKeys((k) => ({ ...k, [id]: answer === true })),
        () => {},
      );
    }
    return () => {
      current = false;
    };
  }, [ids]);

  const remove = async (target: S3Target) => {
    setRemoving(null);
    if (!settings) return;
    const stored = await attempt(() => saveSettings({ ...settings, targets: settings.targets.filter((t) => t.id !== target.id) }));
    if (!stored) return;
    await attempt(() => api.targetClearSecret(target.id));
    setKeys(({ [target.id]: _gone, ...rest }) => rest);
    toast("success", `Removed ${target.label}`);
  };

  return (
    <section className="panel settings-section" aria-labelledby="s-targets">
      <div className="section-head">
        <h2 id="s-targets">Other upload targets</h2>
        <div className="section-actions">
          <button type="button" className="btn btn-secondary btn-small" onClick={() => setEditing({ target: newS3Target(), isNew: true })}>
            <Icon name="plus" size={14} /> S3 bucket
          </button>
        </div>
      </div>
      {targets.length === 0 ? (
        <p className="muted targets-empty">Any S3-compatible bucket: AWS, Cloudflare R2, Backblaze B2, MinIO.</p>
      ) : (
        <ul className="target-list">
          {targets.map((target) => {
            const known = keys[target.id];
            return (
              <li key={target.id} className="target-row">
                <span className="target-icon">
                  <Icon name="bucket" size={18} />
                </span>
                <span className="target-text">
                  <span>{target.label}</span>
                  <span className="muted">
                    {target.bucket} · {target.endpoint}
                  </span>
                </span>
                <span className={known ? "status-pill is-ok" : "status-pill is-bad"}>
                  <span className="status-pill-dot" />
                  {known === undefined ? "…" : known ? "Key stored" : "No key"}
                </span>
                <button type="button" className="btn btn-ghost btn-small" aria-label={`Edit ${target.label}`} onClick={() => setEditing({ target, isNew: false })}>
                  <Icon name="edit" size={14} />
                </button>
                <button type="button" className="btn btn-ghost btn-small is-danger-text" aria-label={`Remove ${target.label}`} onClick={() => setRemoving(target)}>
                  <Icon name="trash" size={14} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {editing ? (
        <TargetEditor
          initial={editing.target}
          isNew={editing.isNew}
          hasSecret={keys[editing.target.id] === true}
          onClose={() => setEditing(null)}
          onSaved={(id, gaveSecret) => {
            if (gaveSecret) setKeys((k) => ({ ...k, [id]: true }));
            setEditing(null);
          }}
        />
      ) : null}
      {removing ? (
        <ConfirmDialog title="Remove upload target?" confirm="Remove" danger onClose={() => setRemoving(null)} onConfirm={() => void remove(removing)}>
          <strong>{removing.label}</strong> and its stored key will be removed from this computer. Files already uploaded stay where they are.
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
