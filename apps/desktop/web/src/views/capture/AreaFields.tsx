// The area typed in (relative to the desktop's top left), a button for the whole of each display,
// and new stills of the screens.
import type { CaptureArea, Display } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { NumberInput } from "../../ui/NumberInput";
import { fitArea, SMALLEST_AREA, type Bounds } from "./model";
import { displayLabel } from "./ScreenPicker";

export interface AreaFieldsProps {
  displays: Display[];
  B: Bounds;
  /** The area shown, in desktop pixels. */
  shown: CaptureArea;
  locked: boolean;
  onChange: (area: CaptureArea) => void;
  onRefresh: () => void;
}

export function AreaFields({ displays, B, shown, locked, onChange, onRefresh }: AreaFieldsProps) {
  const rx = shown.x - B.left;
  const ry = shown.y - B.top;
  const typed = (field: "x" | "y" | "width" | "height") => (n: number) => {
    const value = field === "x" ? B.left + n : field === "y" ? B.top + n : n;
    onChange(fitArea({ ...shown, [field]: value }, displays));
  };
  return (
    <fieldset className="area-fields" disabled={locked}>
      <label className="area-field">
        {"X "}
        <NumberInput id="area-x" label="X" value={rx} min={0} max={Math.max(0, B.width - SMALLEST_AREA)} onChange={typed("x")} disabled={locked} />
      </label>
      <label className="area-field">
        {"Y "}
        <NumberInput id="area-y" label="Y" value={ry} min={0} max={Math.max(0, B.height - SMALLEST_AREA)} onChange={typed("y")} disabled={locked} />
      </label>
      <label className="area-field">
        {"W "}
        <NumberInput id="area-w" label="W" value={shown.width} min={SMALLEST_AREA} max={Math.max(SMALLEST_AREA, B.width)} onChange={typed("width")} disabled={locked} />
      </label>
      <label className="area-field">
        {"H "}
        <NumberInput id="area-h" label="H" value={shown.height} min={SMALLEST_AREA} max={Math.max(SMALLEST_AREA, B.height)} onChange={typed("height")} disabled={locked} />
      </label>
      <span className="area-wholes">
        {displays.map((d) => (
          <button
            key={d.id}
            type="button"
            className="btn btn-secondary btn-small"
            title={`The whole of ${d.name || "this display"}`}
            onClick={() => onChange(fitArea({ desktop: true, displayId: "", x: d.x, y: d.y, width: d.width, height: d.height }, displays))}
          >
            {displayLabel(d)}
          </button>
        ))}
      </span>
      <button type="button" className="btn btn-secondary btn-small" title="Take new stills of the screens" aria-label="Take new stills of the screens" onClick={onRefresh}>
        <Icon name="refresh" size={14} />
      </button>
    </fieldset>
  );
}
