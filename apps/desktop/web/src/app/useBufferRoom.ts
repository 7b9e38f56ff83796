// The machine's room for the replay buffer, asked again only when the key (buffer length and
// storage) changes. The previous answer stays until a new one arrives; a failure changes nothing.
import { useEffect, useState } from "react";
import { api } from "../bridge/bridge";
import type { BufferRoom } from "../bridge/types";

export function useBufferRoom(key: string | null): BufferRoom | null {
  const [room, setRoom] = useState<BufferRoom | null>(null);
  useEffect(() => {
    let alive = true;
    api.bufferRoom().then(
      (answer) => {
        if (alive) setRoom(answer);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [key]);
  return room;
}
