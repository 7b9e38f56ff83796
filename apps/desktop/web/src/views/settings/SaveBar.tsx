// The bar that offers Discard and Save while the drafts differ from what is stored; hidden, and
// out of the tab order, while they do not.
import { Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";

export interface SaveBarProps {
  dirty: boolean;
  saving: boolean;
  onDiscard: () => void;
  onSave: () => void;
}

export function SaveBar({ dirty, saving, onDiscard, onSave }: SaveBarProps) {
  return (
    <div className={dirty ? "save-bar is-visible" : "save-bar"} aria-hidden={!dirty}>
      <span>You have unsaved changes.</span>
      <button type="button" className="btn btn-ghost" disabled={!dirty || saving} tabIndex={dirty ? undefined : -1} onClick={onDiscard}>
        Discard
      </button>
      <button type="button" className="btn btn-primary" disabled={!dirty || saving} tabIndex={dirty ? undefined : -1} onClick={onSave}>
        {saving ? <Spinner label="Saving" /> : <Icon name="check" size={14} />} Save changes
      </button>
    </div>
  );
}
