import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { S3Target, ServerTarget, TargetConfig, UploadMeta } from "../../bridge/types";
import { mockHost, sampleItem, sampleSettings } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import { defaultUploadTarget, progressText, UploadDialog, uploadMeta, type UploadForm } from "./UploadDialog";

const server: ServerTarget = { kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" };
const bucket: S3Target = {
  kind: "s3", id: "s3-a", label: "My bucket", endpoint: "https://r2.test", region: "auto", bucket: "clips",
  accessKey: "AK", publicBaseUrl: "https://cdn.test", prefix: "clips", pathStyle: false,
};
const item = sampleItem({ id: "CLIP1", title: "Ace round", sizeBytes: 2 * 1024 * 1024, durationSeconds: 12.5 });
const form = (over: Partial<UploadForm> = {}): UploadForm => ({ title: "", description: "", gameSlug: "", tags: "", visibility: "unlisted", ...over });

beforeEach(() => {
  Object.defineProperty(navigator, "clipboard", { value: { writeText: vi.fn(async () => {}) }, configurable: true });
});

describe("the upload details", () => {
  it.each<[string, UploadForm, boolean, Partial<UploadMeta>]>([
    ["tags split at commas, trimmed, empty pieces dropped", form({ title: "T", tags: " speedrun, ,clutch ,," }), true, { tags: ["speedrun", "clutch"] }],
    ["a spaces-only title gives the item's title", form({ title: "   " }), true, { title: "Ace round" }],
    ["a title is trimmed", form({ title: "  Clutch  " }), true, { title: "Clutch" }],
    ["an empty description is null", form({ description: "  " }), true, { description: null }],
    ["a description is trimmed", form({ description: " gg " }), true, { description: "gg" }],
    ["a game for a server", form({ gameSlug: "quake" }), true, { gameSlug: "quake" }],
    ["no game for a bucket", form({ gameSlug: "quake" }), false, { gameSlug: null }],
    ["no game chosen", form(), true, { gameSlug: null, tags: [] }],
    ["visibility as chosen", form({ visibility: "public" }), false, { visibility: "public" }],
  ])("%s", (_name, input, isServer, expected) => {
    expect(uploadMeta(input, item, isServer)).toMatchObject(expected);
  });

  it.each<[string, TargetConfig[], string]>([
    ["a bucket first and a server second opens on the server", [bucket, server], "zavo"],
    ["only buckets: the first", [bucket, { ...bucket, id: "s3-b" }], "s3-a"],
    ["no targets: none", [], ""],
  ])("%s", (_name, targets, id) => {
    expect(defaultUploadTarget(targets)).toBe(id);
  });

  it.each([
    [null, true, "Starting…"],
    [{ id: "CLIP1", targetId: "zavo", uploadedBytes: 512 * 1024, totalBytes: 2 * 1024 * 1024 }, true, "512 KB of 2.0 MB · 25%"],
    [{ id: "CLIP1", targetId: "zavo", uploadedBytes: 2 * 1024 * 1024 - 1, totalBytes: 2 * 1024 * 1024 }, true, "2.0 MB of 2.0 MB · 99%"],
    [{ id: "CLIP1", targetId: "zavo", uploadedBytes: 10, totalBytes: 10 }, true, "Processing on the server…"],
    [{ id: "CLIP1", targetId: "s3-a", uploadedBytes: 10, totalBytes: 10 }, false, "Finishing…"],
    [{ id: "CLIP1", targetId: "s3-a", uploadedBytes: 0, totalBytes: 0 }, false, "0 B of 0 B · 0%"],
  ])("progress %o (server %s) reads %s", (event, isServer, text) => {
    expect(progressText(event, isServer)).toBe(text);
  });
});

async function open(targets: TargetConfig[], setup: (host: MockIpc) => void = () => {}) {
  const host = mockHost({ settings: sampleSettings({ targets }) });
  host.reply("target_has_secret", true).reply("hushreels_games", [{ slug: "quake", title: "Quake" }, { slug: "doom", title: "Doom" }]);
  setup(host);
  const onClose = vi.fn();
  render(
    <AppProvider>
      <UploadDialog item={item} onClose={onClose} />
      <Toasts />
    </AppProvider>,
  );
  await waitFor(() => expect(targetSelect().options).toHaveLength(targets.length));
  return { host, onClose };
}

const uploadButton = () => screen.getByRole("button", { name: /^(Upload|Retry)$/ }) as HTMLButtonElement;
const targetSelect = () => screen.getByRole("combobox", { name: "Target" }) as HTMLSelectElement;
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);

