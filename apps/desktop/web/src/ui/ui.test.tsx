import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../app/AppProvider";
import { onEngineEvent, onExportProgress } from "../bridge/bridge";
import { MockIpc } from "../bridge/mock";
import { setPort } from "../bridge/port";
import { mockHost } from "../test/fixtures";
import { copyText } from "./clipboard";
import { ContextMenu, openContextMenu, type MenuItem } from "./ContextMenu";
import { CopyButton, EmptyState, Field, ProgressBar, Segmented, Spinner, ToggleSwitch, Toasts } from "./controls";
import { useEventListener, useNow } from "./hooks";
import { Icon, ICON_NAMES } from "./Icon";

afterEach(() => {
  vi.useRealTimers();
});

describe("controls", () => {
  it("Icon is hidden from assistive technology and stroked, never filled", () => {
    expect(ICON_NAMES).toEqual(
      "capture library settings play stop record save scissors trash folder upload link copy edit plus close check warning import refresh monitor key server bucket chevron external film mic speaker muted pause".split(" "),
    );
    const { container } = render(<Icon name="chevron" className="rot-90" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("class")).toBe("icon rot-90");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("focusable")).toBe("false");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("stroke-width")).toBe("1.8");
    expect(svg.getAttribute("width")).toBe("16");
  });

  it("ToggleSwitch reports its state and asks for the opposite", () => {
    const change = vi.fn();
    render(<ToggleSwitch on={true} onChange={change} label="Start in tray" />);
    const sw = screen.getByRole("switch", { name: "Start in tray" });
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(sw.className).toBe("toggle is-on");
    fireEvent.click(sw);
    expect(change).toHaveBeenCalledWith(false);
  });

  it("Segmented chooses by click and by arrows, wrapping, with only the chosen one tabbable", async () => {
    function Probe() {
      const [value, setValue] = useState("b");
      return (
        <Segmented
          value={value}
          onChange={setValue}
          label="Quality"
          options={[
            { value: "a", label: "Low" },
            { value: "b", label: "Medium" },
            { value: "c", label: "High" },
          ]}
        />
      );
    }
    render(<Probe />);
    const group = screen.getByRole("radiogroup", { name: "Quality" });
    const radio = (name: string) => screen.getByRole("radio", { name });
    expect(radio("Medium").getAttribute("aria-checked")).toBe("true");
    expect([radio("Low").tabIndex, radio("Medium").tabIndex, radio("High").tabIndex]).toEqual([-1, 0, -1]);
    fireEvent.keyDown(group, { key: "ArrowRight" });
    expect(radio("High").className).toBe("segment is-active");
    fireEvent.keyDown(group, { key: "ArrowRight" });
    expect(radio("Low").getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(document.activeElement).toBe(radio("Low")));
    fireEvent.keyDown(group, { key: "ArrowLeft" });
    expect(radio("High").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(radio("Medium"));
    expect(radio("Medium").getAttribute("aria-checked")).toBe("true");
  });

  it("ProgressBar clamps and announces whole numbers", () => {
    const { rerender } = render(<ProgressBar value={42.6} label="Exporting" />);
    const bar = screen.getByRole("progressbar", { name: "Exporting" });
    expect(bar.getAttribute("aria-valuenow")).toBe("43");
    expect((bar.firstChild as HTMLElement).style.width).toBe("42.6%");
    rerender(<ProgressBar value={140} label="Exporting" />);
    expect(bar.getAttribute("aria-valuenow")).toBe("100");
    rerender(<ProgressBar value={-3} label="Exporting" />);
    expect((bar.firstChild as HTMLElement).style.width).toBe("0%");
  });

  it("Spinner, EmptyState and Field", () => {
    render(
      <>
        <Spinner />
        <EmptyState icon="film" title="No clips yet">
          Save one.
        </EmptyState>
        <Field label="Frame rate" hint="Frames per second" htmlFor="fps">
          <input id="fps" />
        </Field>
      </>,
    );
    expect(screen.getByRole("status", { name: "Loading" }).className).toBe("spinner");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("No clips yet");
    expect(screen.getByLabelText("Frame rate").id).toBe("fps");
    expect(screen.getByText("Frames per second").className).toBe("field-hint");
  });

  it("CopyButton copies and toasts; Toasts have roles by kind and a Dismiss button", async () => {
    mockHost();
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: write } });
    render(
      <AppProvider>
        <CopyButton text="https://clips.test/c/1" />
        <Toasts />
      </AppProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    const toast = await screen.findByRole("status");
    expect(toast.textContent).toContain("Copied to clipboard");
    expect(write).toHaveBeenCalledWith("https://clips.test/c/1");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Copied to clipboard")).toBeNull();
  });

  it("copyText falls back to the copy command when the clipboard refuses", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    let copied = "";
    document.execCommand = vi.fn((command: string) => {
      copied = command === "copy" ? (document.activeElement as HTMLTextAreaElement).value : "";
      return true;
    });
    await copyText("fallback text");
    expect(copied).toBe("fallback text");
    expect(document.querySelector("textarea")).toBeNull();
  });
});

