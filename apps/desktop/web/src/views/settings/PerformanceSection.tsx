// The Performance section: how often the Capture page's screen stills are made.
import { Field, Segmented } from "../../ui/controls";

const PREVIEW_VALUES = ["0", "1", "2"] as const;
type PreviewValue = (typeof PREVIEW_VALUES)[number];

/** `preview` is the stored preference; anything but its three values shows as Light. */
export function PerformanceSection({ preview, onPreview }: { preview: string; onPreview: (value: string) => void }) {
  const previewValue: PreviewValue = (PREVIEW_VALUES as readonly string[]).includes(preview) ? (preview as PreviewValue) : "1";
  return (
    <section className="panel settings-section" aria-labelledby="s-performance">
      <h2 id="s-performance">Performance</h2>
      <Field
        label="Screen preview"
        hint="The stills of your screens on the Capture page. They are only made while the Zavo window is open and showing that page; never in the tray. Smooth looks live but takes more processor time."
      >
        <Segmented
          label="Screen preview"
          value={previewValue}
          onChange={(v) => onPreview(v)}
          options={[
            { value: "0", label: "Off" },
            { value: "1", label: "Light" },
            { value: "2", label: "Smooth" },
          ]}
        />
      </Field>
    </section>
  );
}
