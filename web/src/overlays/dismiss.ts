import type { Ref } from 'vue';
import { useWindowListener } from '../composables/window_listener';

/**
 * Closes a floating layer (menu, option list) opened from an anchor element: a press anywhere outside
 * both, or a scroll of the window or of anything that holds the anchor, dismisses it. Scrolling the
 * layer itself does not. Listens in the capture phase, so nothing on the page can stop it.
 */
export function useDismissOnOutside(
  anchor: () => HTMLElement | null,
  layer: Ref<HTMLElement | null>,
  dismiss: () => void,
): void {
  function onPointerDown(e: PointerEvent): void {
    const a = anchor();
    if (!a) return;
    const target = e.target as Node;
    if (layer.value?.contains(target) || a.contains(target)) return;
    dismiss();
  }

  function onScroll(e: Event): void {
    const a = anchor();
    if (!a) return;
    const target = e.target;
    if (target instanceof Node && layer.value?.contains(target)) return;
    if (target === document || (target instanceof Node && target.contains(a))) dismiss();
  }

  useWindowListener('pointerdown', onPointerDown, { capture: true });
  useWindowListener('scroll', onScroll, { capture: true });
}
