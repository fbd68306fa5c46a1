import { watch, type WatchStopHandle } from 'vue';
import { deepCopy } from '../state/clone';

export const kUndoLimit = 500;

/** Runs fn once the page has applied every change of the current turn. */
export function afterTurn(fn: () => void): void {
  setTimeout(fn, 0);
}

/**
 * The first event of each input task. The end of a turn waits for a timer, and the browser may run the
 * next input before it: that input ends the turn at the latest, so two actions never become one
 * snapshot and a change made right after an undo is recorded.
 */
const kTurnStarts = ['keydown', 'keyup', 'pointerdown', 'pointermove', 'pointerup', 'wheel'] as const;
/** What the listener asks of a history. */
type HasTurns = { endTurn(): void };
const histories = new Set<HasTurns>();

function endTurns(): void {
  for (const history of histories) history.endTurn();
}

function watchTurns(history: HasTurns): void {
  const first = histories.size === 0;
  histories.add(history);
  if (!first) return;
  for (const type of kTurnStarts) window.addEventListener(type, endTurns, { capture: true, passive: true });
}

function unwatchTurns(history: HasTurns): void {
  if (!histories.delete(history) || histories.size > 0) return;
  for (const type of kTurnStarts) window.removeEventListener(type, endTurns, { capture: true });
}

/**
 * The undo history of one part of the page state. All changes of one turn become one snapshot (the
 * state after the last of them); restoring a snapshot is not recorded again.
 */
export class UndoHistory<T> {
  /** Snapshots up to the current one (the last); undone snapshots, the next redo last. */
  readonly past: T[] = [];
  readonly future: T[] = [];
  private restoring = false;
  private pending: { snapshot: T } | null = null;
  /** Counts the turns ended; a timer set in a turn that has already ended does nothing. */
  private turn = 0;
  private readonly stop: WatchStopHandle;

  constructor(
    private readonly get: () => T,
    private readonly set: (value: T) => void,
    private readonly limit = kUndoLimit,
  ) {
    // The copy reads every member, so any change of the part runs the recording again.
    this.stop = watch(() => deepCopy(this.get()), (copy) => this.record(copy), { immediate: true });
    watchTurns(this);
  }

  get canUndo(): boolean {
    return this.past.length > 1;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  undo(): void {
    this.endTurn();
    if (!this.canUndo) return;
    this.future.push(this.past.pop()!);
    this.restore(this.past[this.past.length - 1]!);
  }

  redo(): void {
    this.endTurn();
    if (!this.canRedo) return;
    const snapshot = this.future.pop()!;
    this.past.push(snapshot);
    this.restore(snapshot);
  }

  dispose(): void {
    this.stop();
    unwatchTurns(this);
  }

  /** Ends the running turn: its changes become a snapshot, and a restore made in it is over. */
  endTurn(): void {
    this.turn++;
    this.commit();
    this.restoring = false;
  }

  private record(copy: T): void {
    if (this.restoring) return;
    const first = this.past.length === 0 && !this.pending;
    const wasPending = this.pending !== null;
    this.pending = { snapshot: copy };
    // The state after the load is the first snapshot at once, so nothing can be undone before a change.
    if (first) this.commit();
    else if (!wasPending) this.endTurnLater();
  }

  private endTurnLater(): void {
    const turn = this.turn;
    afterTurn(() => {
      if (this.turn === turn) this.endTurn();
    });
  }

  private commit(): void {
    if (!this.pending) return;
    this.past.push(this.pending.snapshot);
    this.pending = null;
    if (this.past.length > this.limit) this.past.shift();
    this.future.length = 0;
  }

  private restore(snapshot: T): void {
    this.restoring = true;
    this.set(deepCopy(snapshot));
    this.endTurnLater();
  }
}
