import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { AppSettings, LibraryItem, Settings, TargetConfig, UploadRecord } from "../../bridge/types";
import { resetServerAccount } from "../../server/account";
import { mockHost, sampleAppSettings, sampleItem, sampleSettings } from "../../test/fixtures";
import { ContextMenu } from "../../ui/ContextMenu";
import { Toasts } from "../../ui/controls";
import { LastSavedCard } from "../capture/LastSavedCard";
import { AutoCapturePanel } from "../capture/AutoCapturePanel";
import { LibraryView } from "./LibraryView";
import { IMPORTS_AT_ONCE } from "./useImports";
import {
  closeModeFields,
  closeModeOf,
  endForDuration,
  extensionOf,
  gridTarget,
  importable,
  newestSaved,
  readFilter,
  removalOf,
  setIn,
  setOut,
  shownItems,
} from "./model";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const item = (n: number, over: Partial<LibraryItem> = {}) =>
  sampleItem({ id: `id-${n}`, title: `Clip ${n}`, path: `/lib/clips/${n}.mp4`, createdAt: `2026-03-0${n}T10:00:00+01:00`, thumbnail: `/lib/thumbs/${n}.jpg`, ...over });

const s3: TargetConfig = { kind: "s3", id: "bucket", label: "My bucket", endpoint: "https://s3", region: "eu", bucket: "b", accessKey: "k", publicBaseUrl: "https://cdn", prefix: "", pathStyle: false };
const zavo: TargetConfig = { kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://zavo.test" };

beforeAll(() => {
  // the test DOM has no media playback
  HTMLMediaElement.prototype.play = vi.fn(() => Promise.resolve());
  HTMLMediaElement.prototype.pause = vi.fn();
});

beforeEach(() => {
  resetServerAccount();
});

interface Setup {
  items?: LibraryItem[];
  settings?: Settings;
  appSettings?: AppSettings;
}

function setup({ items = [item(1)], settings, appSettings }: Setup = {}) {
  const host = mockHost({ settings, appSettings });
  let list = items;
  host.reply("library_list", () => list);
  host.reply("library_thumbnail", ({ id }) => list.find((i) => i.id === id));
  const view = render(
    <AppProvider>
      <LibraryView />
      <Toasts />
      <ContextMenu />
    </AppProvider>,
  );
  const setList = (next: LibraryItem[]) => {
    list = next;
  };
  return { host, view, setList };
}

/** Sends the library change event the native side gives after a change. */
const changed = (host: MockIpc) => host.emit("clips://event", { type: "libraryChanged" });
const drop = (host: MockIpc, paths: string[]) => host.emit("shell://drag-drop", { type: "drop", paths, position: { x: 0, y: 0 } });
function card(title: string): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>("button.item-open")].find((b) => b.title === title);
  if (!found) throw new Error(`no card ${title}`);
  return found;
}

