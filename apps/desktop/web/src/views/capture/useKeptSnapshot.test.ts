// The kept snapshot: asked on mount and when capture starts or stops, a failure leaving it as it
// was; asked on request, where a failure counts as none.
import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { api } from "../../bridge/bridge";
import type { BufferSnapshot } from "../../bridge/types";
import { mockHost, sampleSnapshot } from "../../test/fixtures";
import { useKeptSnapshot } from "./useKeptSnapshot";

const kept = sampleSnapshot();

describe("useKeptSnapshot", () => {
  it("asks on mount and when capture starts or stops; a failure leaves what it had", async () => {
    const host = mockHost().reply("buffer_kept", kept);
    const { result, rerender } = renderHook(({ capturing }) => useKeptSnapshot(capturing), { initialProps: { capturing: false } });
    await waitFor(() => expect(result.current.kept).toEqual(kept));
    expect(host.callsOf("buffer_kept")).toHaveLength(1);

    // the hook's handlers are on this very answer, ahead of the test's
    const failed = Promise.reject({ code: "io", message: "Cannot read the review folder." });
    const ask = vi.spyOn(api, "bufferKept").mockReturnValue(failed);
    rerender({ capturing: true });
    await act(() => failed.catch(() => {}));
    expect(ask).toHaveBeenCalledOnce();
    expect(result.current.kept).toEqual(kept);
    rerender({ capturing: true });
    expect(ask).toHaveBeenCalledOnce();

    ask.mockRestore();
    host.reply("buffer_kept", null);
    rerender({ capturing: false });
    await waitFor(() => expect(result.current.kept).toBeNull());
  });

  it("on request a failure counts as none", async () => {
    const host = mockHost().reply("buffer_kept", kept);
    const { result } = renderHook(() => useKeptSnapshot(false));
    await waitFor(() => expect(result.current.kept).toEqual(kept));
    host.reject("buffer_kept", "Command buffer_kept failed");
    let answer: BufferSnapshot | null = kept;
    await act(async () => {
      answer = await result.current.askKept();
    });
    expect(answer).toBeNull();
    expect(result.current.kept).toBeNull();
  });
});
