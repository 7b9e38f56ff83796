// The editor of one S3 target: the settings fields and the secret access key, which is sent to
// the keychain after the settings are stored and is never read back.
import { useState, type FormEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api, normalizeError } from "../../bridge/bridge";
import type { S3Target } from "../../bridge/types";
import { Spinner, ToggleSwitch } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";

export interface TargetEditorProps {
  initial: S3Target;
  isNew: boolean;
  hasSecret: boolean;
  onClose: () => void;
  onSaved: (id: string, gaveSecret: boolean) => void;
}

/** Why the target cannot be saved yet, or null. */
export function targetProblem(target: S3Target, secret: string, hasSecret: boolean): string | null {
  if (target.label.trim() === "") return "Give the target a name.";
  if ([target.endpoint, target.bucket, target.accessKey, target.publicBaseUrl].some((f) => f.trim() === ""))
    return "Endpoint, bucket, access key and public URL are required.";
  if (secret.trim() === "" && !hasSecret) return "Enter the secret access key.";
  return null;
}

type TextField = "label" | "endpoint" | "bucket" | "region" | "publicBaseUrl" | "prefix" | "accessKey";

export function TargetEditor({ initial, isNew, hasSecret, onClose, onSaved }: TargetEditorProps) {
  const { settings, saveSettings } = useApp();
  const [draft, setDraft] = useState<S3Target>({ ...initial });
  const [secret, setSecret] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const problem = targetProblem(draft, secret, hasSecret);

  const save = async (event?: FormEvent) => {
    event?.preventDefault();
    if (problem || saving || !settings) return;
    setSaving(true);
    setError(null);
    try {
      const targets = isNew ? [...settings.targets, draft] : settings.targets.map((t) => (t.id === draft.id ? draft : t));
      await saveSettings({ ...settings, targets });
      const gave = secret.trim() !== "";
      if (gave) await api.targetSetSecret(draft.id, secret);
      onSaved(draft.id, gave);
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      setSaving(false);
    }
  };

  const text = (field: TextField, label: string, options: { placeholder?: string; autofocus?: boolean } = {}) => (
    <label className="form-field">
      <span>{label}</span>
      <input
        type="text"
        spellCheck={false}
        data-autofocus={options.autofocus ? true : undefined}
        placeholder={options.placeholder}
        disabled={saving}
        value={draft[field]}
        onChange={(e) => setDraft((d) => ({ ...d, [field]: e.target.value }))}
      />
    </label>
  );

  return (
    <Dialog
      title={`${isNew ? "Add" : "Edit"} S3 bucket`}
      width={540}
      locked={saving}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-ghost" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <span title={problem ?? undefined}>
            <button type="submit" form="target-editor-form" className="btn btn-primary" title={problem ?? undefined} disabled={saving || !!problem}>
              {saving ? <Spinner label="Saving" /> : <Icon name="check" size={14} />} Save target
            </button>
          </span>
        </>
      }
    >
      <form id="target-editor-form" className="form-stack" onSubmit={(e) => void save(e)}>
        {text("label", "Name", { autofocus: true })}
        {text("endpoint", "Endpoint", { placeholder: "https://<account-id>.r2.cloudflarestorage.com" })}
        <div className="form-row">
          {text("bucket", "Bucket")}
          {text("region", "Region", { placeholder: "auto / us-east-1" })}
        </div>
        {text("publicBaseUrl", "Public base URL", { placeholder: "https://cdn.example.com" })}
        <div className="form-row">
          {text("prefix", "Key prefix", { placeholder: "clips" })}
          <div className="form-field">
            <span>Path-style URLs</span>
            <span className="path-style">
              <ToggleSwitch label="Path-style URLs" on={draft.pathStyle} disabled={saving} onChange={(on) => setDraft((d) => ({ ...d, pathStyle: on }))} />
              <span className="muted">Needed for MinIO</span>
            </span>
          </div>
        </div>
        {text("accessKey", "Access key ID")}
        <label className="form-field">
          <span>Secret access key</span>
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            disabled={saving}
            placeholder={hasSecret ? "Stored in the keychain — leave empty to keep" : "Secret access key"}
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
          />
        </label>
        <p className="muted target-note">
          <Icon name="key" size={12} /> Keys are stored in the system keychain, never in the settings file.
        </p>
        {error ? (
          <div className="inline-error" role="alert">
            <Icon name="warning" size={14} /> {error}
          </div>
        ) : null}
      </form>
    </Dialog>
  );
}
