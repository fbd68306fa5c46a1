import type { Directive } from 'vue';
import { hideTooltip, showTooltip, updateTooltip, type TooltipOptions } from './overlays';

type Value = TooltipOptions | string | null | undefined;

function normalise(value: Value): TooltipOptions {
  if (value === null || value === undefined) return { content: null };
  return typeof value === 'string' ? { content: value } : value;
}

interface Bound extends HTMLElement {
  __tooltip?: { options: TooltipOptions; enter: () => void; leave: () => void };
}

/** v-tooltip: shows the main view's tooltip while the pointer is over the element. */
export const vTooltip: Directive<Bound, Value> = {
  mounted(el, binding) {
    const state = {
      options: normalise(binding.value),
      enter: () => showTooltip(el, state.options),
      leave: () => hideTooltip(el),
    };
    el.__tooltip = state;
    el.addEventListener('pointerenter', state.enter);
    el.addEventListener('pointerleave', state.leave);
  },
  updated(el, binding) {
    const state = el.__tooltip;
    if (!state) return;
    state.options = normalise(binding.value);
    updateTooltip(el, state.options);
  },
  beforeUnmount(el) {
    const state = el.__tooltip;
    if (!state) return;
    el.removeEventListener('pointerenter', state.enter);
    el.removeEventListener('pointerleave', state.leave);
    hideTooltip(el, true);
  },
};
