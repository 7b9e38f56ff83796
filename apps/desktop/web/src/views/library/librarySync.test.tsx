import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import type { MockIpc } from "../../bridge/mock";
import type { LibraryItem } from "../../bridge/types";
import { mockHost, sampleItem } from "../../test/fixtures";
import { LastSavedCard } from "../capture/LastSavedCard";
import { loadingText } from "./LibraryHeader";
import { LibrarySync, mergeItems } from "./librarySync";
import { LibraryView } from "./LibraryView";

const item = (n: number, over: Partial<LibraryItem> = {}) =>
  sampleItem({ id: `id-${n}`, title: `Clip ${n}`, path: `/lib/clips/${n}.mp4`, createdAt: `2026-03-0${n}T10:00:00Z`, thumbnail: `/lib/thumbs/${n}.jpg`, ...over });

const ids = (items: LibraryItem[] | null) => items?.map((i) => i.id) ?? null;

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((a) => {
    resolve = a;
  });
  return { promise, resolve };
}

describe("merging the items a change names", () => {
  const list = [item(5), item(3), item(1)];
  it.each([
    ["a changed item keeps its place", ["id-3"], [item(3, { title: "new" })], ["id-5", "id-3", "id-1"]],
    ["a new item goes by its time", ["id-4"], [item(4)], ["id-5", "id-4", "id-3", "id-1"]],
    ["the newest goes first", ["id-9"], [item(9)], ["id-9", "id-5", "id-3", "id-1"]],
    ["the oldest goes last", ["id-0"], [item(0)], ["id-5", "id-3", "id-1", "id-0"]],
    ["an item the answer lacks goes", ["id-3", "id-1"], [item(1)], ["id-5", "id-1"]],
    ["the greater id first within a second", ["id-3b"], [item(3, { id: "id-3b" })], ["id-5", "id-3b", "id-3", "id-1"]],
    ["an unasked item of the answer is still put in", [], [item(2)], ["id-5", "id-3", "id-2", "id-1"]],
  ])("%s", (_name, asked, found, order) => {
    const merged = mergeItems(list, asked, found);
    expect(ids(merged)).toEqual(order);
    for (const f of found) expect(merged.find((i) => i.id === f.id)).toBe(f);
  });
});

describe("following the native library", () => {
  function harness() {
    const lists: ReturnType<typeof deferred<LibraryItem[] | undefined>>[] = [];
    const reads: { ids: string[]; answer: ReturnType<typeof deferred<LibraryItem[]>> }[] = [];
    let items: LibraryItem[] | null = null;
    const sync = new LibrarySync({
      list: () => {
        const d = deferred<LibraryItem[] | undefined>();
        lists.push(d);
        return d.promise;
      },
      read: (asked) => {
        const d = deferred<LibraryItem[]>();
        reads.push({ ids: asked, answer: d });
        return d.promise;
      },
      update: (change) => {
        items = change(items);
      },
    });
    return { sync, lists, reads, items: () => items };
  }

  it("reads named items only after the listing under way, and names that come meanwhile together", async () => {
    const h = harness();
    h.sync.listAll();
    h.sync.changed(["id-2"], []);
    expect(h.reads).toHaveLength(0);
    h.lists[0].resolve([item(1)]);
    await waitFor(() => expect(h.reads).toHaveLength(1));
    expect(h.reads[0].ids).toEqual(["id-2"]);
    h.sync.changed(["id-3"], []);
    h.sync.changed(["id-4"], ["id-1"]);
    expect(ids(h.items())).toEqual([]); // a removal shows at once
    expect(h.reads).toHaveLength(1);
    h.reads[0].answer.resolve([item(2)]);
    await waitFor(() => expect(h.reads).toHaveLength(2));
    expect(h.reads[1].ids).toEqual(["id-3", "id-4", "id-1"]);
    h.reads[1].answer.resolve([item(4), item(3)]);
    await waitFor(() => expect(ids(h.items())).toEqual(["id-4", "id-3", "id-2"]));
    expect(h.lists).toHaveLength(1);
  });

  it("a listing asked for while one runs runs once after it", async () => {
    const h = harness();
    h.sync.listAll();
    h.sync.listAll();
    h.sync.listAll();
    expect(h.lists).toHaveLength(1);
    h.lists[0].resolve([item(1)]);
    await waitFor(() => expect(h.lists).toHaveLength(2));
    h.lists[1].resolve([item(2), item(1)]);
    await waitFor(() => expect(ids(h.items())).toEqual(["id-2", "id-1"]));
    expect(h.lists).toHaveLength(2);
  });

  it("a failed read lists the library whole", async () => {
    let listed = 0;
    const sync = new LibrarySync({
      list: () => {
        listed += 1;
        return Promise.resolve([item(1)]);
      },
      read: () => Promise.reject(new Error("no")),
      update: () => {},
    });
    sync.listAll();
    await waitFor(() => expect(listed).toBe(1));
    sync.changed(["id-1"], []);
    await waitFor(() => expect(listed).toBe(2));
  });
});

