// Where the shared overlays go, as pure functions of the trigger's box and the window's size.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}
export type Side = 'top' | 'bottom' | 'left' | 'right';

const kEdgeMargin = 4;

function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(v, hi));
}

/** A tooltip centred on the given side of its trigger, kept 4 px inside the window. */
export function placeTooltip(trigger: Box, tip: Size, side: Side, gap: number, view: Size): { left: number; top: number } {
  let left: number;
  let top: number;
  const cx = trigger.left + trigger.width / 2;
  const cy = trigger.top + trigger.height / 2;
  switch (side) {
    case 'top':
      left = cx - tip.width / 2;
      top = trigger.top - gap - tip.height;
      break;
    case 'bottom':
      left = cx - tip.width / 2;
      top = trigger.top + trigger.height + gap;
      break;
    case 'left':
      left = trigger.left - gap - tip.width;
      top = cy - tip.height / 2;
      break;
    case 'right':
      left = trigger.left + trigger.width + gap;
      top = cy - tip.height / 2;
      break;
  }
  return {
    left: clamp(left, kEdgeMargin, view.width - kEdgeMargin - tip.width),
    top: clamp(top, kEdgeMargin, view.height - kEdgeMargin - tip.height),
  };
}

/**
 * A context menu under its button (touching it), or above when it does not fit below and there is
 * more room above; right-aligned with the button unless that would cross the window's left edge.
 */
export function placeContextMenu(button: Box, menu: Size, view: Size): { left: number; top: number } {
  const below = view.height - (button.top + button.height);
  const above = button.top;
  const top = below < menu.height && above > below ? button.top - menu.height : button.top + button.height;
  const right = button.left + button.width;
  const left = right < menu.width ? 0 : right - menu.width;
  return { left, top };
}

export const kOptionRowHeight = 28;

/**
 * The option list of a choice field: 10 px wider than the field and 5 px left of it. With a selected
 * option in overlay positioning, that row lies over the field; otherwise the list opens 4 px below.
 */
export function placeOptionList(
  field: Box,
  listHeight: number,
  selectedIndex: number,
  overlay: boolean,
  view: Size,
): { left: number; top: number; width: number; scrollTop: number } {
  const left = field.left - 5;
  const width = field.width + 10;
  const maxTop = view.height - kEdgeMargin - listHeight;
  if (overlay && selectedIndex >= 0) {
    const centre = field.top + field.height / 2;
    const ideal = centre - 2 - selectedIndex * kOptionRowHeight - kOptionRowHeight / 2;
    const top = clamp(ideal, kEdgeMargin, Math.max(kEdgeMargin, maxTop)) - 3;
    // The list scrolls so that the selected row is centred in it.
    const scrollTop = Math.max(0, selectedIndex * kOptionRowHeight + kOptionRowHeight / 2 - listHeight / 2);
    return { left, top, width, scrollTop };
  }
  const top = clamp(field.top + field.height + 4, kEdgeMargin, Math.max(kEdgeMargin, maxTop));
  return { left, top, width, scrollTop: 0 };
}

/** Items ordered by `order` (those without one last), then by their label. */
export function byOrderThenName<T>(items: T[], order: (t: T) => number | undefined, name: (t: T) => string): T[] {
  return [...items].sort((a, b) => {
    const oa = order(a);
    const ob = order(b);
    if (oa !== undefined && ob !== undefined && oa !== ob) return oa - ob;
    if (oa !== undefined && ob === undefined) return -1;
    if (oa === undefined && ob !== undefined) return 1;
    const na = name(a);
    const nb = name(b);
    return na < nb ? -1 : na > nb ? 1 : 0;
  });
}

export function boxOf(el: Element): Box {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

export function viewSize(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}
