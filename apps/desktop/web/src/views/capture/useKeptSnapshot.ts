// The snapshot the engine kept when an auto-started capture ended, asked with `buffer_kept` on
// mount and whenever capture starts or stops; a failure leaves it as it was.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { BufferSnapshot } from "../../bridge/types";

export interface KeptSnapshot {
  kept: BufferSnapshot | null;
  /** Asks again and stores the answer, a failure counting as none; resolves to what was stored. */
  askKept: () => Promise<BufferSnapshot | null>;
}

export function useKeptSnapshot(capturing: boolean): KeptSnapshot {
  const [kept, setKept] = useState<BufferSnapshot | null>(null);

  useEffect(() => {
    let alive = true;
    api.bufferKept().then(
      (answer) => alive && setKept(answer ?? null),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [capturing]);

  const askKept = useCallback(async () => {
    let answer: BufferSnapshot | null = null;
    try {
      answer = (await api.bufferKept()) ?? null;
    } catch {
      answer = null;
    }
    setKept(answer);
    return answer;
  }, []);

  return { kept, askKept };
}
