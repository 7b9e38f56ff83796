// The page's own context menu. The web view's menu is suppressed everywhere; text fields get
// Cut, Copy, Paste and Select all; components open their own items with `openContextMenu`.
import { closeContextMenu, type MenuItem } from "./contextMenuStore";
import { Icon } from "./Icon";
import { useContextMenuPopup } from "./useContextMenuPopup";

export { closeContextMenu, openContextMenu, type MenuEntry, type MenuItem } from "./contextMenuStore";
export { isTextField, textFieldMenuItems } from "./textFieldMenu";

export function ContextMenu() {
  const { root, state, placed } = useContextMenuPopup();
  if (!state) return null;

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const entries = [...(root.current?.querySelectorAll<HTMLButtonElement>(".menu-item:not(:disabled)") ?? [])];
    if (entries.length === 0) return;
    const at = entries.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    entries[(at + step + entries.length) % entries.length].focus();
  };

  return (
    <div
      ref={root}
      className="context-menu"
      role="menu"
      style={placed ? { left: placed.left, top: placed.top } : { left: 0, top: 0, visibility: "hidden" }}
      onMouseDown={(event) => event.preventDefault()}
      onKeyDown={onKeyDown}
    >
      <ContextMenuItems items={state.items} />
    </div>
  );
}

function ContextMenuItems({ items }: { items: MenuItem[] }) {
  return (
    <>
      {items.map((item, i) => {
        if (item === "separator") return <div key={i} className="menu-separator" role="separator" />;
        if (typeof item === "string")
          return (
            <div key={i} className="menu-label">
              {item}
            </div>
          );
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={item.danger ? "menu-item is-danger" : "menu-item"}
            disabled={item.disabled}
            onClick={() => {
              closeContextMenu();
              item.action();
            }}
          >
            {item.icon ? <Icon name={item.icon} size={14} /> : <span className="menu-icon-space" />}
            <span className="menu-text">{item.label}</span>
            {item.note ? <span className="menu-note">{item.note}</span> : null}
          </button>
        );
      })}
    </>
  );
}
