import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { setPort } from "../bridge/port";

// The page's answers arrive as promises from the scripted host, as they do from the real one;
// updates that land outside an act() are expected and asserted with waitFor.
beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
});

// A page answer can take a while on a loaded machine (the test tiers and builds run side by side):
// findBy and waitFor wait up to 20 s for what they expect instead of the library's 1 s.
configure({ asyncUtilTimeout: 20_000 });

// The page's build names no default clip-server address unless it is configured with one; a test
// that needs a default sets it (to its loopback double's address) with vi.stubEnv.
beforeEach(() => {
  vi.stubEnv("VITE_ZAVO_SERVER_URL", "");
});

afterEach(() => {
  vi.unstubAllEnvs();
  cleanup();
  setPort(null);
  window.localStorage.clear();
});
