// The engine's warnings above the stage, each with a button that dismisses it; nothing without any.
import type { Warning } from "../../app/AppProvider";
import { Icon } from "../../ui/Icon";

export interface CaptureWarningsProps {
  warnings: Warning[];
  onDismiss: (id: number) => void;
}

export function CaptureWarnings({ warnings, onDismiss }: CaptureWarningsProps) {
  if (warnings.length === 0) return null;
  return (
    <ul className="cp-warnings">
      {warnings.map((w) => (
        <li key={w.id} className="inline-warning cp-warning">
          <Icon name="warning" size={15} />
          <span className="cp-warning-text">{w.message}</span>
          <button type="button" className="cp-dismiss" aria-label="Dismiss warning" onClick={() => onDismiss(w.id)}>
            <Icon name="close" size={14} />
          </button>
        </li>
      ))}
    </ul>
  );
}
