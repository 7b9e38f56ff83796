import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../app/AppProvider";
import type { MockIpc } from "../bridge/mock";
import type { ExportResult, LibraryItem } from "../bridge/types";
import { resetServerAccount } from "../server/account";
import { mockHost, sampleItem } from "../test/fixtures";
import { Toasts } from "../ui/controls";
import { ClipSavedDialog } from "./ClipSavedDialog";
import { clipMenuItems } from "./clipMenuItems";
import { CopyMenu, placeCopyMenu } from "./CopyMenu";
import { copySizeChoices, copyTargetBytes, DEFAULT_COPY_SIZES, exportFileName, fitsAsIs, formatBitrate, parseCopySizes } from "./copySizes";
import { ExportDialog, exportChoices, preselectedChoice, startingCustomMb } from "./ExportDialog";
import { openExternalLink } from "./openExternalLink";
import { useClipCopy } from "./useClipCopy";
import { uploadProgressText } from "./useServerLink";

const MB = 1_000_000;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const exported = (over: Partial<ExportResult> = {}): ExportResult => ({ path: "/home/player/Videos/Zavo/exports/clip (discord).mp4", sizeBytes: 9_500_000, width: 1280, height: 720, durationSeconds: 30, ...over });

beforeEach(() => {
  resetServerAccount();
});

describe("parseCopySizes", () => {
  const long = "x".repeat(50);
  it.each([
    ["missing", null, DEFAULT_COPY_SIZES],
    ["not JSON", "{nope", DEFAULT_COPY_SIZES],
    ["not a list", '{"name":"A","mb":5}', DEFAULT_COPY_SIZES],
    ["an empty list stays empty", "[]", []],
    ["a blank name is kept (the choices leave it out)", '[{"name":"  ","mb":5}]', [{ name: "  ", mb: 5 }]],
    ["mb 0, below 0 or not a number drops the entry", '[{"name":"A","mb":0},{"name":"B","mb":-3},{"name":"C","mb":"x"},{"name":"D","mb":8}]', [{ name: "D", mb: 8 }]],
    ["a name that is not a text drops the entry", '[{"name":5,"mb":5},{"mb":5}]', []],
    ["0.4 becomes 1, 250000 becomes 100000, 2.5 rounds up", '[{"name":"A","mb":0.4},{"name":"B","mb":250000},{"name":"C","mb":2.5}]', [{ name: "A", mb: 1 }, { name: "B", mb: 100000 }, { name: "C", mb: 3 }]],
    ["a name of 50 characters is cut to 40", JSON.stringify([{ name: long, mb: 1 }]), [{ name: "x".repeat(40), mb: 1 }]],
  ])("%s", (_name, text, sizes) => expect(parseCopySizes(text)).toEqual(sizes));

  it("keeps the first 12 of 13 entries", () => {
    const thirteen = Array.from({ length: 13 }, (_, i) => ({ name: `S${i}`, mb: i + 1 }));
    const parsed = parseCopySizes(JSON.stringify(thirteen));
    expect(parsed).toHaveLength(12);
    expect(parsed.at(-1)).toEqual({ name: "S11", mb: 12 });
  });

  it("the choices leave out blank names and count ids after them; whole thousands read as GB", () => {
    expect(copySizeChoices([{ name: " ", mb: 5 }, { name: " Big ", mb: 2000 }, { name: "Odd", mb: 1500 }])).toEqual([
      { id: "size-0", label: "Big · 2 GB", limit: 2_000_000_000 },
      { id: "size-1", label: "Odd · 1500 MB", limit: 1_500_000_000 },
    ]);
  });

  it("the choices come from the stored preference, else the defaults", () => {
    expect(copySizeChoices().map((c) => c.label)).toEqual(["Discord · 10 MB", "Nitro Basic · 50 MB", "Nitro · 500 MB", "WhatsApp · 16 MB"]);
    window.localStorage.setItem("zavo.copySizes", '[{"name":"Mail","mb":25}]');
    expect(copySizeChoices()).toEqual([{ id: "size-0", label: "Mail · 25 MB", limit: 25 * MB }]);
  });
});

