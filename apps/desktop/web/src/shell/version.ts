import { useEffect, useState } from "react";
import { appVersion } from "../bridge/bridge";

let asked: Promise<string> | null = null;

/** The application version, asked once per page; null before it answers and on failure. */
export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    asked ??= appVersion();
    asked.then(
      (v) => alive && setVersion(String(v)),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

/** Forgets the answer (each test case starts a fresh page). */
export function resetAppVersion(): void {
  asked = null;
}