describe("hooks", () => {
  it("useEventListener removes a registration that resolves after the component went away", async () => {
    const host = new MockIpc();
    host.holdListens = true;
    setPort(host);
    const handler = vi.fn();
    const view = renderHook(() => useEventListener(onExportProgress, handler));
    view.unmount();
    act(() => host.releaseListens());
    await act(async () => {});
    expect(host.listenerCount("clips://export-progress")).toBe(0);
    host.emit("clips://export-progress", { id: "A", fraction: 1 });
    expect(handler).not.toHaveBeenCalled();
  });

  it("useEventListener registers once and calls the latest handler", async () => {
    const host = new MockIpc();
    setPort(host);
    const seen: string[] = [];
    const view = renderHook(({ tag }) => useEventListener(onEngineEvent, () => seen.push(tag)), { initialProps: { tag: "first" } });
    await act(async () => {});
    view.rerender({ tag: "second" });
    host.emit("clips://event", { type: "libraryChanged" });
    expect(seen).toEqual(["second"]);
    expect(host.listenerCount("clips://event")).toBe(1);
    view.unmount();
    expect(host.listenerCount("clips://event")).toBe(0);
  });

  it("useNow ticks while active and keeps its value when inactive", () => {
    vi.useFakeTimers();
    const view = renderHook(({ active }) => useNow(active, 500), { initialProps: { active: true } });
    const first = view.result.current;
    act(() => vi.advanceTimersByTime(500));
    expect(view.result.current).toBeGreaterThan(first);
    view.rerender({ active: false });
    const kept = view.result.current;
    act(() => vi.advanceTimersByTime(2000));
    expect(view.result.current).toBe(kept);
  });
});

