// The shell's requests to open Vuvido (a counter it raises for each): each is handled once, also
// when it makes the shell switch to the Capture view, and coming back to the view later does not
// repeat it (the memory of handled requests outlives the view, see `takeReviewRequest`).
import { useEffect, useRef } from "react";
import { takeReviewRequest } from "./model";

export function useReviewRequest(request: number, handle: () => void): void {
  const latest = useRef(handle);
  latest.current = handle;
  useEffect(() => {
    if (takeReviewRequest(request)) latest.current();
  }, [request]);
}
