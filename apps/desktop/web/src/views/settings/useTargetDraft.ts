// The S3 target editor's draft: the fields, the secret access key typed, and its save, which
// stores the target in the settings and then hands a typed secret to the keychain. A failure of
// either is kept as the editor's error line.
import { useState, type FormEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api, normalizeError } from "../../bridge/bridge";
import type { S3Target } from "../../bridge/types";

/** Why the target cannot be saved yet, or null. */
export function targetProblem(target: S3Target, secret: string, hasSecret: boolean): string | null {
  if (target.label.trim() === "") return "Give the target a name.";
  if ([target.endpoint, target.bucket, target.accessKey, target.publicBaseUrl].some((f) => f.trim() === ""))
    return "Endpoint, bucket, access key and public URL are required.";
  if (secret.trim() === "" && !hasSecret) return "Enter the secret access key.";
  return null;
}

export interface TargetDraft {
  draft: S3Target;
  change: (patch: Partial<S3Target>) => void;
  secret: string;
  setSecret: (secret: string) => void;
  saving: boolean;
  error: string | null;
  /** Why the draft cannot be saved yet, or null. */
  problem: string | null;
  save: (event?: FormEvent) => Promise<void>;
}

export function useTargetDraft(
  initial: S3Target,
  isNew: boolean,
  hasSecret: boolean,
  onSaved: (id: string, gaveSecret: boolean) => void,
): TargetDraft {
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

  const change = (patch: Partial<S3Target>) => setDraft((d) => ({ ...d, ...patch }));
  return { draft, change, secret, setSecret, saving, error, problem, save };
}
