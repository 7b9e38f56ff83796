// The list of named sizes a clip can be copied at: a page preference, stored whole on every edit.
import { usePref } from "../../app/usePref";
import { COPY_SIZE_MB_MAX, COPY_SIZE_MB_MIN, COPY_SIZE_NAME_MAX, DEFAULT_COPY_SIZES, MAX_COPY_SIZES, parseCopySizes, type CopySize } from "../../clips/copySizes";
import { PREF } from "../../lib/prefs";
import { NumberInput } from "../../ui/NumberInput";
import { Icon } from "../../ui/Icon";

const DEFAULT_TEXT = JSON.stringify(DEFAULT_COPY_SIZES);

export function CopySizesSection() {
  const [stored, setStored] = usePref(PREF.copySizes, "");
  const sizes = parseCopySizes(stored === "" ? null : stored);
  const store = (next: CopySize[]) => setStored(JSON.stringify(next));
  const edit = (index: number, patch: Partial<CopySize>) => store(sizes.map((s, i) => (i === index ? { ...s, ...patch } : s)));

  return (
    <section className="panel settings-section" aria-labelledby="s-copy-sizes">
      <h2 id="s-copy-sizes">Copy sizes</h2>
      <p className="copy-sizes-hint muted">
        The choices under “Copy sized for” and in Export. Copying at a size shrinks the clip until it fits; a clip that already fits is copied as it is.
      </p>
      {sizes.length === 0 ? (
        <p className="muted">No sizes: the Copy menus only offer the original file.</p>
      ) : (
        <ul className="copy-sizes">
          {sizes.map((size, i) => (
            <li key={i} className="copy-size">
              <input
                type="text"
                aria-label="Name"
                placeholder="Name"
                maxLength={COPY_SIZE_NAME_MAX}
                value={size.name}
                onChange={(e) => edit(i, { name: e.target.value })}
              />
              <NumberInput
                id={`copy-size-${i}`}
                label={`Size of ${size.name || "this size"}`}
                value={size.mb}
                min={COPY_SIZE_MB_MIN}
                max={COPY_SIZE_MB_MAX}
                unit="MB"
                sync={sizes.length}
                onChange={(mb) => edit(i, { mb })}
              />
              <button
                type="button"
                className="btn btn-ghost btn-small"
                title={`Remove ${size.name || "this size"}`}
                aria-label={`Remove ${size.name || "this size"}`}
                onClick={() => store(sizes.filter((_, j) => j !== i))}
              >
                <Icon name="trash" size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="copy-sizes-foot">
        <button type="button" className="btn btn-secondary btn-small" disabled={sizes.length >= MAX_COPY_SIZES} onClick={() => store([...sizes, { name: "", mb: 25 }])}>
          <Icon name="plus" size={14} /> Add a size
        </button>
        {JSON.stringify(sizes) !== DEFAULT_TEXT ? (
          <button type="button" className="btn btn-secondary btn-small" onClick={() => store(DEFAULT_COPY_SIZES.map((s) => ({ ...s })))}>
            Restore the defaults
          </button>
        ) : null}
      </div>
    </section>
  );
}
