import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setPort } from "../bridge/port";

afterEach(() => {
  cleanup();
  setPort(null);
  window.localStorage.clear();
});
