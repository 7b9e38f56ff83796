// What the panel hands its save-and-copy menu: a single-pass save whose `after` step runs on the
// saved clip while the panel still shows it saving, and the menu's own status line.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../../app/AppProvider";
import type { LibraryItem } from "../../../bridge/types";
import { mockHost, sampleItem, sampleSnapshot } from "../../../test/fixtures";
import type { SaveCopyMenuProps } from "./SaveCopyMenu";
import { ScrollPanel } from "./ScrollPanel";

const seen: { props: SaveCopyMenuProps | null } = { props: null };

vi.mock("./SaveCopyMenu", () => ({
  SaveCopyMenu: (props: SaveCopyMenuProps) => {
    seen.props = props;
    return null;
  },
}));

const kept = sampleSnapshot();

describe("the save-and-copy slot", () => {
  it("saves once, runs the copy while saving, then clears the title; its note shows in the status", async () => {
    const host = mockHost()
      .reply("buffer_save_range", sampleItem({ title: "Clip" }))
      .reply("library_rename", ({ title }) => sampleItem({ title: title as string }));
    render(
      <AppProvider>
        <ScrollPanel defaultSeconds={30} kept={kept} screens={null} onRefresh={() => {}} onClose={() => {}} onOpenLibrary={() => {}} />
      </AppProvider>,
    );
    expect(seen.props!.disabled).toBe(false);
    fireEvent.change(screen.getByLabelText("Clip title"), { target: { value: "Ace" } });
    await waitFor(() => expect(seen.props!.title).toBe("Ace"));

    const copied: LibraryItem[] = [];
    const item = await seen.props!.save(async (clip) => {
      copied.push(clip);
      // the panel shows the save running until the copy is done
      await waitFor(() => expect(screen.queryByRole("status", { name: "Saving" })).not.toBeNull());
    });
    expect(item?.title).toBe("Ace");
    expect(copied.map((c) => c.title)).toEqual(["Ace"]);
    await waitFor(() => expect((screen.getByLabelText("Clip title") as HTMLInputElement).value).toBe(""));
    expect(host.callsOf("buffer_save_range")).toHaveLength(1);
    await waitFor(() => expect(seen.props!.newest?.title).toBe("Ace"));

    seen.props!.onNote(" Saved — shrinking a copy for the clipboard… 40%");
    await waitFor(() => expect(document.querySelector(".review-note")?.textContent).toBe(" Saved — shrinking a copy for the clipboard… 40%"));
  });
});
