import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";

function Opener({ locked = false, inner }: { locked?: boolean; inner?: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open ? (
        <Dialog title="Rename" locked={locked} onClose={() => setOpen(false)}>
          {inner}
        </Dialog>
      ) : null}
    </div>
  );
}

describe("Dialog", () => {
  it("is a labelled modal with the given width and optional footer", () => {
    render(
      <Dialog title="Export" width={520} onClose={() => {}} footer={<button type="button">Save</button>}>
        <p>Body</p>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Export" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.style.width).toBe("520px");
    expect(dialog.parentElement?.className).toBe("modal-backdrop");
    expect(dialog.querySelector(".modal-footer")?.textContent).toBe("Save");
    const bare = render(<Dialog title="Plain" onClose={() => {}} />);
    const plain = bare.getByRole("dialog", { name: "Plain" });
    expect(plain.style.width).toBe("480px");
    expect(plain.querySelector(".modal-footer")).toBeNull();
  });

  it.each([
    ["the element marked for autofocus", <><input aria-label="first" /><button type="button" data-autofocus>Marked</button></>, "Marked"],
    ["the second focusable element", <><input aria-label="Name" /><button type="button">Go</button></>, "Name"],
    ["the close button when it is the only one", null, "Close dialog"],
    ["past disabled and untabbable elements", <><button type="button" disabled>Off</button><span tabIndex={-1}>skip</span><a href="#x">Link</a></>, "Link"],
  ])("takes the focus on %s", (_what, body, name) => {
    render(
      <Dialog title="T" onClose={() => {}}>
        {body}
      </Dialog>,
    );
    expect((document.activeElement as HTMLElement).getAttribute("aria-label") ?? document.activeElement?.textContent).toBe(name);
  });

  it("Escape closes it and goes no further; a locked dialog ignores it and the page never sees it", () => {
    const page = vi.fn();
    window.addEventListener("keydown", page);
    const close = vi.fn();
    const view = render(<Dialog title="T" onClose={close} />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
    view.rerender(<Dialog title="T" onClose={close} locked />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
    expect(page).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement!, { key: "a" });
    expect(page).toHaveBeenCalledTimes(1);
    window.removeEventListener("keydown", page);
  });

  it("only the dialog on top answers Escape", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <>
        <Dialog title="Outer" onClose={outer} />
        <Dialog title="Inner" onClose={inner} />
      </>,
    );
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });

  it("Tab and Shift+Tab wrap inside the dialog", () => {
    render(
      <Dialog title="T" onClose={() => {}}>
        <input aria-label="Name" />
        <button type="button">Last</button>
      </Dialog>,
    );
    const close = screen.getByRole("button", { name: "Close dialog" });
    const last = screen.getByRole("button", { name: "Last" });
    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it("a press on the backdrop closes it, a press inside does not; neither while locked; the close button is disabled while locked", () => {
    const close = vi.fn();
    const view = render(
      <Dialog title="T" onClose={close}>
        <p>Inside</p>
      </Dialog>,
    );
    fireEvent.mouseDown(screen.getByText("Inside"));
    expect(close).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector(".modal-backdrop")!);
    expect(close).toHaveBeenCalledTimes(1);
    view.rerender(
      <Dialog title="T" onClose={close} locked>
        <p>Inside</p>
      </Dialog>,
    );
    fireEvent.mouseDown(document.querySelector(".modal-backdrop")!);
    fireEvent.click(screen.getByRole("button", { name: "Close dialog" }));
    expect(close).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("button", { name: "Close dialog" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("uses the latest onClose", () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Dialog title="T" onClose={first} />);
    view.rerender(<Dialog title="T" onClose={second} />);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("a right-click inside does not reach the page's menu", () => {
    const page = vi.fn();
    document.addEventListener("contextmenu", page);
    render(
      <Dialog title="T" onClose={() => {}}>
        <p>Inside</p>
      </Dialog>,
    );
    fireEvent.contextMenu(screen.getByText("Inside"));
    expect(page).not.toHaveBeenCalled();
    document.removeEventListener("contextmenu", page);
  });

  it("gives the focus back to the element that had it", () => {
    render(<Opener inner={<input aria-label="Title" />} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Title");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
