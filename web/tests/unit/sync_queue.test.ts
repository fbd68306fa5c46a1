import { describe, expect, it } from 'vitest';
import { SyncQueue } from '../../src/state/sync_queue';

function deferred(): { promise: Promise<void>; resolve: () => void } {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe('send queue', () => {
  it('keeps one send in flight and sends only the newest waiting request after it', async () => {
    const sent: number[] = [];
    const gates: (() => void)[] = [];
    const q = new SyncQueue<number>((n) => {
      sent.push(n);
      const d = deferred();
      gates.push(d.resolve);
      return d.promise;
    }, () => {});
    q.enqueue(0);
    for (let i = 1; i <= 10; i++) q.enqueue(i);
    expect(sent).toEqual([0]);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([0, 10]);
    gates.shift()!();
    await q.whenIdle();
    expect(sent).toEqual([0, 10]);
    expect(q.isRunning).toBe(false);
  });

  it('reports a failed send and goes on with the next request', async () => {
    const errors: unknown[] = [];
    const sent: number[] = [];
    let first = true;
    const q = new SyncQueue<number>(async (n) => {
      sent.push(n);
      if (first) {
        first = false;
        await Promise.resolve();
        q.enqueue(2);
        throw new Error('boom');
      }
    }, (e) => errors.push(e));
    q.enqueue(1);
    await q.whenIdle();
    expect(sent).toEqual([1, 2]);
    expect(errors).toHaveLength(1);
  });
});