describe("the Library view with the library's changes", () => {
  function setup(items: LibraryItem[]) {
    const host = mockHost();
    let list = items;
    host.reply("library_list", () => list);
    host.reply("library_items", ({ ids: asked }) => list.filter((i) => (asked as string[]).includes(i.id)));
    host.reply("library_thumbnail", ({ id }) => list.find((i) => i.id === id));
    render(
      <AppProvider>
        <LibraryView />
      </AppProvider>,
    );
    return {
      host,
      set: (next: LibraryItem[]) => {
        list = next;
      },
    };
  }
  const emit = (host: MockIpc, payload: object) => act(() => host.emit("clips://event", { type: "libraryChanged", ...payload }));

  it("a change that names items reads them alone and shows them; one that names none lists again", async () => {
    const { host, set } = setup([item(2), item(1)]);
    await screen.findByText("Clip 2");
    expect(host.callsOf("library_list")).toHaveLength(1);

    set([item(3, { title: "Fresh" }), item(2, { title: "Renamed" }), item(1)]);
    emit(host, { changed: ["id-3", "id-2"], removed: [] });
    await screen.findByText("Fresh");
    expect(screen.getByText("Renamed")).toBeTruthy();
    expect(host.callsOf("library_items")).toEqual([{ ids: ["id-3", "id-2"] }]);

    set([item(3, { title: "Fresh" }), item(2, { title: "Renamed" })]);
    emit(host, { changed: [], removed: ["id-1"] });
    await waitFor(() => expect(screen.queryByText("Clip 1")).toBeNull());
    expect(screen.getByText(/^2 items · /)).toBeTruthy();
    expect(host.callsOf("library_list")).toHaveLength(1);

    set([item(1)]);
    emit(host, {});
    await screen.findByText("Clip 1");
    expect(host.callsOf("library_list")).toHaveLength(2);
  });

  it("while the first load adds found videos the header tells how far it is", async () => {
    const host = mockHost();
    const answer = deferred<LibraryItem[]>();
    host.reply("library_list", () => answer.promise);
    render(
      <AppProvider>
        <LibraryView />
      </AppProvider>,
    );
    await screen.findByText("Loading…");
    act(() => host.emit("clips://event", { type: "libraryLoading", found: 5000, added: 0 }));
    await screen.findByText("Adding 5000 videos found in the library folder… 0 of 5000");
    act(() => host.emit("clips://event", { type: "libraryLoading", found: 5000, added: 1250 }));
    await screen.findByText("Adding 5000 videos found in the library folder… 1250 of 5000");
    await act(async () => answer.resolve([item(1)]));
    await screen.findByText(/^1 item · /);
  });

  it.each([
    [null, "Loading…"],
    [{ found: 0, added: 0 }, "Loading…"],
    [{ found: 3, added: 2 }, "Adding 3 videos found in the library folder… 2 of 3"],
  ])("loading text for %o", (adding, text) => expect(loadingText(adding)).toBe(text));
});

describe("the last saved card with the library's changes", () => {
  it("a change of other items does not list the library again; one of the shown item or a new clip updates it", async () => {
    const host = mockHost();
    let list = [item(2, { title: "Newest" }), item(1)];
    host.reply("library_list", () => list);
    host.reply("library_items", ({ ids: asked }) => list.filter((i) => (asked as string[]).includes(i.id)));
    const props = { askName: false, onAskName: () => {}, offerActions: false, onOfferActions: () => {}, onOpenLibrary: () => {} };
    render(
      <AppProvider>
        <LastSavedCard {...props} />
      </AppProvider>,
    );
    const title = () => (screen.queryByRole("textbox", { name: "Title — click to rename" }) as HTMLInputElement | null)?.value;
    await waitFor(() => expect(title()).toBe("Newest"));
    act(() => host.emit("clips://event", { type: "libraryChanged", changed: ["id-1"], removed: [] }));
    await waitFor(() => expect(host.callsOf("library_items")).toHaveLength(1));
    expect(title()).toBe("Newest");

    list = [item(3, { title: "A trim" }), ...list];
    act(() => host.emit("clips://event", { type: "libraryChanged", changed: ["id-3"], removed: [] }));
    await waitFor(() => expect(title()).toBe("A trim"));
    expect(host.callsOf("library_list")).toHaveLength(1);

    list = list.slice(1);
    act(() => host.emit("clips://event", { type: "libraryChanged", changed: [], removed: ["id-3"] }));
    await waitFor(() => expect(title()).toBe("Newest"));
    expect(host.callsOf("library_list")).toHaveLength(2);
  });
});