describe("context menu", () => {
  function rightClick(target: Element, x = 10, y = 10) {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y });
    act(() => {
      target.dispatchEvent(event);
    });
    return event;
  }

  it("suppresses the web view's menu everywhere; a button or an image gets no menu", () => {
    render(
      <>
        <button type="button">Save</button>
        <img alt="thumb" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" />
        <ContextMenu />
      </>,
    );
    expect(rightClick(screen.getByRole("button", { name: "Save" })).defaultPrevented).toBe(true);
    expect(rightClick(screen.getByAltText("thumb")).defaultPrevented).toBe(true);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a read-only text field offers Copy and Select all only", () => {
    render(
      <>
        <input aria-label="Path" defaultValue="/home/p/Videos" readOnly />
        <ContextMenu />
      </>,
    );
    const field = screen.getByLabelText("Path") as HTMLInputElement;
    field.setSelectionRange(0, 5);
    rightClick(field);
    const enabled = (name: string) => !(screen.getByRole("menuitem", { name }) as HTMLButtonElement).disabled;
    expect([enabled("Cut"), enabled("Copy"), enabled("Paste"), enabled("Select all")]).toEqual([false, true, false, true]);
  });

  it("an empty editable field offers only Paste", () => {
    render(
      <>
        <textarea aria-label="Notes" />
        <ContextMenu />
      </>,
    );
    rightClick(screen.getByLabelText("Notes"));
    const enabled = (name: string) => !(screen.getByRole("menuitem", { name }) as HTMLButtonElement).disabled;
    expect([enabled("Cut"), enabled("Copy"), enabled("Paste"), enabled("Select all")]).toEqual([false, false, true, false]);
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Paste" }));
  });

  it("Select all selects the whole field; Paste inserts the clipboard text", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { readText: () => Promise.resolve("XY") } });
    document.execCommand = vi.fn(() => false);
    render(
      <>
        <input aria-label="Title" defaultValue="abcd" />
        <ContextMenu />
      </>,
    );
    const field = screen.getByLabelText("Title") as HTMLInputElement;
    rightClick(field);
    fireEvent.click(screen.getByRole("menuitem", { name: "Select all" }));
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 4]);
    expect(screen.queryByRole("menu")).toBeNull();
    field.setSelectionRange(1, 3);
    rightClick(field);
    await act(async () => {
      fireEvent.click(screen.getByRole("menuitem", { name: "Paste" }));
    });
    expect(field.value).toBe("aXYd");
    expect(field.selectionStart).toBe(3);
  });

  function openWith(items: MenuItem[], x: number, y: number) {
    const target = screen.getByText("Clip card");
    act(() =>
      openContextMenu({ clientX: x, clientY: y, preventDefault: () => {}, stopPropagation: () => {} } as MouseEvent, items),
    );
    return target;
  }

  it("opens with a component's items, runs an entry after closing, and closes on Escape", () => {
    render(
      <>
        <div>Clip card</div>
        <ContextMenu />
      </>,
    );
    const rename = vi.fn();
    openWith(["Clip", { label: "Rename", icon: "edit", action: rename }, "separator", { label: "Delete", danger: true, note: "Del", action: () => {} }], 20, 20);
    expect(screen.getByText("Clip").className).toBe("menu-label");
    expect(screen.getByRole("menuitem", { name: /Delete/ }).className).toBe("menu-item is-danger");
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Rename" }));
    fireEvent.keyDown(screen.getByRole("menu"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: /Delete/ }));
    fireEvent.keyDown(screen.getByRole("menu"), { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Rename" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Rename" }));
    expect(rename).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    openWith([{ label: "Rename", action: rename }], 20, 20);
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    fireEvent.keyDown(window, { key: "Escape" });
    window.removeEventListener("keydown", outer);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(outer).not.toHaveBeenCalled();
  });

  it.each([["mousedown"], ["scroll"], ["resize"], ["blur"]])("closes on %s", (kind) => {
    render(
      <>
        <div>Clip card</div>
        <ContextMenu />
      </>,
    );
    openWith([{ label: "Rename", action: () => {} }], 20, 20);
    act(() => {
      if (kind === "mousedown") fireEvent.mouseDown(screen.getByText("Clip card"));
      else window.dispatchEvent(new Event(kind));
    });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a menu opened near the bottom-right corner stays inside the page with 8 pixels to spare", () => {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 1000 });
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 700 });
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
      width: 200, height: 150, x: 0, y: 0, top: 0, left: 0, right: 200, bottom: 150, toJSON: () => ({}),
    } as DOMRect);
    render(
      <>
        <div>Clip card</div>
        <ContextMenu />
      </>,
    );
    openWith([{ label: "Rename", action: () => {} }], 995, 690);
    const menu = screen.getByRole("menu");
    expect(menu.style.left).toBe("792px");
    expect(menu.style.top).toBe("540px");
    expect(menu.style.visibility).toBe("");
    rect.mockRestore();
  });
});
