// The pane of the selected item: title and rename, the player, the copy, export, trim and upload
// actions, the trim panel, the item's facts and its shared links. Mounted anew for each item.
import { useApp } from "../../app/AppProvider";
import type { LibraryItem } from "../../bridge/types";
import { useServerLink } from "../../clips";
import { DetailActions, DetailProgress } from "./DetailActions";
import { DetailFacts } from "./DetailFacts";
import { DetailHeader } from "./DetailHeader";
import { DetailPlayer } from "./DetailPlayer";
import { RemoveLinkDialog, SharedLinks } from "./SharedLinks";
import { TrimPanel } from "./TrimPanel";
import { useClipPlayer } from "./useClipPlayer";
import { useTrim } from "./useTrim";
import { useTrimKeys } from "./useTrimKeys";
import { useUploadRemoval } from "./useUploadRemoval";

export interface ClipDetailProps {
  item: LibraryItem;
  shrinking: number | null;
  onClose: () => void;
  onDelete: () => void;
  onUpload: () => void;
  onCopy: (limit: number | null) => void;
  onExport: () => void;
  onSelect: (id: string) => void;
}

export function ClipDetail({ item, shrinking, onClose, onDelete, onUpload, onCopy, onExport, onSelect }: ClipDetailProps) {
  const { settings } = useApp();
  const server = useServerLink(item);
  const trim = useTrim(item, onSelect);
  const clip = useClipPlayer(item, trim.fit);
  const removing = useUploadRemoval(item);
  useTrimKeys(trim.open, clip.now, trim.markIn, trim.markOut);

  const hasTargets = (settings?.targets.length ?? 0) > 0;
  const uploads = item.uploads ?? [];

  return (
    <aside className="detail" aria-label="Selected item">
      <DetailHeader item={item} onDelete={onDelete} onClose={onClose} />
      <DetailPlayer path={item.path} clip={clip} />
      <DetailActions
        item={item}
        server={server}
        shrinking={shrinking}
        trimOpen={trim.open}
        broken={clip.broken}
        hasTargets={hasTargets}
        onToggleTrim={trim.toggle}
        onCopy={onCopy}
        onExport={onExport}
        onUpload={onUpload}
      />
      <DetailProgress shrinking={shrinking} server={server} />
      {trim.open ? <TrimPanel trim={trim} clip={clip} /> : null}
      <DetailFacts item={item} duration={clip.duration} views={server.views} />
      {uploads.length > 0 ? <SharedLinks uploads={uploads} onRemove={removing.ask} /> : null}
      <RemoveLinkDialog removing={removing} />
    </aside>
  );
}
