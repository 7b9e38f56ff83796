// The highlight colour picker at the foot of the sidebar.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { usePref } from "../app/usePref";
import { applyHighlight, HIGHLIGHTS, highlightById, PREF, storedHighlight, type Highlight } from "../lib/prefs";
import { Icon } from "../ui/Icon";

function Swatch({ colour }: { colour: Highlight }) {
  return <span className="swatch" style={{ background: colour.fill ?? colour.accent }} aria-hidden="true" />;
}

export function HighlightPicker() {
  const [theme, setTheme] = usePref(PREF.theme, storedHighlight());
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const options = useRef<(HTMLButtonElement | null)[]>([]);
  const current = highlightById(theme) ?? HIGHLIGHTS[0];
  const selected = HIGHLIGHTS.indexOf(current);

  useEffect(() => {
    if (!open) return;
    options.current[selected]?.focus();
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
    // focus moves to the selected option only when the list opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const choose = (colour: Highlight) => {
    applyHighlight(colour.id);
    setTheme(colour.id);
    close();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const at = options.current.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    const next = ((at < 0 ? selected : at) + step + HIGHLIGHTS.length) % HIGHLIGHTS.length;
    options.current[next]?.focus();
  };

  return (
    <div className="theme-picker" ref={root}>
      {open ? (
        <div className="theme-menu" role="listbox" aria-label="Highlight colour" onKeyDown={onKeyDown}>
          {HIGHLIGHTS.map((colour, i) => (
            <button
              key={colour.id}
              ref={(el) => {
                options.current[i] = el;
              }}
              type="button"
              role="option"
              aria-selected={colour.id === current.id}
              className={colour.id === current.id ? "theme-option is-current" : "theme-option"}
              onClick={() => choose(colour)}
            >
              <Swatch colour={colour} />
              <span className="theme-option-name">{colour.name}</span>
              {colour.id === current.id ? <Icon name="check" size={14} /> : null}
            </button>
          ))}
        </div>
      ) : null}
      <button
        ref={trigger}
        type="button"
        className="theme-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(event) => event.key === "Escape" && open && (event.preventDefault(), close())}
      >
        <Swatch colour={current} />
        <span className="theme-label">Highlight</span>{" "}
        <span className="theme-name">{current.name}</span>
        <Icon name="chevron" size={12} className={open ? "rot-270" : "rot-90"} />
      </button>
    </div>
  );
}