describe("the fit rule and the texts", () => {
  it.each([
    [9_700_000, 10 * MB, true],
    [9_700_001, 10 * MB, false],
    [9_800_000, 10 * MB, false],
  ])("%s bytes fit %s: %s", (size, limit, fits) => expect(fitsAsIs(size, limit)).toBe(fits));

  it("a file that does not fit is shrunk to 97 % of the limit, rounded down", () => {
    expect(copyTargetBytes(10 * MB)).toBe(9_700_000);
    expect(copyTargetBytes(16_666_667)).toBe(16_166_666);
  });

  it.each([
    ["Clip: 12/05 *final*", " (discord)", "Clip 12 05 final (discord).mp4"],
    ['a<b>c"d\\e|f?g\u0001h\u001fi', "", "a b c d e f g h i.mp4"],
    ["  \t ", " (3 MB)", "clip (3 MB).mp4"],
    ["***", "", "clip.mp4"],
  ])("exportFileName(%j, %j) is %j", (title, note, name) => expect(exportFileName(title, note)).toBe(name));

  it.each([
    [970_000, 60, "129 kbps"],
    [125_000, 1, "1.0 Mbps"],
    [124_999, 1, "1000 kbps"],
    [9_700_000, 30, "2.6 Mbps"],
    [1000, 0, "8 kbps"],
    [5_000_000, 0.5, "40.0 Mbps"],
  ])("formatBitrate(%s, %s) is %s", (bytes, seconds, text) => expect(formatBitrate(bytes, seconds)).toBe(text));

  it.each([
    [{ fraction: 0.424, processing: false }, "Uploading to Zavo… 42%"],
    [{ fraction: 0.425, processing: false }, "Uploading to Zavo… 43%"],
    [{ fraction: 1, processing: true }, "Processing on the server…"],
  ])("uploadProgressText(%j)", (progress, text) => expect(uploadProgressText(progress)).toBe(text));
});

describe("the export dialog's choices", () => {
  it.each([
    ["a 30 MB clip opens on Discord with 15 MB", 30 * MB, "size-0", 15],
    ["a 4 MB clip opens on Original with 2 MB", 4 * MB, "original", 2],
    ["a 1.5 MB clip starts the custom size at 1", 1_500_000, "original", 1],
    ["a 900 MB clip starts the custom size at 25", 900 * MB, "size-0", 25],
  ])("%s", (_name, size, chosen, custom) => {
    expect(preselectedChoice(exportChoices(), size)).toBe(chosen);
    expect(startingCustomMb(size)).toBe(custom);
  });

  it("split the copy sizes into label and note, between Original and Custom size", () => {
    expect(exportChoices().map((c) => [c.label, c.note])).toEqual([
      ["Original", "No re-encode"],
      ["Discord", "10 MB"],
      ["Nitro Basic", "50 MB"],
      ["Nitro", "500 MB"],
      ["WhatsApp", "16 MB"],
      ["Custom size", "Fit under"],
    ]);
  });

  it("the smallest limit decides, wherever it is in the list; none gives Original", () => {
    window.localStorage.setItem("zavo.copySizes", '[{"name":"Big","mb":100},{"name":"Small","mb":8}]');
    expect(preselectedChoice(exportChoices(), 30 * MB)).toBe("size-1");
    window.localStorage.setItem("zavo.copySizes", "[]");
    expect(preselectedChoice(exportChoices(), 30 * MB)).toBe("original");
  });
});

describe("clipMenuItems", () => {
  const noop = () => {};
  const labels = (items: ReturnType<typeof clipMenuItems>) => items.map((i) => (typeof i === "string" ? i : `${i.label}${i.note ? ` [${i.note}]` : ""}${i.disabled ? " (off)" : ""}`));
  it("lists the actions in order, with notes on the sizes", () => {
    window.localStorage.setItem("zavo.copySizes", '[{"name":"Discord","mb":10},{"name":"Nitro","mb":500}]');
    const items = clipMenuItems(sampleItem({ sizeBytes: 12 * MB }), {
      onOpen: noop,
      onRename: noop,
      onCopy: noop,
      onExport: noop,
      onReveal: noop,
      onDelete: noop,
      zavo: { label: "Upload & copy Zavo link", busy: false, run: noop, upload: noop },
    });
    expect(labels(items)).toEqual([
      "Open",
      "Rename [F2]",
      "separator",
      "Copy [11 MB]",
      "Copy sized for",
      "Discord · 10 MB [shrink]",
      "Nitro · 500 MB [fits as is]",
      "separator",
      "Upload & copy Zavo link",
      "Upload to Zavo",
      "separator",
      "Export…",
      "Open folder location",
      "separator",
      "Delete [Del]",
    ]);
  });

  it("while uploading the server entry is off and offers no upload; no sizes, no heading; no delete, no danger", () => {
    window.localStorage.setItem("zavo.copySizes", "[]");
    const onCopy = vi.fn();
    const items = clipMenuItems(sampleItem(), { onOpen: noop, onRename: noop, onCopy, onExport: noop, onReveal: noop, zavo: { label: "Copy Zavo link", busy: true, run: noop, upload: noop } });
    expect(labels(items)).toEqual(["Open", "Rename [F2]", "separator", "Copy [977 KB]", "separator", "Uploading to Zavo… (off)", "separator", "Export…", "Open folder location"]);
    const copy = items[3];
    if (typeof copy !== "string") copy.action();
    expect(onCopy).toHaveBeenCalledWith(null);
  });
});

