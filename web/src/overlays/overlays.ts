import { markRaw, reactive, type Component } from 'vue';
import type { Side } from './placement';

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
  },
  optionList: {
    field: null as HTMLElement | null,
    options: [] as [string | number, ChoiceOption][],
    value: undefined as string | number | undefined,
    overlay: true,
    choose: null as ((key: string | number) => void) | null,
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

/** Opens the menu for a button, or closes it when that button's menu is open. */
export function toggleMenu(button: HTMLElement, items: MenuItem[]): void {
  if (overlays.menu.button === button) {
    closeMenu();
    return;
  }
  overlays.menu.button = markRaw(button);
  overlays.menu.items = items.map((i) => ({ ...i, icon: i.icon && markRaw(i.icon) }));
}

export function closeMenu(): void {
  overlays.menu.button = null;
  overlays.menu.items = [];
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
  Object.assign(overlays.optionList, { field: markRaw(field), options, value, overlay, choose });
}

export function closeOptionList(): void {
  Object.assign(overlays.optionList, { field: null, options: [], value: undefined, choose: null });
}
