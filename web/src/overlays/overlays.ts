import { markRaw, reactive, type Component } from 'vue';
import { byOrderThenName, type Side } from './placement';

export type TooltipContent = string | { component: Component; props?: Record<string, unknown> };

export interface TooltipOptions {
  content: TooltipContent | TooltipContent[] | null | undefined;
  side?: Side;
  gap?: number;
  fadeIn?: number;
  hideDelay?: number;
  fadeOut?: number;
  maxWidth?: number;
}

export interface MenuItem {
  label: string;
  icon?: Component;
  order?: number;
  disabled?: boolean;
  action: () => void;
}

export interface ChoiceOption {
  name: string;
  order?: number;
  disabled?: boolean;
}

/** The shared layers of the main view: one tooltip, one context menu and one option list at a time. */
export const overlays = reactive({
  tooltip: {
    trigger: null as HTMLElement | null,
    options: null as TooltipOptions | null,
    visible: false,
  },
  menu: {
    button: null as HTMLElement | null,
    items: [] as MenuItem[],
    /** The item that takes the keyboard focus when the menu opens. */
    focus: 'first' as MenuFocus,
    /** Counts the openings: each one places the menu and moves the focus into it anew. */
    openings: 0,
  },
  optionList: {
    field: null as HTMLElement | null,
    options: [] as [string | number, ChoiceOption][],
    value: undefined as string | number | undefined,
    overlay: true,
    choose: null as ((key: string | number) => void) | null,
    /** The row the keyboard is on (an index into `options`, which are in the order shown); -1: none. */
    active: -1,
  },
});

let hideTimer: ReturnType<typeof setTimeout> | undefined;

export function showTooltip(trigger: HTMLElement, options: TooltipOptions): void {
  clearTimeout(hideTimer);
  overlays.tooltip.trigger = markRaw(trigger);
  overlays.tooltip.options = options;
  overlays.tooltip.visible = !!options.content;
}

export function updateTooltip(trigger: HTMLElement, options: TooltipOptions): void {
  if (overlays.tooltip.trigger !== trigger) return;
  overlays.tooltip.options = options;
  overlays.tooltip.visible = !!options.content;
}

export function hideTooltip(trigger: HTMLElement, immediately = false): void {
  if (overlays.tooltip.trigger !== trigger) return;
  clearTimeout(hideTimer);
  const delay = immediately ? 0 : (overlays.tooltip.options?.hideDelay ?? 0);
  const hide = () => {
    if (overlays.tooltip.trigger !== trigger) return;
    overlays.tooltip.visible = false;
    overlays.tooltip.trigger = null;
  };
  if (delay > 0) hideTimer = setTimeout(hide, delay);
  else hide();
}

export type MenuFocus = 'first' | 'last';

/** The element id of the page's one context menu, for its button's `aria-controls`. */
export const menuId = 'context-menu';

/** Opens the menu for a button (again, when it is open already), `focus` taking the keyboard focus. */
export function openMenu(button: HTMLElement, items: MenuItem[], focus: MenuFocus = 'first'): void {
  overlays.menu.button = markRaw(button);
  overlays.menu.items = items.map((i) => ({ ...i, icon: i.icon && markRaw(i.icon) }));
  overlays.menu.focus = focus;
  overlays.menu.openings++;
}

/** Opens the menu for a button, or closes it when that button's menu is open. */
export function toggleMenu(button: HTMLElement, items: MenuItem[]): void {
  if (overlays.menu.button === button) closeMenu();
  else openMenu(button, items);
}

export function closeMenu(): void {
  overlays.menu.button = null;
  overlays.menu.items = [];
}

/**
 * The item a key moves the focus to in a menu of `count` items whose item `at` has it (the menu button
 * pattern): the arrows go round, Home and End go to the ends. Null for any other key.
 */
export function menuKeyTarget(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : (at + 1) % count;
    case 'ArrowUp':
      return at < 0 ? count - 1 : (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export function toggleOptionList(
  field: HTMLElement,
  options: [string | number, ChoiceOption][],
  value: string | number | undefined,
  overlay: boolean,
  choose: (key: string | number) => void,
): void {
  if (overlays.optionList.field === field) {
    closeOptionList();
    return;
  }
  const rows = byOrderThenName(
    options,
    ([, o]) => o.order,
    ([, o]) => o.name,
  );
  const selected = rows.findIndex(([k]) => String(k) === String(value));
  const active = selected >= 0 ? selected : nextEnabledRow(rows, -1, 1);
  Object.assign(overlays.optionList, { field: markRaw(field), options: rows, value, overlay, choose, active });
}

export function closeOptionList(): void {
  Object.assign(overlays.optionList, { field: null, options: [], value: undefined, choose: null, active: -1 });
}

/** The first enabled row after `from` in direction `step` (1 or -1); `from` itself when there is none. */
function nextEnabledRow(rows: [string | number, ChoiceOption][], from: number, step: 1 | -1): number {
  for (let i = from + step; i >= 0 && i < rows.length; i += step) if (!rows[i]![1].disabled) return i;
  return from;
}

/** Picks the option at `index` of the open list: closes it and reports the key; a disabled one does nothing. */
export function chooseOption(index: number): void {
  const row = overlays.optionList.options[index];
  if (!row || row[1].disabled) return;
  const fn = overlays.optionList.choose;
  closeOptionList();
  fn?.(row[0]);
}

/**
 * A key pressed on a choice field (`field`), as a list box's keys work: Enter, Space, Alt+ArrowDown or an
 * arrow opens the closed list; in the open list the arrows, Home, End, PageUp and PageDown move over the
 * enabled rows, Enter or Space picks the row, Escape and Tab close it. True when the key was used.
 */
export function optionListKey(field: HTMLElement, e: KeyboardEvent, open: () => void): boolean {
  const list = overlays.optionList;
  if (list.field !== field) {
    if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key)) {
      open();
      return true;
    }
    return false;
  }
  const rows = list.options;
  const page = 8;
  switch (e.key) {
    case 'ArrowDown':
      if (e.altKey) return true;
      list.active = nextEnabledRow(rows, list.active, 1);
      return true;
    case 'ArrowUp':
      if (e.altKey) {
        closeOptionList();
        return true;
      }
      list.active = nextEnabledRow(rows, list.active, -1);
      return true;
    case 'Home':
      list.active = nextEnabledRow(rows, -1, 1);
      return true;
    case 'End':
      list.active = nextEnabledRow(rows, rows.length, -1);
      return true;
    case 'PageDown':
      for (let i = 0; i < page; i++) list.active = nextEnabledRow(rows, list.active, 1);
      return true;
    case 'PageUp':
      for (let i = 0; i < page; i++) list.active = nextEnabledRow(rows, list.active, -1);
      return true;
    case 'Enter':
    case ' ':
      chooseOption(list.active);
      return true;
    case 'Escape':
      closeOptionList();
      return true;
    case 'Tab':
      closeOptionList();
      return false;
    default:
      return false;
  }
}

/** The element id of the page's one option list. */
export const optionListId = 'option-list';

/** The element id of an option list row, for the field's `aria-activedescendant`. */
export function optionRowId(index: number): string {
  return `option-list-row-${index}`;
}
