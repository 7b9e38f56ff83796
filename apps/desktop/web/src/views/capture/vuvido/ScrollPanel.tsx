// Vuvido: the replay buffer frozen into a snapshot (or the one kept when an auto-started capture
// ended), played back with a range to save, its sound tracks switched, tuned and cleaned, and
// saved as one clip, one clip per screen, or saved and copied. A snapshot this panel froze is
// given back with `buffer_discard` when the panel goes, also when it arrives only after that; a
// kept snapshot stays. Keys on the document: Escape closes, I and O mark in and out, Space plays.
import { useEffect, useMemo, useRef, type SyntheticEvent } from "react";
import { api } from "../../../bridge/bridge";
import type { BufferSnapshot } from "../../../bridge/types";
import type { SaveChoice } from "../model";
import { FreezeState } from "./FreezeState";
import { ReviewPlayer } from "./ReviewPlayer";
import { SaveStatus } from "./SaveStatus";
import { SelectionSide } from "./SelectionSide";
import { TrimArea } from "./TrimArea";
import { usePlayer } from "./usePlayer";
import { useRange } from "./useRange";
import { useRangeSaves } from "./useRangeSaves";
import { useReviewKeys } from "./useReviewKeys";
import { useScreenChoice } from "./useScreenChoice";
import { useSnapshot } from "./useSnapshot";
import { useTrackMix } from "./useTrackMix";
import { useVolume } from "./useVolume";
import { VuvidoFooter } from "./VuvidoFooter";
import { VuvidoHead } from "./VuvidoHead";
import { WatchedViews } from "./WatchedViews";
import "./vuvido.css";

export interface ScrollPanelProps {
  defaultSeconds: number;
  kept: BufferSnapshot | null;
  screens: SaveChoice[] | null;
  onRefresh: () => void;
  onClose: () => void;
  onOpenLibrary: () => void;
}

export function ScrollPanel({ defaultSeconds, kept, screens, onRefresh, onClose, onOpenLibrary }: ScrollPanelProps) {
  const range = useRange(kept ? kept.durationSeconds : 0, defaultSeconds);
  const player = usePlayer(range.sel[0]);
  const phase = useSnapshot(kept, (snapshot) => player.setPlayhead(range.open(snapshot.durationSeconds)[0]));
  const snap = phase.kind === "ready" ? phase.snap : null;
  const tracks = useMemo(() => snap?.audio ?? [], [snap]);
  const volume = useVolume(player.video);
  const views = useScreenChoice(snap?.previews ?? [], screens, () => player.videoTime() ?? player.playhead);
  const mix = useTrackMix(tracks);
  const saves = useRangeSaves(snap, range.sel, views.chosen, screens, mix.plan);
  const { sel, u } = range;
  const { seek, playhead } = player;
  useReviewKeys({
    ready: snap !== null,
    saving: saves.saving,
    time: () => player.videoTime() ?? 0,
    onClose,
    markIn: range.markIn,
    markOut: range.markOut,
    togglePlay: player.togglePlay,
  });

  const panel = useRef<HTMLElement>(null);
  useEffect(() => {
    panel.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [phase.kind]);

  // The video knows its duration: u follows it, then the video goes where a new view resumes, else to the range's start.
  const onMetadata = (event: SyntheticEvent<HTMLVideoElement>) => {
    const video = event.currentTarget;
    player.measure(video);
    const fitted = range.fit(video.duration);
    seek(views.takeResume() ?? fitted[0]);
  };

  return (
    <section ref={panel} className="panel scroll-panel" aria-labelledby="vuvido-title">
      <VuvidoHead phase={phase} u={u} kept={kept !== null} saving={saves.saving} onRefresh={onRefresh} onClose={onClose} />
      {!snap ? (
        <FreezeState error={phase.kind === "error" ? phase.message : null} />
      ) : (
        <>
          <div className="review-body">
            <ReviewPlayer
              source={snap.previews[views.watched]?.path ?? snap.path}
              sides={views.sides}
              hasTracks={tracks.length > 0}
              u={u}
              player={player}
              volume={volume}
              onMetadata={onMetadata}
            />
            <SelectionSide
              u={u}
              sel={sel}
              playhead={playhead}
              onChip={(seconds) => seek(range.pickLast(seconds)[0])}
              onMarkIn={range.markIn}
              onMarkOut={range.markOut}
              onPlaySelection={() => player.playSpan(sel)}
            >
              <WatchedViews snap={snap} screens={screens} watched={views.watched} onWatch={views.watch} />
              <SaveStatus error={saves.error} note={saves.note} saved={saves.saved} saving={saves.saving} onOpenLibrary={onOpenLibrary} />
            </SelectionSide>
          </div>
          <TrimArea
            u={u}
            sel={sel}
            onRange={range.setSel}
            playhead={playhead}
            onSeek={seek}
            filmstrip={snap.filmstrip}
            tracks={tracks}
            mix={mix}
            clean={(i, level) => api.bufferDenoiseTrack(snap.id, i, level)}
            video={player.video}
            volume={volume.volume}
          />
        </>
      )}
      <VuvidoFooter ready={snap !== null} sel={sel} saves={saves} screens={screens} chosen={views.chosen} onChoose={views.choose} />
    </section>
  );
}
