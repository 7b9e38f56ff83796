// The page's benchmarks: programs that print figures, run by bench/page_status_events (never part
// of the tests).
import { defineConfig } from "vitest/config";
import base from "../vite.config.ts";

export default defineConfig({
  ...base,
  test: { ...base.test, include: ["bench/**/*.bench.tsx"], testTimeout: 3_600_000 },
});
