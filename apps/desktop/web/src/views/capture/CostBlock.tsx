// What the capture costs: the buffer's size on disk or in memory (what the engine holds while it
// captures in memory), the memory, the processor's load and the size of an hour of recording; and
// the warning when the buffer may not have room.
import { useStatus } from "../../app/AppProvider";
import type { BufferAdvice, CostEstimate } from "../../lib/cost";
import { formatBytes, roundHalfUp } from "../../lib/format";
import { Icon } from "../../ui/Icon";

export interface CostBlockProps {
  estimate: CostEstimate;
  advice: BufferAdvice;
  /** How many screens are captured: the figures are per screen when there are several. */
  screens: number;
}

export function CostBlock({ estimate, advice, screens }: CostBlockProps) {
  const { status } = useStatus();
  const where = (status.capturing ? status.bufferStorage : null) ?? advice.where ?? "disk";
  const inMemory = where === "memory";
  const liveBytes = status.capturing && typeof status.bufferBytes === "number" ? status.bufferBytes : null;
  const memory = estimate.memoryBytes + (inMemory ? liveBytes ?? estimate.bufferBytes : 0);
  const software = !estimate.hardware;
  return (
    <div className="cp-block cp-cost-block">
      <h2 className="cp-block-title">
        What it costs{screens > 1 ? <span className="cp-block-note muted">per screen</span> : null}
      </h2>
      <dl className="cp-cost">
        <div className="cp-cost-row" title={`${formatBytes(estimate.bufferBytesLow)} for a still screen, ${formatBytes(estimate.bufferBytesHigh)} for a fast game`}>
          <dt>{inMemory ? "Buffer in memory" : "Buffer on disk"}</dt>
          <dd>{liveBytes !== null ? `${formatBytes(liveBytes)} now` : `~${formatBytes(estimate.bufferBytes)}`}</dd>
        </div>
        <div className="cp-cost-row" title={inMemory ? "While capturing, including the buffer held in memory" : "While capturing, whatever the buffer length"}>
          <dt>Memory</dt>
          <dd>~{formatBytes(memory)}</dd>
        </div>
        <div className={software ? "cp-cost-row cp-cost-warn" : "cp-cost-row"} title={software ? "Software encoding: expect a hit in games" : undefined}>
          <dt>Processor</dt>
          <dd>{estimate.load}</dd>
        </div>
        <div className="cp-cost-row" title={`${roundHalfUp(estimate.bitsPerSecond / 1_000_000, 1).toFixed(1)} Mbit/s`}>
          <dt>Recording</dt>
          <dd>~{formatBytes(estimate.hourBytes)}/h</dd>
        </div>
      </dl>
    </div>
  );
}

/** The warning of the buffer's room, when the advice has one. */
export function BufferRoomWarning({ advice }: { advice: BufferAdvice | null }) {
  if (!advice?.warning) return null;
  return (
    <div className="inline-warning cp-disk-warning" role="alert">
      <Icon name="warning" size={15} />
      <span>{advice.warning}</span>
    </div>
  );
}
