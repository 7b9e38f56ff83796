import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { commitNumber, DurationInput, durationParts, durationTotal, NumberInput } from "./NumberInput";

function Held({ initial, min, max, onChange }: { initial: number; min: number; max: number; onChange: (n: number) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <NumberInput
      id="n"
      value={value}
      min={min}
      max={max}
      unit="s"
      onChange={(n) => {
        onChange(n);
        setValue(n);
      }}
    />
  );
}

function HeldDuration({ initial, min, onChange }: { initial: number; min: number; onChange: (n: number) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <DurationInput
      id="d"
      value={value}
      min={min}
      onChange={(n) => {
        onChange(n);
        setValue(n);
      }}
    />
  );
}

const field = (id: string) => document.getElementById(id) as HTMLInputElement;

describe("NumberInput", () => {
  it.each([
    ["125", 1, 120, 120],
    ["", 1, 120, 1],
    ["7", 1, 120, 7],
    ["0", 1, 120, 1],
  ])("commits %j within %s..%s as %s", (text, min, max, want) => {
    expect(commitNumber(text, min, max)).toBe(want);
  });

  it("typing 12a5 shows 125 and commits 120 on blur", () => {
    const change = vi.fn();
    render(<Held initial={30} min={1} max={120} onChange={change} />);
    fireEvent.change(field("n"), { target: { value: "12a5" } });
    expect(field("n").value).toBe("125");
    fireEvent.blur(field("n"));
    expect(change).toHaveBeenCalledWith(120);
    expect(field("n").value).toBe("120");
  });

  it("clearing the field and leaving it commits the minimum; Enter commits too", () => {
    const change = vi.fn();
    render(<Held initial={30} min={1} max={120} onChange={change} />);
    fireEvent.change(field("n"), { target: { value: "" } });
    fireEvent.blur(field("n"));
    expect(change).toHaveBeenLastCalledWith(1);
    fireEvent.change(field("n"), { target: { value: "45" } });
    fireEvent.keyDown(field("n"), { key: "Enter" });
    expect(change).toHaveBeenLastCalledWith(45);
  });

  it("committing the same number calls nothing", () => {
    const change = vi.fn();
    render(<Held initial={30} min={1} max={120} onChange={change} />);
    fireEvent.change(field("n"), { target: { value: "030" } });
    fireEvent.blur(field("n"));
    expect(change).not.toHaveBeenCalled();
    expect(field("n").value).toBe("30");
  });

  it.each([
    [115, "ArrowUp", true, 120],
    [115, "ArrowUp", false, 116],
    [5, "ArrowDown", true, 1],
    [50, "ArrowDown", false, 49],
  ])("from %s, %s (shift %s) gives %s at once", (initial, key, shiftKey, want) => {
    const change = vi.fn();
    render(<Held initial={initial} min={1} max={120} onChange={change} />);
    fireEvent.keyDown(field("n"), { key, shiftKey });
    expect(change).toHaveBeenCalledWith(want);
    expect(field("n").value).toBe(String(want));
  });

  it("has a numeric keyboard hint and its unit describes it", () => {
    render(<Held initial={30} min={1} max={120} onChange={() => {}} />);
    expect(field("n").inputMode).toBe("numeric");
    expect(field("n").getAttribute("aria-describedby")).toBe("n-unit");
    expect(document.getElementById("n-unit")!.textContent).toBe("s");
  });

  it("a new value or sync resets the text", () => {
    const view = render(<NumberInput id="n" value={5} min={0} max={9} sync={1} onChange={() => {}} />);
    fireEvent.change(field("n"), { target: { value: "8" } });
    view.rerender(<NumberInput id="n" value={5} min={0} max={9} sync={2} onChange={() => {}} />);
    expect(field("n").value).toBe("5");
  });
});

describe("DurationInput", () => {
  it.each([
    [90, [0, 1, 30]],
    [3600, [1, 0, 0]],
    [3725, [1, 2, 5]],
  ])("%s s has the parts %j", (value, parts) => {
    expect(durationParts(value)).toEqual(parts);
  });

  it("the total is kept within the minimum and the largest duration", () => {
    expect(durationTotal(0, 0, 5, 15)).toBe(15);
    expect(durationTotal(99999999, 0, 0, 15)).toBe(4294967295);
  });

  it("90 shows 0 h 1 m 30 s; typing 90 seconds gives 150, shown as 2 m 30 s", () => {
    const change = vi.fn();
    render(<HeldDuration initial={90} min={15} onChange={change} />);
    expect([field("d-h").value, field("d-m").value, field("d").value]).toEqual(["0", "1", "30"]);
    expect(screen.getByRole("group", { name: "Hours, minutes, seconds" })).toBeTruthy();
    fireEvent.change(field("d"), { target: { value: "90" } });
    fireEvent.blur(field("d"));
    expect(change).toHaveBeenCalledWith(150);
    expect([field("d-h").value, field("d-m").value, field("d").value]).toEqual(["0", "2", "30"]);
  });

  it("at the minimum, a total under it changes nothing and shows the value again", () => {
    const change = vi.fn();
    render(<HeldDuration initial={15} min={15} onChange={change} />);
    fireEvent.change(field("d"), { target: { value: "5" } });
    fireEvent.blur(field("d"));
    expect(change).not.toHaveBeenCalled();
    expect(field("d").value).toBe("15");
  });
});
