import { beforeEach, describe, expect, it, vi } from "vitest";
import { applyHighlight, collectLocalPrefs, currentHighlightId, mirrorPrefs, onHighlightChange, readPref, storedHighlight, writePref } from "./prefs";

const root = () => document.documentElement;

describe("highlight colours", () => {
  beforeEach(() => applyHighlight("paper", false));

  it("a stored theme that names no colour starts with paper", () => {
    localStorage.setItem("zavo.theme", "chartreuse");
    expect(storedHighlight()).toBe("paper");
    localStorage.setItem("zavo.theme", "mint");
    expect(storedHighlight()).toBe("mint");
  });

  it("an unknown id applies the first colour", () => {
    expect(applyHighlight("nope").id).toBe("paper");
    expect(root().style.getPropertyValue("--accent")).toBe("#ece8df");
  });

  it("pride sets data-rainbow and --accent-fill; sky afterwards removes both", () => {
    applyHighlight("pride");
    expect(root().hasAttribute("data-rainbow")).toBe(true);
    expect(root().style.getPropertyValue("--accent-fill")).toContain("linear-gradient(90deg");
    expect(root().style.getPropertyValue("--accent-ink")).toBe("#14101a");
    applyHighlight("sky");
    expect(root().hasAttribute("data-rainbow")).toBe(false);
    expect(root().style.getPropertyValue("--accent-fill")).toBe("");
    expect(root().style.getPropertyValue("--accent")).toBe("#6cb6ff");
    expect(root().style.getPropertyValue("--accent-hover")).toBe("#98ccff");
    expect(root().style.getPropertyValue("--live")).toBe("#6cb6ff");
  });

  it("announces only a different colour, but stores every announced one", () => {
    const seen = vi.fn();
    const remove = onHighlightChange(seen);
    applyHighlight("lime");
    expect(seen).toHaveBeenCalledWith("lime");
    localStorage.removeItem("zavo.theme");
    applyHighlight("lime");
    expect(seen).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("zavo.theme")).toBe("lime");
    remove();
  });

  it("an unannounced change neither notifies nor stores", () => {
    const seen = vi.fn();
    const remove = onHighlightChange(seen);
    applyHighlight("violet", false);
    expect(currentHighlightId()).toBe("violet");
    expect(seen).not.toHaveBeenCalled();
    expect(localStorage.getItem("zavo.theme")).toBeNull();
    remove();
  });
});

describe("local preferences", () => {
  it("readPref and writePref use the zavo. prefix", () => {
    writePref("sidebar", "closed");
    expect(localStorage.getItem("zavo.sidebar")).toBe("closed");
    expect(readPref("sidebar")).toBe("closed");
    expect(readPref("preview")).toBeNull();
  });

  it("tolerate a failing local storage", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(readPref("sidebar")).toBeNull();
    expect(() => writePref("sidebar", "open")).not.toThrow();
    expect(storedHighlight()).toBe("paper");
    get.mockRestore();
    set.mockRestore();
  });

  it("collectLocalPrefs takes the entries the map lacks", () => {
    localStorage.setItem("zavo.sidebar", "closed");
    localStorage.setItem("zavo.preview", "2");
    localStorage.setItem("other.key", "x");
    expect(collectLocalPrefs({ preview: "0" })).toEqual({ sidebar: "closed" });
  });

  it("collectLocalPrefs leaves the warning memory and the postponed update in this web view", () => {
    localStorage.setItem("zavo.seenWarnings", JSON.stringify(Array.from({ length: 50 }, (_, i) => "x".repeat(90) + i)));
    localStorage.setItem("zavo.update.later", JSON.stringify({ version: "0.3.8", until: 1 }));
    localStorage.setItem("zavo.libraryFilter", "clip");
    expect(collectLocalPrefs({})).toEqual({ libraryFilter: "clip" });
  });

  it("mirrorPrefs writes every ui entry but never the local-only memories", () => {
    localStorage.setItem("zavo.seenWarnings", '["new"]');
    localStorage.setItem("zavo.update.later", '{"version":"0.3.9","until":9}');
    mirrorPrefs({ ui: { theme: "mint", sidebar: "open", seenWarnings: '["stale"]', "update.later": '{"version":"0.3.8","until":1}' } });
    expect(localStorage.getItem("zavo.theme")).toBe("mint");
    expect(localStorage.getItem("zavo.sidebar")).toBe("open");
    expect(localStorage.getItem("zavo.seenWarnings")).toBe('["new"]');
    expect(localStorage.getItem("zavo.update.later")).toBe('{"version":"0.3.9","until":9}');
  });

  it("mirrorPrefs of a record without ui writes nothing", () => {
    mirrorPrefs({});
    expect(localStorage.length).toBe(0);
  });
});
