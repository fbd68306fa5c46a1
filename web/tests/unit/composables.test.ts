import { afterEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick, reactive, ref, type EffectScope } from 'vue';
import { useDragReorder } from '../../src/censor/drag_reorder';
import { useTour, type TourOptions } from '../../src/censor/tour';
import { wrapTarget } from '../../src/composables/focus_wrap';
import { useModalLayer } from '../../src/composables/modal_layer';
import { useWindowListener, type WindowListenerOptions } from '../../src/composables/window_listener';

const scopes: EffectScope[] = [];
/** Runs a composable in a scope of its own, as a component's setup would; the test's end stops it. */
function setUp<T>(fn: () => T): { result: T; scope: EffectScope } {
  const scope = effectScope();
  scopes.push(scope);
  return { result: scope.run(fn)!, scope };
}
afterEach(() => {
  for (const s of scopes.splice(0)) s.stop();
});

describe('useWindowListener', () => {
  it('hears window events until its scope ends', () => {
    const heard: string[] = [];
    const { scope } = setUp(() => useWindowListener('keydown', (e) => heard.push(e.key)));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    scope.stop();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b' }));
    expect(heard).toEqual(['a']);
  });

  // The test window lets a listener go whatever the capture flag; a browser keeps one removed without it.
  it.each<[string, WindowListenerOptions, AddEventListenerOptions]>([
    ['no options', {}, { capture: false }],
    ['capture', { capture: true }, { capture: true }],
    ['not passive', { passive: false }, { capture: false, passive: false }],
  ])('removes its listener as it added it (%s)', (_name, options, added) => {
    const add = vi.spyOn(window, 'addEventListener');
    const remove = vi.spyOn(window, 'removeEventListener');
    try {
      const handler = () => undefined;
      const { scope } = setUp(() => useWindowListener('wheel', handler, options));
      expect(remove).not.toHaveBeenCalled();
      scope.stop();
      expect(add.mock.calls).toEqual([['wheel', handler, added]]);
      expect(remove.mock.calls).toEqual([['wheel', handler, { capture: added.capture }]]);
    } finally {
      add.mockRestore();
      remove.mockRestore();
    }
  });

  it('listens only while its condition holds', () => {
    const heard: string[] = [];
    const pressed = ref(false);
    const { scope } = setUp(() => useWindowListener('keydown', (e) => heard.push(e.key), { when: pressed }));
    const press = (key: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key }));
    press('a');
    pressed.value = true;
    press('b');
    pressed.value = false;
    press('c');
    pressed.value = true;
    scope.stop();
    press('d');
    expect(heard).toEqual(['b']);
  });
});

describe('focus wrap', () => {
  it.each<[string, string, boolean, string | null]>([
    ['Tab on the last goes round to the first', 'c', false, 'a'],
    ['Shift+Tab on the first goes round to the last', 'a', true, 'c'],
    ['Tab in the middle is left to the browser', 'b', false, null],
    ['Shift+Tab in the middle is left to the browser', 'b', true, null],
    ['Tab from past the last (a menu item at the end) goes round', 'item', false, 'a'],
    ['Shift+Tab from past the last goes to the one before', 'item', true, null],
  ])('%s', (_name, from, backwards, to) => {
    document.body.innerHTML = '<button id="a"></button><button id="b"></button><button id="c"></button><div id="item" tabindex="-1"></div>';
    const list = ['a', 'b', 'c'].map((id) => document.getElementById(id)!);
    expect(wrapTarget(list, document.getElementById(from), backwards)?.id ?? null).toBe(to);
  });
});

describe('useModalLayer', () => {
  it('counts the layer while it is open, and no more once its owner has gone', async () => {
    const modal = reactive({ count: 0 });
    const open = ref(true);
    const first = setUp(() => useModalLayer(modal, open));
    expect(modal.count).toBe(1);
    const other = ref(false);
    setUp(() => useModalLayer(modal, other));
    other.value = true;
    await nextTick();
    expect(modal.count).toBe(2);
    open.value = false;
    await nextTick();
    expect(modal.count).toBe(1);
    open.value = true;
    await nextTick();
    expect(modal.count).toBe(2);
    first.scope.stop();
    expect(modal.count).toBe(1);
    // A closed layer's owner going away changes nothing.
    other.value = false;
    await nextTick();
    for (const s of scopes.splice(0)) s.stop();
    expect(modal.count).toBe(0);
  });
});

