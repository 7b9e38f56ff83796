// The detail pane's list of the item's facts.
import type { LibraryItem } from "../../bridge/types";
import { formatBytes, formatClock, formatDimensions, formatViews, formatWhen } from "../../lib/format";
import { KIND_LABEL } from "./model";

/** `duration` is the one the player knows; `views` is left out until Zavo tells it. */
export function DetailFacts({ item, duration, views }: { item: LibraryItem; duration: number; views: number | undefined }) {
  return (
    <dl className="meta-list">
      <dt>Type</dt>
      <dd>{KIND_LABEL[item.kind]}</dd>
      <dt>Created</dt>
      <dd>{formatWhen(item.createdAt)}</dd>
      <dt>Duration</dt>
      <dd>{formatClock(duration)}</dd>
      <dt>Resolution</dt>
      <dd>{formatDimensions(item.width, item.height)}</dd>
      <dt>Size</dt>
      <dd>{formatBytes(item.sizeBytes)}</dd>
      <dt>Audio</dt>
      <dd>{item.hasAudio ? "Yes" : "No"}</dd>
      {views !== undefined ? (
        <>
          <dt>Views on Zavo</dt>
          <dd>{formatViews(views)}</dd>
        </>
      ) : null}
      <div className="meta-wide">
        <dt>File</dt>
        <dd className="truncate" title={item.path}>
          {item.path}
        </dd>
      </div>
    </dl>
  );
}
