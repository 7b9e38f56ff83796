// What Vuvido shows in place of the snapshot while the buffer is being frozen, or after it could
// not be frozen.
import { Spinner } from "../../../ui/controls";
import { Icon } from "../../../ui/Icon";

export interface FreezeStateProps {
  /** The failure's message; null while the buffer is being frozen. */
  error: string | null;
}

export function FreezeState({ error }: FreezeStateProps) {
  if (error === null)
    return (
      <div className="vuvido-wait">
        <Spinner label="Freezing the buffer" /> Freezing the buffer…
      </div>
    );
  return (
    <div className="scroll-error">
      <Icon name="warning" size={18} /> {error}
    </div>
  );
}
