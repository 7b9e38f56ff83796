// A card's picture: the thumbnail (or a placeholder), the length, and a busy strip while a copy
// is shrunk or the item is uploaded to Zavo.
import { assetUrl } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import type { ServerLink } from "../../clips";
import { formatClock } from "../../lib/format";
import { Icon } from "../../ui/Icon";

const percent = (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction)) * 100);

export function CardPicture({ item, shrinking, upload }: { item: LibraryItem; shrinking: number | null; upload: ServerLink["upload"] | undefined }) {
  return (
    <div className="item-thumb">
      {item.thumbnail ? (
        <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" decoding="async" draggable={false} />
      ) : (
        <div className="thumb-placeholder">
          <Icon name="film" size={22} />
        </div>
      )}
      {item.durationSeconds !== null ? <span className="duration-badge figure">{formatClock(item.durationSeconds)}</span> : null}
      {shrinking !== null ? (
        <div className="item-busy" role="status">
          <span>{`Shrinking… ${percent(shrinking)}%`}</span>
          <div className="item-busy-bar" style={{ width: `${percent(shrinking)}%` }} />
        </div>
      ) : upload ? (
        <div className="item-busy is-zavo" role="status">
          <span>{upload.processing ? "Processing on the server…" : `Uploading… ${percent(upload.fraction)}%`}</span>
          <div
            className={upload.processing ? "item-busy-bar is-indeterminate" : "item-busy-bar"}
            style={{ width: upload.processing ? "100%" : `${Math.min(1, Math.max(0, upload.fraction)) * 100}%` }}
          />
        </div>
      ) : null}
    </div>
  );
}
