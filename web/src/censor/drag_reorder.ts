import { ref } from 'vue';
import { useWindowListener } from '../composables/window_listener';

/** How far the pointer moves before a press on the handle becomes a drag, in px. */
export const kDragSlop = 3;
/** How far the dragged card leans towards the side the pointer last moved to, in px. */
export const kDragLean = 3;

export interface DragReorderOptions {
  /** The list in its stored order; the top card shows its last element. */
  items: () => { id: number }[];
  /** The card of an item, where it is on screen now. */
  card: (id: number) => Element | null;
  /** Called once when a press becomes a drag. */
  onStart?: () => void;
}

function centre(el: Element): number {
  const r = el.getBoundingClientRect();
  return r.top + r.height / 2;
}

/**
 * Reordering a vertical list of cards by a handle: the press records where the pointer is against the
 * card's centre; past the slop the drag starts, and the item swaps with its neighbour whenever the
 * pointer passes that neighbour's centre. A release anywhere ends it.
 */
export function useDragReorder(options: DragReorderOptions) {
  const drag = ref<{ id: number; pressOffset: number; started: boolean; shift: number } | null>(null);

  function start(id: number, e: PointerEvent): void {
    if (e.button !== 0) return;
    e.preventDefault();
    const card = options.card(id);
    if (!card) return;
    drag.value = { id, pressOffset: e.clientY - centre(card), started: false, shift: 0 };
  }

  function move(e: PointerEvent): void {
    const d = drag.value;
    if (!d) return;
    const card = options.card(d.id);
    if (!card) return;
    const offset = e.clientY - centre(card);
    if (!d.started) {
      const further = d.pressOffset >= 0 ? offset > d.pressOffset + kDragSlop : offset < d.pressOffset - kDragSlop;
      const past = d.pressOffset >= 0 ? offset < -kDragSlop : offset > kDragSlop;
      if (!further && !past) return;
      d.started = true;
      options.onStart?.();
    }
    if (offset < -kDragSlop) d.shift = -kDragLean;
    else if (offset > kDragSlop) d.shift = kDragLean;
    const items = options.items();
    const index = items.findIndex((item) => item.id === d.id);
    const above = index + 1 < items.length ? options.card(items[index + 1]!.id) : null;
    const below = index > 0 ? options.card(items[index - 1]!.id) : null;
    if (above && e.clientY < centre(above)) swap(items, index, index + 1);
    else if (below && e.clientY > centre(below)) swap(items, index, index - 1);
  }

  function end(): void {
    drag.value = null;
  }

  const pressed = () => drag.value !== null;
  useWindowListener('pointermove', move, { when: pressed });
  useWindowListener('pointerup', end, { when: pressed });
  useWindowListener('pointercancel', end, { when: pressed });

  /** How far the item's card is shifted now: only the dragged card leans. */
  function shiftOf(id: number): number {
    const d = drag.value;
    return d?.id === id && d.started ? d.shift : 0;
  }

  return { drag, start, shiftOf };
}

/** Up is towards the top card, the end of the list. */
export type MoveDirection = 'up' | 'down';

/**
 * Moves the item at `index` one place up or down, as a drag past one neighbour does; the new index, or
 * null when it is at that end already and stays.
 */
export function moveItem<T>(items: T[], index: number, direction: MoveDirection): number | null {
  const to = direction === 'up' ? index + 1 : index - 1;
  if (index < 0 || index >= items.length || to < 0 || to >= items.length) return null;
  swap(items, index, to);
  return to;
}

/** What a keyboard move says: where the layer went (`to`, an index), or that it was at that end already. */
export function moveAnnouncement(direction: MoveDirection, from: number, to: number | null, count: number): string {
  if (to === null) return `Layer ${from + 1} of ${count} is already the ${direction === 'up' ? 'top' : 'bottom'} layer`;
  return `Layer moved ${direction}, now layer ${to + 1} of ${count}`;
}

function swap<T>(items: T[], i: number, j: number): void {
  [items[i], items[j]] = [items[j]!, items[i]!];
}
