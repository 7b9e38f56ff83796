// Where the copy menu sits beside the button that opens it.
export const MENU_WIDTH = 232;
export const MENU_GAP = 4;
export const MENU_MARGIN = 8;
export const UNMEASURED_HEIGHT = 150;

export interface AnchorBox {
  top: number;
  bottom: number;
  right: number;
}

/** Where the menu goes: below the anchor, or above when it would pass the bottom; right-aligned. */
export function placeCopyMenu(anchor: AnchorBox, height: number, viewport: { width: number; height: number }) {
  const below = anchor.bottom + MENU_GAP;
  const top = below + height > viewport.height ? anchor.top - MENU_GAP - height : below;
  const left = Math.max(MENU_MARGIN, Math.min(anchor.right - MENU_WIDTH, viewport.width - MENU_WIDTH - MENU_MARGIN));
  return { top, left };
}
