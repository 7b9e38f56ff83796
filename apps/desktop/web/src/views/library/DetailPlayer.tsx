// The detail pane's video, or a note in its place when the file cannot be played.
import { assetUrl } from "../../bridge/bridge";
import { Icon } from "../../ui/Icon";
import type { ClipPlayer } from "./useClipPlayer";

export function DetailPlayer({ path, clip }: { path: string; clip: ClipPlayer }) {
  return (
    <div className="player">
      {clip.broken ? (
        <div className="player-error">
          <Icon name="warning" size={18} />
          <span>This file cannot be played here. It may have been moved, or its codec is not supported by the system player.</span>
        </div>
      ) : (
        <video
          ref={clip.player}
          src={assetUrl(path)}
          controls
          preload="metadata"
          onLoadedMetadata={clip.onLoadedMetadata}
          onTimeUpdate={clip.onTimeUpdate}
          onPause={clip.onPause}
          onError={clip.onError}
        />
      )}
    </div>
  );
}
