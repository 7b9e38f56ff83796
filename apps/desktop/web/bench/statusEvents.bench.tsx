// What one engine status event costs the page while capture runs and the Library lists 2,000
// items: the script time of the render it causes (React's own measure, and the wall time of the
// update as a whole) and how many library cards render again. The status comes about once a second
// while capturing, in the window and while it is hidden to the tray.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Profiler } from "react";
import { it, vi } from "vitest";
import { AppProvider } from "../src/app/AppProvider";
import { Shell } from "../src/shell/Shell";
import { mockHost, sampleItem, sampleStatus } from "../src/test/fixtures";

const counts = vi.hoisted(() => ({ cards: 0 }));

// Every render of a card goes through this counter: the card runs as a part of it, so a render that
// its own hooks cause counts too.
vi.mock("../src/views/library/ClipCard", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/views/library/ClipCard")>();
  return {
    ...real,
    ClipCard: (props: Parameters<typeof real.ClipCard>[0]) => {
      counts.cards += 1;
      return real.ClipCard(props);
    },
  };
});

// A short run (ZAVO_BENCH_SHORT=1, from `page_status_events --short`) lists 200 items and sends 3 events.
const SHORT = process.env.ZAVO_BENCH_SHORT === "1";
const ITEMS = SHORT ? 200 : 2000;
const EVENTS = SHORT ? 3 : 10;

it("prints the cost of a status event", async () => {
  const items = Array.from({ length: ITEMS }, (_, n) =>
    sampleItem({ id: `id-${n}`, title: `Clip ${n}`, path: `/lib/clips/${n}.mp4`, createdAt: "2026-03-05T14:05:00+01:00" }),
  );
  const status = (n: number) => sampleStatus({ capturing: true, bufferedSeconds: 30 + n, bufferBytes: 1_000_000 * (30 + n), encoder: "libx264" });
  const host = mockHost({ status: status(0) });
  host.reply("library_list", items);
  host.reply("library_thumbnail", ({ id }) => items.find((i) => i.id === id));
  host.reply("buffer_room", { diskFree: 80_000_000_000, memoryAvailable: 16_000_000_000, memoryTotal: 24_000_000_000, memoryCap: 2_000_000_000, autoMemoryBytes: 1_000_000_000 });

  let profiled = 0;
  render(
    <Profiler id="page" onRender={(_id, _phase, actual) => (profiled += actual)}>
      <AppProvider>
        <Shell />
      </AppProvider>
    </Profiler>,
  );
  fireEvent.click(await screen.findByRole("button", { name: /^Library/ }));
  // the grid draws the cards it can show (without layout, its first few), not all of them
  await screen.findByText(`${ITEMS} items`, { exact: false }, { timeout: 1_800_000 });
  await waitFor(() => {
    if (counts.cards === 0) throw new Error("the cards are not drawn yet");
  }, { timeout: 1_800_000 });
  // let the loads that follow the first render settle
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));
  });

  counts.cards = 0;
  profiled = 0;
  let wall = 0;
  for (let n = 1; n <= EVENTS; n++) {
    const started = performance.now();
    await act(async () => {
      host.emit("clips://event", { type: "status", ...status(n) });
    });
    wall += performance.now() - started;
  }
  console.log(
    [
      `status events: ${EVENTS}, library items: ${ITEMS}, capture running`,
      `script time per status event (React render and commit): ${(profiled / EVENTS).toFixed(2)} ms`,
      `wall time per status event (the whole update in jsdom): ${(wall / EVENTS).toFixed(2)} ms`,
      `library cards rendered per status event: ${(counts.cards / EVENTS).toFixed(1)}`,
    ].join("\n"),
  );
});
