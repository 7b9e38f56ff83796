import { afterEach, beforeAll } from "vitest";
import { cleanup } from "@testing-library/react";
import { setPort } from "../bridge/port";

// The page's answers arrive as promises from the scripted host, as they do from the real one;
// updates that land outside an act() are expected and asserted with waitFor.
beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
});

afterEach(() => {
  cleanup();
  setPort(null);
  window.localStorage.clear();
});