describe('useDragReorder', () => {
  const kCardHeight = 100;

  /** Cards laid out as the page shows them: the last item on top, each card 100 px high. */
  function list(ids: number[]) {
    const items = ids.map((id) => ({ id }));
    const card = (id: number) => {
      const at = items.findIndex((i) => i.id === id);
      if (at < 0) return null;
      const top = (items.length - 1 - at) * kCardHeight;
      return { getBoundingClientRect: () => ({ top, height: kCardHeight }) } as Element;
    };
    const onStart = vi.fn();
    const { result } = setUp(() => useDragReorder({ items: () => items, card, onStart }));
    const order = () => items.map((i) => i.id);
    return { ...result, onStart, order };
  }

  const press = (clientY: number, button = 0) => new PointerEvent('pointerdown', { clientY, button, cancelable: true });
  const moveTo = (clientY: number) => window.dispatchEvent(new PointerEvent('pointermove', { clientY }));

  it.each<[string, number, number, boolean]>([
    // The top card's centre is at 50.
    ['pressed at the centre, moved 3 px', 50, 53, false],
    ['pressed at the centre, moved 4 px down', 50, 54, true],
    ['pressed at the centre, moved 4 px up', 50, 46, true],
    ['pressed 10 px below the centre, moved 3 px further', 60, 63, false],
    ['pressed 10 px below the centre, moved 4 px further', 60, 64, true],
    ['pressed 10 px below the centre, moved back to the centre', 60, 50, false],
    ['pressed 10 px below the centre, moved 4 px past the centre', 60, 46, true],
    ['pressed 10 px above the centre, moved 4 px further up', 40, 36, true],
    ['pressed 10 px above the centre, moved 3 px past the centre', 40, 53, false],
    ['pressed 10 px above the centre, moved 4 px past the centre', 40, 54, true],
  ])('starts a drag only past the slop: %s', (_name, pressY, moveY, started) => {
    const d = list([1, 2]);
    d.start(2, press(pressY));
    moveTo(moveY);
    expect(d.onStart).toHaveBeenCalledTimes(started ? 1 : 0);
    expect(d.shiftOf(2)).toBe(started ? (moveY > 50 ? 3 : -3) : 0);
    expect(d.shiftOf(1)).toBe(0);
  });

  it('swaps the dragged item once per neighbour centre passed, and leans towards the move', () => {
    const d = list([1, 2, 3]);
    d.start(3, press(50));
    moveTo(140);
    expect(d.order()).toEqual([1, 2, 3]);
    moveTo(160);
    expect(d.order()).toEqual([1, 3, 2]);
    moveTo(170);
    expect(d.order()).toEqual([1, 3, 2]);
    moveTo(260);
    expect(d.order()).toEqual([3, 1, 2]);
    expect(d.shiftOf(3)).toBe(3);
    // Back up past the centre of the card now above.
    moveTo(140);
    expect(d.order()).toEqual([1, 3, 2]);
    expect(d.shiftOf(3)).toBe(-3);
    expect(d.onStart).toHaveBeenCalledTimes(1);
  });

  it.each(['pointerup', 'pointercancel'])('ends on %s anywhere', (type) => {
    const d = list([1, 2]);
    d.start(2, press(50));
    moveTo(60);
    expect(d.shiftOf(2)).toBe(3);
    window.dispatchEvent(new PointerEvent(type));
    expect(d.shiftOf(2)).toBe(0);
    moveTo(160);
    expect(d.order()).toEqual([1, 2]);
  });

  it('ignores a press of another button than the primary one', () => {
    const d = list([1, 2]);
    const e = press(50, 2);
    d.start(2, e);
    moveTo(160);
    expect(e.defaultPrevented).toBe(false);
    expect(d.onStart).not.toHaveBeenCalled();
    expect(d.order()).toEqual([1, 2]);
  });
});

describe('useTour', () => {
  function tour(initialLayers: number) {
    const layers = ref(initialLayers);
    const view = ref('0/1');
    const scrolled = vi.fn();
    const options: TourOptions = {
      // As the page readies itself: the expansion closes (a navigation) and layers are added.
      prepare: () => {
        view.value = '1/2';
        while (layers.value < 2) layers.value++;
      },
      layerCount: () => layers.value,
      view: () => view.value,
      scrollToTop: scrolled,
    };
    const { result } = setUp(() => useTour(options));
    return { ...result, layers, view, scrolled };
  }

  it.each<[number, number]>([
    [0, 2],
    [1, 2],
    [2, 2],
    [3, 3],
  ])('starts at step 1 over %s layers, with %s after its own preparation', async (before, after) => {
    const t = tour(before);
    t.start();
    await nextTick();
    expect(t.running.value).toBe(true);
    expect(t.tour.value).toEqual({ step: 1, layerCount: after, view: '1/2' });
    expect(t.layers.value).toBe(after);
    expect(t.scrolled).toHaveBeenCalled();
  });

  it.each<[string, (t: ReturnType<typeof tour>) => void, boolean]>([
    ['a navigation', (t) => (t.view.value = '2/3'), false],
    ['a layer added', (t) => t.layers.value++, false],
    ['a layer removed', (t) => t.layers.value--, false],
    ['a step forward', (t) => t.tour.value!.step++, true],
  ])('after %s it runs on: %s', async (_name, act, runs) => {
    const t = tour(2);
    t.start();
    await nextTick();
    t.scrolled.mockClear();
    act(t);
    await nextTick();
    expect(t.running.value).toBe(runs);
    // Every step, and the end, brings the list's top back into view.
    expect(t.scrolled).toHaveBeenCalledTimes(1);
  });

  it('cancels scrolls of the list only while it runs', () => {
    const t = tour(2);
    const scroll = () => {
      const e = new WheelEvent('wheel', { cancelable: true });
      t.blockScroll(e);
      return e.defaultPrevented;
    };
    expect(scroll()).toBe(false);
    t.start();
    expect(scroll()).toBe(true);
    t.end();
    expect(scroll()).toBe(false);
  });
});