describe("placeCopyMenu", () => {
  const viewport = { width: 1280, height: 800 };
  it.each([
    ["below the anchor, right edges aligned", { top: 100, bottom: 124, right: 600 }, 150, { top: 128, left: 368 }],
    ["above when it would pass the bottom", { top: 700, bottom: 724, right: 600 }, 150, { top: 546, left: 368 }],
    ["exactly to the bottom still fits below", { top: 622, bottom: 646, right: 600 }, 150, { top: 650, left: 368 }],
    ["kept 8 px from the left", { top: 100, bottom: 124, right: 120 }, 150, { top: 128, left: 8 }],
    ["kept within the window width minus 240", { top: 100, bottom: 124, right: 1279 }, 150, { top: 128, left: 1040 }],
  ])("%s", (_name, anchor, height, place) => expect(placeCopyMenu(anchor, height, viewport)).toEqual(place));
});

function withApp(node: React.ReactNode) {
  return render(
    <AppProvider>
      {node}
      <Toasts />
    </AppProvider>,
  );
}

const toastText = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);

function CopyProbe({ item, limit }: { item: LibraryItem; limit: number | null }) {
  const { copyFile, copying, progressFor } = useClipCopy();
  return (
    <div>
      <button type="button" onClick={() => void copyFile(item, limit)}>
        go
      </button>
      <span data-testid="progress">{copying ? `${copying.id} ${progressFor(item.id)}` : "idle"}</span>
    </div>
  );
}

describe("useClipCopy", () => {
  let host: MockIpc;
  beforeEach(() => {
    host = mockHost();
    host.reply("clipboard_copy_file", null);
  });

  it("a clip of 9,600,000 bytes fits Discord and is copied as it is", async () => {
    withApp(<CopyProbe item={sampleItem({ sizeBytes: 9_600_000 })} limit={10 * MB} />);
    fireEvent.click(screen.getByText("go"));
    await waitFor(() => expect(toastText()).toContain("Copied — already fits (9.2 MB)"));
    expect(host.callsOf("library_export")).toEqual([]);
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: sampleItem().path }]);
  });

  it("without a limit the file is copied as it is", async () => {
    withApp(<CopyProbe item={sampleItem({ sizeBytes: 90 * MB })} limit={null} />);
    fireEvent.click(screen.getByText("go"));
    await waitFor(() => expect(toastText()).toContain("Copied to the clipboard — paste it into a chat or folder"));
    expect(host.callsOf("library_export")).toEqual([]);
  });

  it("a clip of 9,800,000 bytes is shrunk to 9,700,000 and the export is copied; progress follows its id; a second shrink is refused", async () => {
    const running = deferred<ExportResult>();
    host.reply("library_export", () => running.promise);
    const item = sampleItem({ sizeBytes: 9_800_000 });
    withApp(<CopyProbe item={item} limit={10 * MB} />);
    fireEvent.click(screen.getByText("go"));
    await waitFor(() => expect(host.callsOf("library_export")).toEqual([{ id: item.id, targetBytes: 9_700_000, dest: null }]));
    expect(screen.getByTestId("progress").textContent).toBe(`${item.id} 0`);
    act(() => host.emit("clips://export-progress", { id: "someone-else", fraction: 0.9 }));
    act(() => host.emit("clips://export-progress", { id: item.id, fraction: 0.4 }));
    expect(screen.getByTestId("progress").textContent).toBe(`${item.id} 0.4`);

    fireEvent.click(screen.getByText("go"));
    await waitFor(() => expect(toastText()).toContain("Another copy is still being made."));
    expect(host.callsOf("library_export")).toHaveLength(1);

    running.resolve(exported());
    await waitFor(() => expect(toastText()).toContain("Copied at 9.1 MB — paste it into Discord"));
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: exported().path }]);
    expect(screen.getByTestId("progress").textContent).toBe("idle");
  });

  it("a failed shrink is an error toast, clears the progress and copies nothing", async () => {
    host.reject("library_export", { code: "ffmpeg", message: "FFmpeg failed." });
    withApp(<CopyProbe item={sampleItem({ sizeBytes: 30 * MB })} limit={10 * MB} />);
    fireEvent.click(screen.getByText("go"));
    await waitFor(() => expect(toastText()).toContain("FFmpeg failed."));
    expect(screen.getByTestId("progress").textContent).toBe("idle");
    expect(host.callsOf("clipboard_copy_file")).toEqual([]);
  });
});

