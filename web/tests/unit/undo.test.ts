import { describe, expect, it } from 'vitest';
import { nextTick, reactive } from 'vue';
import { undoKeyHandler } from '../../src/history/keys';
import { UndoHistory } from '../../src/history/undo';
import { settle } from '../support/harness';

function debugState() {
  return reactive({ debugConfig: { logoOverlay: true, performanceOverlay: false }, other: { n: 0 } });
}

function historyOf(state: ReturnType<typeof debugState>, limit?: number) {
  return new UndoHistory(
    () => state.debugConfig,
    (v) => (state.debugConfig = v),
    limit,
  );
}

describe('undo history', () => {
  it('has nothing to undo after the load', async () => {
    const h = historyOf(debugState());
    await settle(2);
    expect(h.past).toHaveLength(1);
    expect(h.canUndo).toBe(false);
  });

  it('makes one snapshot of all changes in one turn and undoes and redoes it', async () => {
    const s = debugState();
    const h = historyOf(s);
    s.debugConfig.logoOverlay = false;
    s.debugConfig.performanceOverlay = true;
    await settle(2);
    expect(h.past).toHaveLength(2);
    h.undo();
    await settle(2);
    expect(s.debugConfig).toEqual({ logoOverlay: true, performanceOverlay: false });
    expect(h.past).toHaveLength(1);
    expect(h.canRedo).toBe(true);
    h.redo();
    await settle(2);
    expect(s.debugConfig).toEqual({ logoOverlay: false, performanceOverlay: true });
    expect(h.canRedo).toBe(false);
  });

  it('makes a snapshot per turn and ignores changes outside its part', async () => {
    const s = debugState();
    const h = historyOf(s);
    for (const v of [false, true, false]) {
      s.debugConfig.logoOverlay = v;
      await settle(2);
    }
    s.other.n = 1;
    await settle(2);
    expect(h.past).toHaveLength(4);
  });

  it('does not record a restore, and a new change after an undo loses the redo', async () => {
    const s = debugState();
    const h = historyOf(s);
    s.debugConfig.logoOverlay = false;
    await settle(2);
    h.undo();
    await settle(2);
    expect(h.past).toHaveLength(1);
    s.debugConfig.performanceOverlay = true;
    await settle(2);
    expect(h.canRedo).toBe(false);
    expect(h.past).toHaveLength(2);
  });

  it('ends a turn at the next input when the browser runs that input before the turn timer', async () => {
    const s = debugState();
    const h = historyOf(s);
    const input = (e: Event) => window.dispatchEvent(e);
    // Two clicks whose changes the browser applies before the first turn's timer: two snapshots.
    s.debugConfig.logoOverlay = false;
    await nextTick();
    input(new PointerEvent('pointerdown'));
    s.debugConfig.performanceOverlay = true;
    await nextTick();
    input(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true }));
    h.undo();
    await settle(2);
    expect(s.debugConfig).toEqual({ logoOverlay: false, performanceOverlay: false });
    expect(h.past).toHaveLength(2);
    // A change right after the undo, before the restore's timer, is recorded and loses the redo.
    h.undo();
    await nextTick();
    input(new PointerEvent('pointerup'));
    s.debugConfig.performanceOverlay = true;
    await settle(2);
    expect(h.past.map((p) => ({ ...(p as object) }))).toEqual([
      { logoOverlay: true, performanceOverlay: false },
      { logoOverlay: true, performanceOverlay: true },
    ]);
    expect(h.canRedo).toBe(false);
    h.dispose();
  });

  it('keeps at most 500 snapshots: after 600 changes 499 undos are possible', async () => {
    const s = debugState();
    const h = historyOf(s);
    for (let i = 0; i < 600; i++) {
      s.debugConfig.logoOverlay = !s.debugConfig.logoOverlay;
      await nextTick();
      await settle(1);
    }
    expect(h.past).toHaveLength(500);
    let undos = 0;
    while (h.canUndo) {
      h.undo();
      undos++;
    }
    expect(undos).toBe(499);
  });
});

describe('undo keys', () => {
  function setup(page: 'debug' | 'theme' = 'debug') {
    const calls: string[] = [];
    const fake = { undo: () => calls.push('undo'), redo: () => calls.push('redo') } as unknown as UndoHistory<unknown>;
    const handler = undoKeyHandler({ debug: fake }, () => page);
    return { calls, handler };
  }
  const key = (key: string, mods: Partial<KeyboardEventInit> = {}) =>
    new KeyboardEvent('keydown', { key, cancelable: true, ...mods });

  it.each<[string, KeyboardEvent, string[], boolean]>([
    ['Ctrl+Z undoes', key('z', { ctrlKey: true }), ['undo'], true],
    ['Cmd+Z undoes', key('Z', { metaKey: true }), ['undo'], true],
    ['Ctrl+Y redoes', key('y', { ctrlKey: true }), ['redo'], true],
    ['Ctrl+Shift+Y redoes', key('Y', { ctrlKey: true, shiftKey: true }), ['redo'], true],
    ['Ctrl+Shift+Z does nothing and is not cancelled', key('Z', { ctrlKey: true, shiftKey: true }), [], false],
    ['Z alone does nothing', key('z'), [], false],
  ])('%s', (_name, event, calls, cancelled) => {
    const s = setup();
    s.handler(event);
    expect(s.calls).toEqual(calls);
    expect(event.defaultPrevented).toBe(cancelled);
  });

  it('leaves Ctrl+Z to a focused text field and ignores pages without a history', () => {
    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
    const s = setup();
    s.handler(key('z', { ctrlKey: true }));
    expect(s.calls).toEqual([]);
    input.remove();
    const t = setup('theme');
    const e = key('z', { ctrlKey: true });
    t.handler(e);
    expect(t.calls).toEqual([]);
    expect(e.defaultPrevented).toBe(false);
  });
});
