// The upload dialog's form: the target (with a note when it has no key), the title, and for a
// clip server the description, game, visibility and tags.
import { Segmented } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import type { UploadFormState } from "./useUploadForm";
import type { UploadTarget } from "./useUploadTarget";

export function TargetField({ target, disabled }: { target: UploadTarget; disabled: boolean }) {
  return (
    <>
      <label className="form-field">
        <span>Target</span>
        <select data-autofocus value={target.targetId} disabled={disabled} onChange={(e) => target.pick(e.target.value)}>
          {target.targets.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label} ({t.kind === "hushReels" ? "Zavo server" : "S3 bucket"})
            </option>
          ))}
        </select>
      </label>
      {target.hasKey === false ? (
        <div className="inline-warning">
          <Icon name="key" size={14} />
          <span>{target.server ? "Not signed in to this server. Sign in under Settings → Zavo." : "No key stored for this target. Add it in Settings."}</span>
        </div>
      ) : null}
    </>
  );
}

export function ServerFields({ fields, disabled }: { fields: UploadFormState; disabled: boolean }) {
  const { form, set, games } = fields;
  return (
    <>
      <label className="form-field">
        <span>Description</span>
        <textarea rows={2} value={form.description} disabled={disabled} onChange={(e) => set("description", e.target.value)} />
      </label>
      <div className="form-row">
        <label className="form-field">
          <span>Game</span>
          <select value={form.gameSlug} disabled={disabled || games === null} onChange={(e) => set("gameSlug", e.target.value)}>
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
            disabled={disabled}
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
        <input type="text" placeholder="comma, separated" value={form.tags} disabled={disabled} onChange={(e) => set("tags", e.target.value)} />
      </label>
    </>
  );
}
