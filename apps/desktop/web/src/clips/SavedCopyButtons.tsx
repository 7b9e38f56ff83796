// The clip-saved dialog's copy buttons: the clip as it is, one per copy size (a check when it
// already fits), and its Zavo link when the clip server is set up.
import type { LibraryItem } from "../bridge/types";
import { Icon } from "../ui/Icon";
import { fitsAsIs, type CopySizeChoice } from "./copySizes";
import type { ServerLink } from "./useServerLink";

export interface SavedCopyButtonsProps {
  item: LibraryItem;
  server: ServerLink;
  sizes: CopySizeChoice[];
  locked: boolean;
  /** Whether the name field takes the focus first. */
  askName: boolean;
  onCopy: (limit: number | null) => void;
  onCopyLink: () => void;
}

export function SavedCopyButtons({ item, server, sizes, locked, askName, onCopy, onCopyLink }: SavedCopyButtonsProps) {
  return (
    <fieldset className="saved-copy" disabled={locked}>
      <legend>Copy to clipboard</legend>
      <button type="button" className="btn btn-primary" data-autofocus={askName ? undefined : true} onClick={() => onCopy(null)}>
        <Icon name="copy" size={14} /> Copy
      </button>
      {sizes.map((size) => {
        const label = size.label.replace(" · ", " ");
        return (
          <button key={size.id} type="button" className="btn btn-secondary" title={`Copy a version that fits ${label}`} onClick={() => onCopy(size.limit)}>
            {label}
            {fitsAsIs(item.sizeBytes, size.limit) ? " ✓" : ""}
          </button>
        );
      })}
      {server.available ? (
        <button
          type="button"
          className="btn btn-secondary"
          title={server.link ? "Copy the clip's Zavo link" : "Upload to Zavo and copy the link"}
          disabled={server.busy}
          onClick={onCopyLink}
        >
          <Icon name="link" size={14} /> {server.link ? "Zavo link" : "Upload & copy link"}
        </button>
      ) : null}
    </fieldset>
  );
}
