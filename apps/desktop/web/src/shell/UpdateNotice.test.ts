import { describe, expect, it } from "vitest";
import { isPostponed } from "./UpdateNotice";

describe("postponed updates", () => {
  it.each([
    [{ version: "0.3.8", until: 2000 }, "0.3.8", true],
    [{ version: "0.3.8", until: 1000 }, "0.3.8", false],
    [{ version: "0.3.8", until: 2000 }, "0.3.9", false],
    [{ version: "0.3.8", until: "2000" }, "0.3.8", false],
  ])("%o for %s at 1000 ms: %s", (later, version, postponed) => {
    localStorage.setItem("zavo.update.later", JSON.stringify(later));
    expect(isPostponed(version, 1000)).toBe(postponed);
  });

  it("a broken memory postpones nothing", () => {
    localStorage.setItem("zavo.update.later", "{oops");
    expect(isPostponed("0.3.8", 0)).toBe(false);
  });
});
