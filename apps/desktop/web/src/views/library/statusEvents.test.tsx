// The engine status comes about once a second while capture runs: it must render what shows it
// (the sidebar's status) and not the library's cards, of which there can be thousands.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { AppProvider } from "../../app/AppProvider";
import { Shell } from "../../shell/Shell";
import { mockHost, sampleItem, sampleStatus } from "../../test/fixtures";

const counts = vi.hoisted(() => ({ cards: 0 }));

// The card runs as a part of this counter, so a render that its own hooks cause counts too.
vi.mock("./ClipCard", async (importOriginal) => {
  const real = await importOriginal<typeof import("./ClipCard")>();
  return {
    ...real,
    ClipCard: (props: Parameters<typeof real.ClipCard>[0]) => {
      counts.cards += 1;
      return real.ClipCard(props);
    },
  };
});

it("a status event renders the status shown and no library card", async () => {
  const items = Array.from({ length: 12 }, (_, n) => sampleItem({ id: `id-${n}`, title: `Clip ${n}`, path: `/lib/clips/${n}.mp4` }));
  const host = mockHost({ status: sampleStatus({ capturing: true, bufferedSeconds: 5 }) });
  host.reply("library_list", items);
  host.reply("library_thumbnail", ({ id }) => items.find((i) => i.id === id));
  render(
    <AppProvider>
      <Shell />
    </AppProvider>,
  );
  fireEvent.click(await screen.findByRole("button", { name: /^Library/ }));
  await screen.findByText("Clip 11");
  await screen.findByRole("button", { name: "Capture status: Buffer live 0:05" });

  counts.cards = 0;
  for (const seconds of [6, 7, 8]) {
    act(() => host.emit("clips://event", { type: "status", ...sampleStatus({ capturing: true, bufferedSeconds: seconds }) }));
  }
  await screen.findByRole("button", { name: "Capture status: Buffer live 0:08" });
  expect(counts.cards).toBe(0);
});