describe("CopyMenu", () => {
  it("each variant names its buttons; the menu lists the original, the server entry and the sizes, and calls back with a limit", () => {
    window.localStorage.setItem("zavo.copySizes", '[{"name":"Discord","mb":10}]');
    const onCopy = vi.fn();
    const onCopyLink = vi.fn();
    const { rerender } = render(<CopyMenu variant="card" title="Ace" sizeBytes={20 * MB} onCopy={onCopy} />);
    fireEvent.click(screen.getByRole("button", { name: "Copy Ace to clipboard" }));
    expect(onCopy).toHaveBeenLastCalledWith(null);
    expect(screen.getByRole("button", { name: "Copy Ace at a smaller size" }).title).toBe("Copy at a smaller size");

    rerender(<CopyMenu variant="save" onCopy={onCopy} zavo={{ label: "Upload & copy Zavo link", busy: false, onCopyLink }} />);
    expect(screen.getByRole("button", { name: "Save & copy" }).title).toBe("Save the clip and copy the file to the clipboard");
    const more = screen.getByRole("button", { name: "Save and copy at a smaller size" });
    expect(more.title).toBe("Save and copy at a smaller size or as a Zavo link");
    fireEvent.click(more);
    const menu = screen.getByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["Save and copy original", "Upload & copy Zavo link", "Discord · 10 MB"]);
    expect(menu.textContent).toContain("Save and copy sized for");
    expect(menu.style.width).toBe("232px");
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Upload & copy Zavo link" }));
    expect(onCopyLink).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();

    rerender(<CopyMenu variant="detail" sizeBytes={9 * MB} onCopy={onCopy} zavo={{ label: "Copy Zavo link", busy: true, progress: "Uploading to Zavo… 40%", onCopyLink }} />);
    expect(screen.getByRole("button", { name: "Copy" }).title).toBe("Copy the file to the clipboard");
    const detailMore = screen.getByRole("button", { name: "Copy at a smaller size" });
    expect(detailMore.title).toBe("Uploading to Zavo… 40%");
    expect(within(detailMore).getByRole("status", { name: "Uploading to Zavo" })).toBeTruthy();
    fireEvent.click(detailMore);
    const items = within(screen.getByRole("menu")).getAllByRole("menuitem");
    expect(items.map((b) => b.textContent)).toEqual(["Copy original8.6 MB", "Uploading to Zavo… 40%", "Discord · 10 MBfits as is"]);
    expect((items[1] as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(items[2]);
    expect(onCopy).toHaveBeenLastCalledWith(10 * MB);
  });

  it("a server entry that waits for the upload stays pressable while it runs", () => {
    const onCopyLink = vi.fn();
    render(<CopyMenu variant="card" title="Ace" onCopy={() => {}} zavo={{ label: "Upload & copy Zavo link", busy: true, progress: "Processing on the server…", onCopyLink, waitsForUpload: true }} />);
    fireEvent.click(screen.getByRole("button", { name: "Copy Ace at a smaller size" }));
    const entry = within(screen.getByRole("menu")).getByRole("menuitem", { name: /Processing on the server…/ }) as HTMLButtonElement;
    expect(entry.disabled).toBe(false);
    fireEvent.click(entry);
    expect(onCopyLink).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("takes the focus on its first button, cycles with Up and Down, and closes on Escape (which goes no further), outside presses, resize and scroll", async () => {
    const outer = vi.fn();
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && outer();
    window.addEventListener("keydown", onKey);
    try {
      render(<CopyMenu sizeBytes={5 * MB} onCopy={() => {}} />);
      const more = screen.getByRole("button", { name: "Copy at a smaller size" });
      const open = async () => {
        fireEvent.click(more);
        await waitFor(() => expect(document.activeElement?.textContent).toMatch(/^Copy original/));
      };
      await open();
      const items = within(screen.getByRole("menu")).getAllByRole("menuitem");
      fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
      expect(document.activeElement).toBe(items.at(-1));
      fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
      expect(document.activeElement).toBe(items[0]);
      fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
      expect(document.activeElement).toBe(items[1]);
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(screen.queryByRole("menu")).toBeNull();
      expect(outer).not.toHaveBeenCalled();

      for (const close of [() => fireEvent.mouseDown(document.body), () => fireEvent(window, new Event("resize")), () => fireEvent.scroll(document)]) {
        await open();
        close();
        expect(screen.queryByRole("menu")).toBeNull();
      }
      // a press inside the menu keeps it
      await open();
      fireEvent.mouseDown(screen.getByRole("menu"));
      expect(screen.getByRole("menu")).toBeTruthy();
    } finally {
      window.removeEventListener("keydown", onKey);
    }
  });

  it("disabled disables every button", () => {
    render(<CopyMenu variant="card" title="Ace" disabled onCopy={() => {}} />);
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("ExportDialog", () => {
  let host: MockIpc;
  beforeEach(() => {
    host = mockHost();
    host.reply("clipboard_copy_file", null);
  });
  const side = (label: string) => screen.getByText(label, { selector: ".export-choice-label" }).closest("label")!.querySelector(".export-choice-side")!.textContent;

  it("a 60 s clip of 20 MB at a custom 1 MB aims at 970,000 bytes, about 129 kbps, and warns of a blurry result", async () => {
    withApp(<ExportDialog item={sampleItem({ sizeBytes: 20 * MB, durationSeconds: 60 })} onClose={() => {}} />);
    expect((screen.getByRole("radio", { name: /Discord/ }) as HTMLInputElement).checked).toBe(true);
    expect(side("Original")).toBe("19 MB");
    expect(side("Discord")).toBe("≈ 1.3 Mbps");
    expect(side("Nitro")).toBe("Already fits");
    expect(screen.queryByText(/expect a blurry result/)).toBeNull();
    const custom = document.getElementById("export-custom-mb") as HTMLInputElement;
    expect(custom.value).toBe("10");
    fireEvent.mouseDown(custom);
    expect((screen.getByRole("radio", { name: /Custom size/ }) as HTMLInputElement).checked).toBe(true);
    fireEvent.change(custom, { target: { value: "1" } });
    fireEvent.blur(custom);
    await waitFor(() => expect(side("Custom size")).toBe("≈ 129 kbps"));
    expect(screen.getByText(/expect a blurry result/).textContent).toBe(" That size is very small for a 60 s clip; expect a blurry result. Trim it first for better quality.");

    host.reply("library_export", exported({ sizeBytes: 960_000, width: 640, height: 360 }));
    fireEvent.click(screen.getByRole("button", { name: "Copy to clipboard" }));
    await waitFor(() => expect(screen.getByText("Copied to the clipboard — paste it into Discord, a chat or a folder.")).toBeTruthy());
    expect(host.callsOf("library_export")).toEqual([{ id: sampleItem().id, targetBytes: 970_000, dest: null }]);
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: exported().path }]);
    expect(screen.getByText("938 KB · 640×360")).toBeTruthy();
  });

  it("Save as… proposes a safe name and the MP4 filter, locks while re-encoding with its progress, then shows the path", async () => {
    const running = deferred<ExportResult>();
    host.reply("plugin:dialog|save", "/home/player/Desktop/mine.mp4").reply("library_export", () => running.promise);
    const onClose = vi.fn();
    withApp(<ExportDialog item={sampleItem({ title: "Clip: 12/05 *final*", sizeBytes: 30 * MB })} onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Save as…" }));
    await waitFor(() => expect(host.callsOf("library_export")).toHaveLength(1));
    expect(host.callsOf("plugin:dialog|save")).toEqual([{ options: { title: "Save a copy", defaultPath: "Clip 12 05 final (discord).mp4", filters: [{ name: "MP4 video", extensions: ["mp4"] }] } }]);
    expect(host.callsOf("library_export")[0]).toEqual({ id: sampleItem().id, targetBytes: 9_700_000, dest: "/home/player/Desktop/mine.mp4" });
    expect(screen.getByText("Re-encoding to fit…")).toBeTruthy();
    act(() => host.emit("clips://export-progress", { id: sampleItem().id, fraction: 0.5 }));
    expect(screen.getByText("50%")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Export progress" }).getAttribute("aria-valuenow")).toBe("50");
    expect((screen.getByRole("button", { name: "Close dialog" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();

    running.resolve(exported({ path: "/home/player/Desktop/mine.mp4" }));
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());
    expect(screen.getByText("/home/player/Desktop/mine.mp4")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["", "Done"]);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onClose).toHaveBeenCalled();
  });

  it("names a custom size in the file name; no chosen path does nothing", async () => {
    host.reply("plugin:dialog|save", null);
    withApp(<ExportDialog item={sampleItem({ title: "Ace", sizeBytes: 30 * MB })} onClose={() => {}} />);
    fireEvent.click(screen.getByRole("radio", { name: /Custom size/ }));
    fireEvent.click(screen.getByRole("button", { name: "Save as…" }));
    await waitFor(() => expect(host.callsOf("plugin:dialog|save")).toHaveLength(1));
    expect((host.callsOf("plugin:dialog|save")[0].options as { defaultPath: string }).defaultPath).toBe("Ace (15 MB).mp4");
    expect(host.callsOf("library_export")).toEqual([]);
    expect(screen.getByRole("button", { name: "Save as…" })).toBeTruthy();
  });

  it("the original copies the clip's own file; a failure shows under the form and the buttons return", async () => {
    host.reject("clipboard_copy_file", { code: "io", message: "The clipboard is busy." });
    withApp(<ExportDialog item={sampleItem({ sizeBytes: 4 * MB })} onClose={() => {}} />);
    expect((screen.getByRole("radio", { name: /Original/ }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Copy to clipboard" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The clipboard is busy."));
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: sampleItem().path }]);
    expect(host.callsOf("library_export")).toEqual([]);
    expect(screen.getByRole("button", { name: "Copy to clipboard" })).toBeTruthy();
    expect(toastText()).toEqual([]);

    host.reply("clipboard_copy_file", null);
    fireEvent.click(screen.getByRole("button", { name: "Copy to clipboard" }));
    await waitFor(() => expect(screen.getByText("3.8 MB · original file")).toBeTruthy());
  });
});

describe("ClipSavedDialog", () => {
  let host: MockIpc;
  beforeEach(() => {
    host = mockHost();
    host.reply("clipboard_copy_file", null);
  });

  it("commits the typed name before the copy and copies the renamed clip", async () => {
    const renamed = sampleItem({ title: "Ace", path: "/home/player/Videos/Zavo/clips/Ace.mp4" });
    host.reply("library_rename", renamed);
    const onClose = vi.fn();
    withApp(<ClipSavedDialog item={sampleItem()} askName offerActions onExport={() => {}} onClose={onClose} />);
    const name = screen.getByLabelText("Clip title") as HTMLInputElement;
    expect(document.activeElement).toBe(name);
    expect(name.placeholder).toBe("Name this clip (optional)");
    expect(name.maxLength).toBe(200);
    fireEvent.change(name, { target: { value: "  Ace  " } });
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const order = host.calls.map((c) => c.cmd).filter((c) => c === "library_rename" || c === "clipboard_copy_file");
    expect(order).toEqual(["library_rename", "clipboard_copy_file"]);
    expect(host.callsOf("library_rename")).toEqual([{ id: sampleItem().id, title: "Ace" }]);
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: renamed.path }]);
  });

  it("a failed rename is a toast and the old clip is copied; Enter copies as it is and closes", async () => {
    host.reject("library_rename", { code: "io", message: "The name is taken." });
    const onClose = vi.fn();
    withApp(<ClipSavedDialog item={sampleItem()} askName offerActions onExport={() => {}} onClose={onClose} />);
    const name = screen.getByLabelText("Clip title");
    fireEvent.change(name, { target: { value: "Ace" } });
    fireEvent.keyDown(name, { key: "Enter" });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(toastText()).toContain("The name is taken.");
    expect(host.callsOf("clipboard_copy_file")).toEqual([{ path: sampleItem().path }]);
  });

  it("an empty name or the same title renames nothing; without actions Enter and Done only close", async () => {
    const onClose = vi.fn();
    withApp(<ClipSavedDialog item={sampleItem({ title: "Clip" })} askName offerActions={false} onExport={() => {}} onClose={onClose} />);
    expect(screen.queryByRole("group", { name: "Copy to clipboard" })).toBeNull();
    const name = screen.getByLabelText("Clip title");
    fireEvent.change(name, { target: { value: " Clip " } });
    fireEvent.keyDown(name, { key: "Enter" });
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(2));
    expect(host.callsOf("library_rename")).toEqual([]);
    expect(host.callsOf("clipboard_copy_file")).toEqual([]);
    expect((screen.getByRole("button", { name: "Done" }) as HTMLElement).className).toContain("btn-primary");
  });

  it("sizes read as one text with a check mark when the clip fits; a shrink locks the dialog with its progress", async () => {
    const running = deferred<ExportResult>();
    host.reply("library_export", () => running.promise);
    const item = sampleItem({ sizeBytes: 20 * MB, durationSeconds: 45 });
    const onClose = vi.fn();
    withApp(<ClipSavedDialog item={item} askName={false} offerActions onExport={() => {}} onClose={onClose} />);
    const group = screen.getByRole("group", { name: "Copy to clipboard" });
    expect(within(group).getAllByRole("button").map((b) => b.textContent)).toEqual([" Copy", "Discord 10 MB", "Nitro Basic 50 MB ✓", "Nitro 500 MB ✓", "WhatsApp 16 MB"]);
    expect(document.activeElement?.textContent).toBe(" Copy");
    expect(screen.getByRole("button", { name: "Discord 10 MB" }).title).toBe("Copy a version that fits Discord 10 MB");
    expect(screen.getByText(/✓ means/).textContent).toBe("✓ means the clip already fits that Discord limit and is copied as is.");
    expect(screen.getByText("0:45 · 19 MB")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Discord 10 MB" }));
    await waitFor(() => expect(screen.getByText("Shrinking to fit… 0%")).toBeTruthy());
    act(() => host.emit("clips://export-progress", { id: item.id, fraction: 0.25 }));
    expect(screen.getByText("Shrinking to fit… 25%")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Close dialog" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Done" }) as HTMLButtonElement).disabled).toBe(true);
    running.resolve(exported());
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.callsOf("library_export")).toEqual([{ id: item.id, targetBytes: 9_700_000, dest: null }]);
  });

  it("Open folder reveals the clip and stays; Export… hands the clip on", async () => {
    host.reply("library_reveal", null);
    const onExport = vi.fn();
    const onClose = vi.fn();
    withApp(<ClipSavedDialog item={sampleItem()} askName={false} offerActions onExport={onExport} onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await waitFor(() => expect(host.callsOf("library_reveal")).toEqual([{ id: sampleItem().id }]));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Export…" }));
    await waitFor(() => expect(onExport).toHaveBeenCalledWith(sampleItem()));
  });
});

describe("openExternalLink", () => {
  it("opens through the program; when that fails and no window opens, the reason is a toast", async () => {
    const host = mockHost();
    const toast = vi.fn();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    host.reply("open_link", null);
    await openExternalLink("https://zavo.app/c/1", toast);
    expect(open).not.toHaveBeenCalled();
    expect(host.callsOf("open_link")).toEqual([{ url: "https://zavo.app/c/1" }]);

    host.reject("open_link", { code: "io", message: "No browser is set up to open links." });
    await openExternalLink("https://zavo.app/c/1", toast);
    expect(open).toHaveBeenCalledWith("https://zavo.app/c/1", "_blank", "noopener,noreferrer");
    expect(toast).toHaveBeenCalledWith("error", "No browser is set up to open links.");

    open.mockReturnValue({} as Window);
    toast.mockClear();
    await openExternalLink("https://zavo.app/c/2", toast);
    expect(toast).not.toHaveBeenCalled();
  });
});