describe("filter and search", () => {
  const items = [item(1, { title: "My clip 2" }), item(2, { title: "Boss fight", kind: "recording" }), item(3, { title: "clipping", kind: "import" })];
  it.each([
    ["all, no search", "all", "", ["My clip 2", "Boss fight", "clipping"]],
    ["search trimmed and lower-cased finds a substring", "all", "  CLIP ", ["My clip 2", "clipping"]],
    ["recordings", "recording", "", ["Boss fight"]],
    ["imports and a search", "import", "clip", ["clipping"]],
    ["nothing", "clip", "boss", []],
  ] as const)("%s", (_n, filter, search, titles) => {
    expect(shownItems(items, filter, search).map((i) => i.title)).toEqual(titles);
  });

  it.each([
    ["clips", "all"],
    ["anything", "all"],
    [null, "all"],
    ["recording", "recording"],
  ])("a stored %s reads as %s", (stored, want) => expect(readFilter(stored)).toBe(want));

  it("a stored 'clips' shows every item with All active, and the header counts them", async () => {
    setup({ items, appSettings: sampleAppSettings({ ui: { libraryFilter: "clips" } }) });
    await screen.findByText("3 items · 2.9 MB");
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
    expect(screen.getByRole("radio", { name: "All 3" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.change(screen.getByPlaceholderText("Search titles"), { target: { value: "zzz" } });
    expect(screen.getByText("Nothing matches")).toBeTruthy();
  });

  it("shows eight busy skeletons while loading, then the empty state with the hotkey or the words", async () => {
    const host = mockHost({ appSettings: sampleAppSettings({ hotkeys: { saveClip: "", toggleRecording: "", toggleCapture: "", reviewBuffer: "" } }) });
    const answer = deferred<LibraryItem[]>();
    host.reply("library_list", () => answer.promise);
    const { container } = render(
      <AppProvider>
        <LibraryView />
      </AppProvider>,
    );
    expect(container.querySelectorAll(".item-card.is-skeleton")).toHaveLength(8);
    expect(container.querySelector('[aria-busy="true"]')).toBeTruthy();
    expect(screen.getByText("Loading…")).toBeTruthy();
    answer.resolve([]);
    await screen.findByText("No clips yet");
    expect(screen.getByText(/Start capture and press Save clip, or drop video files here\./)).toBeTruthy();
  });

  it("a failed reload keeps the list", async () => {
    const { host } = setup({ items: [item(1)] });
    await waitFor(() => expect(card("Clip 1")).toBeTruthy());
    host.reject("library_list", { code: "io", message: "Disk gone" });
    changed(host);
    await screen.findByText("Disk gone");
    expect(card("Clip 1")).toBeTruthy();
  });
});

describe("import", () => {
  it.each([
    ["/v/a.MP4", "mp4", true],
    ["/v/a.tar.ts", "ts", true],
    ["/v/noext", null, false],
    ["/v/notes.txt", "txt", false],
  ])("%s has the extension %s (taken: %s)", (path, ext, taken) => {
    expect(extensionOf(path)).toBe(ext);
    expect(importable([path])).toEqual(taken ? [path] : []);
  });

  it("a text file among many is left out: the imports go several at once, the rest as each answers, and the count", async () => {
    const { host } = setup();
    await waitFor(() => card("Clip 1"));
    const answers = new Map<string, ReturnType<typeof deferred<LibraryItem>>>();
    host.reply("library_import", ({ path }) => {
      const answer = deferred<LibraryItem>();
      answers.set(path as string, answer);
      return answer.promise;
    });
    const videos = Array.from({ length: IMPORTS_AT_ONCE + 2 }, (_, i) => `/v/${i}.mp4`);
    drop(host, [videos[0], "/v/readme.txt", ...videos.slice(1)]);
    await screen.findByText(`Importing ${videos.length}…`);
    const asked = () => host.callsOf("library_import").map(({ path }) => path);
    await waitFor(() => expect(asked()).toEqual(videos.slice(0, IMPORTS_AT_ONCE)));
    answers.get(videos[1])!.resolve(item(8, { id: "new-1", title: "1", kind: "import" }));
    await screen.findByText(`Importing ${videos.length - 1}…`);
    await waitFor(() => expect(asked()).toEqual(videos.slice(0, IMPORTS_AT_ONCE + 1)));
    for (const [i, path] of videos.entries()) {
      if (i === 1) continue;
      await waitFor(() => expect(answers.has(path)).toBe(true));
      answers.get(path)!.resolve(item(8 + i, { id: `new-${i}`, title: `${i}`, kind: "import" }));
    }
    await screen.findByText(`Imported ${videos.length} videos`);
    expect(asked()).toEqual(videos);
  });

  it("one of two failing shows its error, then the other's title; 'Recordings' turns to 'All'; the import is selected", async () => {
    const imported = item(9, { id: "new-b", title: "Second", kind: "import" });
    const { host, setList } = setup({ items: [item(1)], appSettings: sampleAppSettings({ ui: { libraryFilter: "recording" } }) });
    await screen.findByText("Nothing matches");
    host.reply("library_import", ({ path }) => {
      if (path === "/v/a.mp4") throw { code: "invalid", message: "Choose a video file to import." };
      setList([imported, item(1)]);
      return imported;
    });
    drop(host, ["/v/a.mp4", "/v/b.webm"]);
    await screen.findByText("Choose a video file to import.");
    await screen.findByText("Imported Second");
    changed(host);
    await waitFor(() => expect(screen.getByRole("radio", { name: "All 2" }).getAttribute("aria-checked")).toBe("true"));
    expect(await screen.findByRole("complementary", { name: "Selected item" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Second" })).toBeTruthy();
  });

  it.each([
    ["beside a video: its sentence, and the video imports", ["/v/a.mp4"], ["/v/a.mp4"]],
    ["alone: its sentence only", [], []],
  ])("a name the shell refused %s", async (_n, paths, imported) => {
    const { host } = setup();
    await waitFor(() => card("Clip 1"));
    host.reply("library_import", () => item(8, { id: "new-a", title: "a", kind: "import" }));
    const refused = "The name of Caf\uFFFD.mp4 is not valid UTF-8, so Zavo cannot import it. Rename the file and try again.";
    host.emit("shell://drag-drop", { type: "drop", paths, refused: [refused], position: { x: 0, y: 0 } });
    await screen.findByText(refused);
    if (imported.length > 0) await screen.findByText("Imported a");
    expect(host.callsOf("library_import")).toEqual(imported.map((path) => ({ path })));
    expect(screen.queryByText("Drop video files (mp4, mov, mkv, webm…) to import them.")).toBeNull();
  });

  it("only other files: the error toast and no import", async () => {
    const { host } = setup();
    await waitFor(() => card("Clip 1"));
    drop(host, ["/v/notes.txt", "/v/noext"]);
    await screen.findByText("Drop video files (mp4, mov, mkv, webm…) to import them.");
    expect(host.callsOf("library_import")).toEqual([]);
  });

  it("the drop subscription goes with the view, also when it completes only after the view has gone", async () => {
    const host = mockHost();
    host.reply("library_list", []);
    host.holdListens = true;
    const view = render(
      <AppProvider>
        <LibraryView />
      </AppProvider>,
    );
    view.unmount();
    host.releaseListens();
    await Promise.resolve();
    await Promise.resolve();
    expect(host.listenerCount("shell://drag-drop")).toBe(0);
  });

  it("the dialog asks for video files and imports the chosen ones", async () => {
    const { host } = setup();
    await waitFor(() => card("Clip 1"));
    host.reply("plugin:dialog|open", ["/v/x.mov"]).reply("library_import", item(5, { title: "x" }));
    fireEvent.click(screen.getByRole("button", { name: /Import/ }));
    await screen.findByText("Imported x");
    expect(host.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { title: "Import videos", multiple: true, directory: false, filters: [{ name: "Video", extensions: ["mp4", "mov", "mkv", "webm", "m4v", "avi", "ts"] }] },
    });
  });
});

describe("thumbnails", () => {
  it("several at a time, the cards drawn first; an answer or a failure frees a place at once; each item once", async () => {
    vi.spyOn(navigator, "hardwareConcurrency", "get").mockReturnValue(4); // two at a time
    const bare = Array.from({ length: 60 }, (_, n) => item(n + 1, { thumbnail: null }));
    const { host, setList } = setup({ items: bare });
    const pending = new Map<string, ReturnType<typeof deferred<LibraryItem>>>();
    host.reply("library_thumbnail", ({ id }) => {
      const answer = deferred<LibraryItem>();
      pending.set(id as string, answer);
      return answer.promise;
    });
    const asked = () => host.callsOf("library_thumbnail").map((a) => a.id);

    await waitFor(() => expect(asked()).toEqual(["id-1", "id-2"]));
    // no library change is awaited: the answer itself lets the next one go
    pending.get("id-1")!.resolve(item(1));
    await waitFor(() => expect(asked()).toEqual(["id-1", "id-2", "id-3"]));
    pending.get("id-2")!.reject({ code: "ffmpeg", message: "Invalid data found when processing input" });
    await waitFor(() => expect(asked()).toEqual(["id-1", "id-2", "id-3", "id-4"]));

    // the list reloads with the first thumbnail; the search shows Clip 5 and Clip 50…59
    setList(bare.map((i) => (i.id === "id-1" ? item(1) : i)));
    changed(host);
    await waitFor(() => expect(document.querySelectorAll(".item-thumb img")).toHaveLength(1));
    fireEvent.change(screen.getByPlaceholderText("Search titles"), { target: { value: "clip 5" } });
    await waitFor(() => expect(screen.getAllByRole("listitem")).toHaveLength(11));
    pending.get("id-3")!.resolve(item(3));
    pending.get("id-4")!.resolve(item(4));
    // the cards shown come before the list's id-6
    await waitFor(() => expect(asked().slice(4)).toEqual(["id-5", "id-50"]));
    expect(new Set(asked()).size).toBe(asked().length);
    expect(screen.queryByText(/Invalid data/)).toBeNull();
  });
});

describe("keys in a grid larger than what is drawn", () => {
  it("an arrow key moves the focus to a card not drawn yet, which is drawn and focused", async () => {
    const many = Array.from({ length: 80 }, (_, n) => item(n + 1));
    setup({ items: many });
    await waitFor(() => card("Clip 1"));
    const drawn = () => document.querySelectorAll(".item-card").length;
    expect(drawn()).toBeLessThan(80);
    const last = drawn();
    expect(document.querySelector(`[aria-posinset="${last + 1}"]`)).toBeNull();
    // without layout the grid counts one column
    card(`Clip ${last}`).focus();
    fireEvent.keyDown(card(`Clip ${last}`), { key: "ArrowDown" });
    await waitFor(() => expect((document.activeElement as HTMLElement | null)?.title).toBe(`Clip ${last + 1}`));
    expect(document.activeElement?.closest("[role=listitem]")?.getAttribute("aria-posinset")).toBe(String(last + 1));
    expect(document.activeElement?.closest("[role=listitem]")?.getAttribute("aria-setsize")).toBe("80");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect((document.activeElement as HTMLElement | null)?.title).toBe(`Clip ${last}`);
  });
});

describe("trash and selection", () => {
  it("selecting a card twice closes the pane; trashing the selected item closes it before the reply", async () => {
    const { host } = setup({ items: [item(1, { sizeBytes: 2048 })] });
    await waitFor(() => card("Clip 1"));
    fireEvent.click(card("Clip 1"));
    expect(screen.getByRole("complementary", { name: "Selected item" })).toBeTruthy();
    fireEvent.click(card("Clip 1"));
    expect(screen.queryByRole("complementary")).toBeNull();

    fireEvent.click(card("Clip 1"));
    const reply = deferred<null>();
    host.reply("library_delete", () => reply.promise);
    fireEvent.keyDown(card("Clip 1"), { key: "Delete" });
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Move to trash?")).toBeTruthy();
    expect(dialog.textContent).toContain("Clip 1 will be moved to the system trash (2.0 KB). You can restore it from there.");
    expect(document.activeElement?.textContent).toContain("Move to trash");
    fireEvent.click(within(dialog).getByRole("button", { name: /Move to trash/ }));
    expect(host.callsOf("library_delete")).toEqual([{ id: "id-1" }]);
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    reply.resolve(null);
  });

  it.each([
    ["Down from the 6th goes to the 7th (clamped)", "ArrowDown", 5, 6],
    ["Up from the 2nd goes to the 1st (clamped)", "ArrowUp", 1, 0],
    ["Right", "ArrowRight", 2, 3],
    ["Left from the first stays", "ArrowLeft", 0, 0],
    ["Down from the 1st", "ArrowDown", 0, 3],
  ])("grid arrows, 7 cards in 3 columns: %s", (_n, key, from, to) => {
    expect(gridTarget(key, from, 7, 3)).toBe(to);
  });

  it("an unmeasured grid counts one column; other keys are left alone", () => {
    expect(gridTarget("ArrowDown", 0, 3, 0)).toBe(1);
    expect(gridTarget("Enter", 0, 3, 3)).toBeNull();
  });
});

describe("rename", () => {
  it.each([
    ["'  My clip  ' sends 'My clip'", "  My clip  ", "Enter", [{ id: "id-1", title: "My clip" }]],
    ["spaces only send nothing", "   ", "Enter", []],
    ["the same title sends nothing", "Clip 1", "Enter", []],
    ["Escape leaves the title", "Other", "Escape", []],
  ])("on a card: %s", async (_n, typed, key, calls) => {
    const { host } = setup();
    host.reply("library_rename", ({ id, title }) => item(1, { id: id as string, title: title as string }));
    await waitFor(() => card("Clip 1"));
    fireEvent.keyDown(card("Clip 1"), { key: "F2" });
    const input = screen.getByRole("textbox", { name: "Title" }) as HTMLInputElement;
    expect(input.maxLength).toBe(200);
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key });
    expect(host.callsOf("library_rename")).toEqual(calls);
    expect(screen.queryByRole("textbox", { name: "Title" })).toBeNull();
    if (calls.length) await waitFor(() => card("My clip"));
    else expect(card("Clip 1")).toBeTruthy();
  });

  it("keys typed in the card's field never reach the grid", async () => {
    setup({ items: [item(1), item(2)] });
    await waitFor(() => card("Clip 2"));
    fireEvent.click(screen.getAllByTitle("Click to rename")[0]);
    expect(screen.queryByRole("complementary")).toBeNull();
    const input = screen.getByRole("textbox", { name: "Title" });
    const seen = vi.fn();
    window.addEventListener("keydown", seen);
    fireEvent.keyDown(input, { key: "Delete" });
    fireEvent.keyDown(input, { key: "ArrowRight" });
    window.removeEventListener("keydown", seen);
    expect(seen).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a 250-character title in the detail reaches the native side and its refusal is the error toast", async () => {
    const { host } = setup();
    host.reject("library_rename", { code: "invalid", message: "Titles must be 1 to 200 characters." });
    await waitFor(() => card("Clip 1"));
    fireEvent.click(card("Clip 1"));
    fireEvent.click(screen.getByRole("button", { name: /Rename$/ }));
    const input = screen.getByRole("textbox", { name: "Title" });
    fireEvent.change(input, { target: { value: "x".repeat(250) } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("Titles must be 1 to 200 characters.");
    expect(host.callsOf("library_rename")).toEqual([{ id: "id-1", title: "x".repeat(250) }]);
    expect(screen.getByRole("heading", { name: "Clip 1" })).toBeTruthy();
  });
});

describe("trim", () => {
  it.each([
    ["the file plays 29.5 s while the end was still 30", 30, 29.5, 29.5],
    ["an end of 12 stays", 12, 29.5, 12],
    ["an end of 0 becomes the duration", 0, 29.5, 29.5],
  ])("end correction: %s", (_n, end, duration, want) => expect(endForDuration(end, duration)).toBe(want));

  it("Set in at 19.9 of [10, 20] makes [19.8, 20]; Set out at 5 makes [10, 10.2]", () => {
    expect(setIn(19.9, 20)).toBe(19.8);
    expect(setOut(5, 10)).toBe(10.2);
  });

  async function openTrim() {
    await waitFor(() => card("Clip 1"));
    fireEvent.click(card("Clip 1"));
    const video = document.querySelector("video") as HTMLVideoElement;
    fireEvent.click(screen.getByRole("button", { name: /Trim/ }));
    return video;
  }

  it("metadata corrects the end; I and O set the points outside fields only and without modifiers; a short range cannot be saved", async () => {
    setup();
    const video = await openTrim();
    Object.defineProperty(video, "duration", { configurable: true, value: 29.5 });
    fireEvent.loadedMetadata(video);
    expect(screen.getByText("0:29", { selector: "dd" })).toBeTruthy();
    video.currentTime = 29.45;
    fireEvent.keyDown(window, { key: "I" });
    const save = screen.getByRole("button", { name: /Save as new clip/ }) as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    video.currentTime = 3;
    fireEvent.keyDown(window, { key: "o", ctrlKey: true });
    fireEvent.keyDown(screen.getByPlaceholderText("Search titles"), { key: "o" });
    expect(save.disabled).toBe(false);
    // the range is [29.3, 29.5]; the handles' labels tell the points
    expect(document.querySelector(".trim-panel")?.textContent).toContain("0:29.3");
    fireEvent.click(screen.getByRole("button", { name: /Set out/ }));
    expect(document.querySelector(".trim-panel")?.textContent).toContain("0:29.5");
  });

  it("Save as new clip trims, tells the new duration, closes the panel and selects the new clip", async () => {
    const { host, setList } = setup();
    const video = await openTrim();
    video.currentTime = 4;
    fireEvent.keyDown(window, { key: "i" });
    video.currentTime = 9;
    fireEvent.keyDown(window, { key: "o" });
    const made = item(6, { id: "trimmed", title: "Clip 1 (trim)", durationSeconds: 5 });
    host.reply("library_trim", () => {
      setList([made, item(1)]);
      return made;
    });
    host.reply("library_list", () => [made, item(1)]);
    fireEvent.click(screen.getByRole("switch", { name: "Frame-accurate (re-encode)" }));
    fireEvent.click(screen.getByRole("button", { name: /Save as new clip/ }));
    await screen.findByText("Saved trimmed clip — 0:05");
    expect(host.callsOf("library_trim")).toEqual([{ id: "id-1", start: 4, end: 9, precise: true }]);
    changed(host);
    await screen.findByRole("heading", { name: "Clip 1 (trim)" });
    expect(document.querySelector(".trim-panel")).toBeNull();
  });

  it("Preview from [4, 9] plays from 4 and pauses at 9; a pause by hand cancels the stop", async () => {
    setup();
    const video = await openTrim();
    video.currentTime = 4;
    fireEvent.keyDown(window, { key: "i" });
    video.currentTime = 9;
    fireEvent.keyDown(window, { key: "o" });
    const pause = vi.mocked(HTMLMediaElement.prototype.pause);
    pause.mockClear();
    fireEvent.click(screen.getByRole("button", { name: /Preview/ }));
    expect(video.currentTime).toBe(4);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
    video.currentTime = 8.9;
    fireEvent.timeUpdate(video);
    expect(pause).not.toHaveBeenCalled();
    video.currentTime = 9;
    fireEvent.timeUpdate(video);
    expect(pause).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("button", { name: /Preview/ }));
    fireEvent.pause(video);
    video.currentTime = 9.1;
    fireEvent.timeUpdate(video);
    expect(pause).toHaveBeenCalledTimes(1);
  });

  it("a file that cannot be played shows the error panel and disables Trim; a null duration has no badge", async () => {
    setup({ items: [item(1, { durationSeconds: null })] });
    await waitFor(() => card("Clip 1"));
    expect(document.querySelector(".duration-badge")).toBeNull();
    fireEvent.click(card("Clip 1"));
    fireEvent.error(document.querySelector("video") as HTMLVideoElement);
    expect(screen.getByText(/This file cannot be played here\./)).toBeTruthy();
    expect((screen.getByRole("button", { name: /Trim/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("0:00", { selector: "dd" })).toBeTruthy();
  });
});

describe("removal of a shared link", () => {
  const rec = (target: string, remoteId?: string): UploadRecord => ({ target, url: `https://x/${target}/${remoteId ?? "none"}`, uploadedAt: "2026-03-05T14:05:00+01:00", ...(remoteId ? { remoteId } : {}) });
  const settings = sampleSettings({ targets: [zavo, s3] });
  it.each([
    ["remote id on the clip server", rec("zavo", "r1"), "Remove from Zavo", "Remove from Zavo?", "The clip is deleted from the server", "Removed from Zavo"],
    ["no remote id on the clip server", rec("zavo"), "Forget this link", "Forget this link?", "The server did not give this clip's id", "Link forgotten"],
    ["remote id, target gone", rec("gone", "r2"), "Forget this link", "Forget this link?", "Its upload target is no longer set up here, so the clip stays online", "Link forgotten"],
    ["no remote id, target gone", rec("gone"), "Forget this link", "Forget this link?", "The server did not give this clip's id", "Link forgotten"],
    ["remote id on an S3 target", rec("bucket", "r3"), null, null, null, null],
    ["no remote id on an S3 target", rec("bucket"), null, null, null, null],
  ])("%s", (_n, record, button, heading, text, done) => {
    const removal = removalOf(record, settings);
    expect(removal?.button ?? null).toBe(button);
    expect(removal?.heading ?? null).toBe(heading);
    if (text) expect(removal?.text).toContain(text);
    expect(removal?.done ?? null).toBe(done);
  });

  it("the pane: S3 links have no remove button, a gone target shows its id and is only forgotten", async () => {
    const uploads = [rec("bucket", "r3"), rec("gone", "r2")];
    const { host } = setup({ settings, items: [item(1, { uploads })] });
    host.reply("zavo_remove_upload", item(1));
    await waitFor(() => card("Clip 1"));
    fireEvent.click(card("Clip 1"));
    const rows = document.querySelectorAll(".upload-row");
    expect(rows[0].textContent).toContain("My bucket · ");
    expect(within(rows[0] as HTMLElement).queryByRole("button", { name: /Remove|Forget/ })).toBeNull();
    expect(rows[1].textContent).toContain("gone · ");
    fireEvent.click(within(rows[1] as HTMLElement).getByRole("button", { name: "Forget this link" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Its upload target is no longer set up here, so the clip stays online; the link is removed from this list.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Forget" }));
    await screen.findByText("Link forgotten");
    expect(host.callsOf("zavo_remove_upload")).toEqual([{ id: "id-1", url: "https://x/gone/r2" }]);
  });
});

describe("last-saved card and quick auto-start", () => {
  it.each([
    ["imports are ignored", [item(3, { kind: "import" }), item(1), item(2, { kind: "recording" })], "id-2"],
    ["the first on a tie", [item(1, { id: "a" }), item(1, { id: "b" })], "a"],
    ["only imports", [item(1, { kind: "import" })], null],
  ])("newest saved: %s", (_n, items, id) => expect(newestSaved(items)?.id ?? null).toBe(id));

  it("with only imports the card says so, and it has no Delete in its menu otherwise", async () => {
    const host = mockHost();
    host.reply("library_list", [item(2, { kind: "import" })]);
    const props = { askName: false, onAskName: () => {}, offerActions: false, onOfferActions: () => {}, onOpenLibrary: () => {} };
    const view = render(
      <AppProvider>
        <LastSavedCard {...props} />
        <ContextMenu />
      </AppProvider>,
    );
    await screen.findByText(/Your newest clip or recording appears here\./);
    view.unmount();
    host.reply("library_list", [item(2, { kind: "import", title: "Imported one" }), item(1, { title: "Saved one", kind: "recording" })]);
    render(
      <AppProvider>
        <LastSavedCard {...props} />
        <ContextMenu />
      </AppProvider>,
    );
    const title = (await screen.findByRole("textbox", { name: "Title — click to rename" })) as HTMLInputElement;
    expect(title.value).toBe("Saved one");
    expect(screen.getByText(/^Recording · /)).toBeTruthy();
    fireEvent.contextMenu(document.querySelector(".last-saved") as Element);
    expect(screen.getByRole("menuitem", { name: /Open folder location/ })).toBeTruthy();
    expect(screen.queryByRole("menuitem", { name: /Delete/ })).toBeNull();
  });

  it.each([
    [{ stopWhenClosed: true, reviewWhenClosed: true }, "review"],
    [{ stopWhenClosed: true, reviewWhenClosed: false }, "stop"],
    [{ stopWhenClosed: false, reviewWhenClosed: true }, "keep"],
    [{ stopWhenClosed: false }, "keep"],
  ])("close mode of %o is %s", (auto, mode) => expect(closeModeOf(auto)).toBe(mode));

  it.each([
    ["review", true, { stopWhenClosed: true, reviewWhenClosed: true }],
    ["stop", true, { stopWhenClosed: true, reviewWhenClosed: false }],
    ["keep", true, { stopWhenClosed: false, reviewWhenClosed: false }],
    ["stop", false, { stopWhenClosed: true }],
    ["keep", false, { stopWhenClosed: false }],
  ] as const)("choosing %s (settings with review: %s) writes %o", (mode, hasReview, fields) => expect(closeModeFields(mode, hasReview)).toEqual(fields));

  it("the panel shows chips for supported triggers only and names the close modes", () => {
    const set = vi.fn();
    const auto = { ...sampleSettings().autoCapture, enabled: true, apps: ["game.exe", "x.exe"], stopWhenClosed: true, reviewWhenClosed: false };
    render(
      <AutoCapturePanel auto={auto} support={{ steamGames: false, chosenApps: true, fullscreenGames: true, steamInstalled: false, waylandSession: false, screenCast: false, globalShortcuts: false }} set={set} onOpenSettings={() => {}} />,
    );
    const chips = within(screen.getByRole("group", { name: "What starts capture" }));
    expect(chips.queryByText("Steam games")).toBeNull();
    expect(chips.getByText("Chosen apps (2)").getAttribute("title")).toBe("game.exe, x.exe");
    expect(chips.getByText("Full screen").getAttribute("title")).toBe("A guess: any game running full screen");
    const close = screen.getByRole("combobox", { name: "When it closes" }) as HTMLSelectElement;
    expect([...close.options].map((o) => o.text)).toEqual(["Open Vuvido, then stop", "Stop, drop the buffer", "Keep capturing"]);
    expect(close.value).toBe("stop");
    fireEvent.change(close, { target: { value: "review" } });
    expect(set.mock.calls).toEqual([["reviewWhenClosed", true]]);
  });
});
