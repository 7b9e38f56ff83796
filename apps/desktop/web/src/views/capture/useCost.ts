// What the capture costs with the current settings and display, and the advice on the buffer's
// room, for which the machine's room is asked again only when the buffer's length or storage
// changes. Nothing before the settings are loaded.
import { useBufferRoom } from "../../app/useBufferRoom";
import type { Display, EngineStatus, Settings } from "../../bridge/types";
import { adviseBufferRoom, estimateCost, type BufferAdvice, type CostEstimate } from "../../lib/cost";

export interface Cost {
  estimate: CostEstimate | null;
  advice: BufferAdvice | null;
}

export function useCost(settings: Settings | null, display: Display | null, status: EngineStatus): Cost {
  const room = useBufferRoom(`${settings?.bufferSeconds}/${settings?.bufferStorage}`);
  const estimate = settings ? estimateCost(settings, display, status.encoder) : null;
  const advice = settings && estimate ? adviseBufferRoom(settings.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room) : null;
  return { estimate, advice };
}
