// The editor of one S3 target: the settings fields and the secret access key, which is sent to
// the keychain after the settings are stored and is never read back.
import type { S3Target } from "../../bridge/types";
import { Spinner, ToggleSwitch } from "../../ui/controls";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { useTargetDraft, type TargetDraft } from "./useTargetDraft";

export interface TargetEditorProps {
  initial: S3Target;
  isNew: boolean;
  hasSecret: boolean;
  onClose: () => void;
  onSaved: (id: string, gaveSecret: boolean) => void;
}

export { targetProblem } from "./useTargetDraft";

type TextField = "label" | "endpoint" | "bucket" | "region" | "publicBaseUrl" | "prefix" | "accessKey";

export function TargetEditor({ initial, isNew, hasSecret, onClose, onSaved }: TargetEditorProps) {
  const target = useTargetDraft(initial, isNew, hasSecret, onSaved);
  const { draft, change, saving, problem } = target;
  const text = (field: TextField, label: string, options: { placeholder?: string; autofocus?: boolean } = {}) => (
    <TargetTextField draft={draft} field={field} label={label} disabled={saving} onChange={change} {...options} />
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
      <form id="target-editor-form" className="form-stack" onSubmit={(e) => void target.save(e)}>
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
              <ToggleSwitch label="Path-style URLs" on={draft.pathStyle} disabled={saving} onChange={(on) => change({ pathStyle: on })} />
              <span className="muted">Needed for MinIO</span>
            </span>
          </div>
        </div>
        {text("accessKey", "Access key ID")}
        <SecretKeyFields target={target} hasSecret={hasSecret} />
      </form>
    </Dialog>
  );
}

interface TargetTextFieldProps {
  draft: S3Target;
  field: TextField;
  label: string;
  placeholder?: string;
  autofocus?: boolean;
  disabled: boolean;
  onChange: (patch: Partial<S3Target>) => void;
}

function TargetTextField({ draft, field, label, placeholder, autofocus, disabled, onChange }: TargetTextFieldProps) {
  return (
    <label className="form-field">
      <span>{label}</span>
      <input
        type="text"
        spellCheck={false}
        data-autofocus={autofocus ? true : undefined}
        placeholder={placeholder}
        disabled={disabled}
        value={draft[field]}
        onChange={(e) => onChange({ [field]: e.target.value })}
      />
    </label>
  );
}

/** The secret access key, the note on where keys are kept, and the save's error line. */
function SecretKeyFields({ target, hasSecret }: { target: TargetDraft; hasSecret: boolean }) {
  return (
    <>
      <label className="form-field">
        <span>Secret access key</span>
        <input
          type="password"
          autoComplete="off"
          spellCheck={false}
          disabled={target.saving}
          placeholder={hasSecret ? "Stored in the keychain — leave empty to keep" : "Secret access key"}
          value={target.secret}
          onChange={(e) => target.setSecret(e.target.value)}
        />
      </label>
      <p className="muted target-note">
        <Icon name="key" size={12} /> Keys are stored in the system keychain, never in the settings file.
      </p>
      {target.error ? (
        <div className="inline-error" role="alert">
          <Icon name="warning" size={14} /> {target.error}
        </div>
      ) : null}
    </>
  );
}
