// Closing the dialog during an upload: a file of its own, since the upload registry registers
// for progress once per page.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import { useUploadProgress } from "../../server/uploads";
import { mockHost, sampleItem, sampleSettings } from "../../test/fixtures";
import { Toasts } from "../../ui/controls";
import { UploadDialog } from "./UploadDialog";

const item = sampleItem({ id: "CLIP9", title: "Ace" });

// What the item's card shows of a running upload.
function Card() {
  const progress = useUploadProgress(item.id);
  return <output>{progress ? `Uploading… ${Math.round(progress.fraction * 100)}%` : "idle"}</output>;
}

function Page() {
  const [open, setOpen] = useState(true);
  return (
    <AppProvider>
      <Card />
      {open ? <UploadDialog item={item} onClose={() => setOpen(false)} /> : null}
      <Toasts />
    </AppProvider>
  );
}

it("closing while uploading keeps the upload, its progress on the card, and the copy at the end", async () => {
  Object.defineProperty(navigator, "clipboard", { value: { writeText: vi.fn(async () => {}) }, configurable: true });
  let finish: (v: unknown) => void = () => {};
  const host = mockHost({ settings: sampleSettings({ targets: [{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" }] }) });
  host.reply("target_has_secret", true).reply("hushreels_games", []).reply("upload", () => new Promise((r) => (finish = r)));
  render(<Page />);
  const upload = () => screen.getByRole("button", { name: "Upload" }) as HTMLButtonElement;
  await waitFor(() => expect(upload().disabled).toBe(false));
  fireEvent.click(upload());
  fireEvent.click(await screen.findByRole("button", { name: "Close" }));
  expect(screen.queryByRole("dialog")).toBeNull();
  host.emit("clips://upload-progress", { id: "CLIP9", targetId: "zavo", uploadedBytes: 40, totalBytes: 100 });
  await screen.findByText("Uploading… 40%");
  expect(host.callsOf("upload")).toHaveLength(1);
  finish({ url: "https://clips.test/c/9", remoteId: null, processing: false });
  await waitFor(() =>
    expect([...document.querySelectorAll(".toast-message")].map((t) => t.textContent)).toContain("Zavo link copied — paste it in Discord to play it there"),
  );
  expect(navigator.clipboard.writeText).toHaveBeenCalledWith("https://clips.test/c/9");
  await screen.findByText("idle");
});