describe("UploadDialog", () => {
  it("opens on the server target, focused, and sends the details with the chosen game", async () => {
    const { host } = await open([bucket, server], (h) => h.reply("upload", { url: "https://clips.test/c/1", remoteId: "r1", processing: false }));
    expect([...targetSelect().options].map((o) => o.textContent)).toEqual(["My bucket (S3 bucket)", "Zavo (Zavo server)"]);
    await waitFor(() => expect(targetSelect().value).toBe("zavo"));
    expect(document.activeElement).toBe(targetSelect());
    const game = (await screen.findByRole("combobox", { name: "Game" })) as HTMLSelectElement;
    await waitFor(() => expect(game.disabled).toBe(false));
    expect(host.callsOf("hushreels_games")).toEqual([{ baseUrl: "https://clips.test" }]);
    fireEvent.change(game, { target: { value: "quake" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Tags" }), { target: { value: " speedrun, ,clutch ,," } });
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.click(uploadButton());
    await screen.findByText("Uploaded to Zavo.");
    expect(host.callsOf("upload")).toEqual([
      { id: "CLIP1", targetId: "zavo", meta: { title: "Ace round", description: null, gameSlug: "quake", tags: ["speedrun", "clutch"], visibility: "unlisted" } },
    ]);
    await waitFor(() => expect(toasts()).toContain("Zavo link copied — paste it in Discord to play it there"));
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith("https://clips.test/c/1");
  });

  it("without targets the select is empty and Upload is disabled", async () => {
    const { host } = await open([]);
    expect(targetSelect().options).toHaveLength(0);
    expect(uploadButton().disabled).toBe(true);
    await act(async () => host.idle());
    expect(host.callsOf("target_has_secret")).toEqual([]);
  });

  it("switching to a bucket hides the server fields, clears the game and follows the bucket's key", async () => {
    const { host } = await open([server, bucket], (h) => h.reply("target_has_secret", ({ targetId }) => {
      if (targetId === "s3-a") throw { code: "keyring", message: "no keyring" };
      return true;
    }).reply("upload", { url: "https://cdn.test/clips/a.mp4", processing: false }));
    const game = (await screen.findByRole("combobox", { name: "Game" })) as HTMLSelectElement;
    await waitFor(() => expect(game.options[0].textContent).toBe("None"));
    fireEvent.change(game, { target: { value: "doom" } });
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.change(targetSelect(), { target: { value: "s3-a" } });
    expect(screen.queryByRole("combobox", { name: "Game" })).toBeNull();
    expect(screen.queryByRole("textbox", { name: "Description" })).toBeNull();
    expect(screen.queryByRole("radiogroup", { name: "Visibility" })).toBeNull();
    expect(screen.queryByRole("textbox", { name: "Tags" })).toBeNull();
    // a failed key check counts as no key
    await screen.findByText("No key stored for this target. Add it in Settings.");
    expect(uploadButton().disabled).toBe(true);
    expect(document.querySelector(".upload-facts")!.textContent).toBe(
      "2.0 MB · 13 s · the link is the bucket's public URL; the bucket must allow public reads",
    );
    // back on the server the game starts empty again
    fireEvent.change(targetSelect(), { target: { value: "zavo" } });
    await waitFor(() => expect((screen.getByRole("combobox", { name: "Game" }) as HTMLSelectElement).value).toBe(""));
    expect(screen.queryByText("No key stored for this target. Add it in Settings.")).toBeNull();
    expect(host.callsOf("target_has_secret").map((a) => a.targetId)).toEqual(["zavo", "s3-a", "zavo"]);
  });

  it("a server without a key warns; a failed games request leaves only None", async () => {
    await open([server], (h) => h.reply("target_has_secret", false).reject("hushreels_games", { code: "network", message: "offline" }));
    await screen.findByText("Not signed in to this server. Sign in under Settings → Zavo.");
    const game = (await screen.findByRole("combobox", { name: "Game" })) as HTMLSelectElement;
    await waitFor(() => expect(game.disabled).toBe(false));
    expect([...game.options].map((o) => o.textContent)).toEqual(["None"]);
    expect(uploadButton().disabled).toBe(true);
  });

  it("only events of this item and this target move the bar", async () => {
    let finish: (v: unknown) => void = () => {};
    const { host } = await open([server, bucket], (h) => h.reply("upload", () => new Promise((r) => (finish = r))));
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.click(uploadButton());
    await screen.findByText("Starting…");
    const bar = () => screen.getByRole("progressbar", { name: "Upload progress" });
    host.emit("clips://upload-progress", { id: "CLIP1", targetId: "s3-a", uploadedBytes: 9, totalBytes: 10 });
    host.emit("clips://upload-progress", { id: "OTHER", targetId: "zavo", uploadedBytes: 9, totalBytes: 10 });
    expect(bar().getAttribute("aria-valuenow")).toBe("0");
    expect(screen.getByText("Starting…")).toBeTruthy();
    host.emit("clips://upload-progress", { id: "CLIP1", targetId: "zavo", uploadedBytes: 1024 * 1024, totalBytes: 2 * 1024 * 1024 });
    await waitFor(() => expect(bar().getAttribute("aria-valuenow")).toBe("50"));
    expect(screen.getByText("1.0 MB of 2.0 MB · 50%")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close" }).title).toBe("The upload carries on; its progress shows on the clip");
    expect(targetSelect().disabled).toBe(true);
    host.emit("clips://upload-progress", { id: "CLIP1", targetId: "zavo", uploadedBytes: 2 * 1024 * 1024, totalBytes: 2 * 1024 * 1024 });
    await screen.findByText("Processing on the server…");
    finish({ url: "https://clips.test/c/2", remoteId: "r2", processing: false });
    await screen.findByText("Uploaded to Zavo.");
  });

  it("a failed upload shows its message and Retry runs it again", async () => {
    let calls = 0;
    const { host } = await open([server], (h) =>
      h.reply("upload", () => {
        calls += 1;
        if (calls === 1) throw { code: "api", message: "The server refused the clip (413)." };
        return { url: "https://clips.test/c/3", processing: false };
      }),
    );
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.click(uploadButton());
    expect((await screen.findByRole("alert")).textContent).toContain("The server refused the clip (413).");
    expect(uploadButton().textContent).toBe("Retry");
    fireEvent.click(uploadButton());
    await screen.findByText("Uploaded to Zavo.");
    expect(host.callsOf("upload")).toHaveLength(2);
  });

  it("an S3 link is forgotten from the registry and toasts Link copied", async () => {
    const { serverLinkOf } = await import("../../server/uploads");
    await open([bucket, server], (h) => h.reply("upload", { url: "https://cdn.test/clips/x.mp4", processing: false }));
    fireEvent.change(targetSelect(), { target: { value: "s3-a" } });
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.click(uploadButton());
    await screen.findByText("Uploaded to My bucket.");
    await waitFor(() => expect(toasts()).toContain("Link copied"));
    // the bucket's link never becomes the item's clip-server link
    expect(serverLinkOf(item, sampleSettings({ targets: [{ ...server, id: "s3-a" }] }))).toBeUndefined();
    expect(within(document.querySelector(".command") as HTMLElement).getByText("https://cdn.test/clips/x.mp4")).toBeTruthy();
  });

  it("a target picked the moment the targets show stays picked and gets the upload", async () => {
    const host = mockHost({ settings: sampleSettings({ targets: [bucket, server] }) });
    host.reply("target_has_secret", true).reply("upload", { url: "https://cdn.test/clips/x.mp4", processing: false });
    // The pick comes as soon as the list shows, before the page has settled after the settings arrived.
    const picked = new Promise<void>((resolve) => {
      const observer = new MutationObserver(() => {
        const select = screen.queryByRole("combobox", { name: "Target" }) as HTMLSelectElement | null;
        if (!select || select.options.length < 2) return;
        observer.disconnect();
        fireEvent.change(select, { target: { value: "s3-a" } });
        resolve();
      });
      observer.observe(document.body, { childList: true, subtree: true });
    });
    render(
      <AppProvider>
        <UploadDialog item={item} onClose={() => {}} />
        <Toasts />
      </AppProvider>,
    );
    await picked;
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    expect(targetSelect().value).toBe("s3-a");
    fireEvent.click(uploadButton());
    await screen.findByText("Uploaded to My bucket.");
    expect(host.callsOf("upload").map((call) => call.targetId)).toEqual(["s3-a"]);
  });

  it("refuses a second upload of an item already uploading", async () => {
    const { runUpload } = await import("../../server/uploads");
    const { host } = await open([server]);
    const elsewhere = runUpload("CLIP1", "zavo", () => new Promise(() => {}), () => {});
    void elsewhere;
    await waitFor(() => expect(uploadButton().disabled).toBe(false));
    fireEvent.click(uploadButton());
    await waitFor(() => expect(toasts()).toContain("This clip is already uploading"));
    expect(host.callsOf("upload")).toEqual([]);
  });
});
