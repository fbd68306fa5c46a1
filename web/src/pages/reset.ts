import { deepCopy } from '../state/clone';
import type { DefaultSlots } from '../state/store';

/**
 * A page's Restore: a deep copy of the default record, or nothing while the defaults are unavailable
 * (the page then keeps its values rather than inventing any).
 */
export function restoreFromDefaults<K extends keyof DefaultSlots>(
  defaults: DefaultSlots,
  key: K,
  assign: (value: NonNullable<DefaultSlots[K]>) => void,
): void {
  const value = defaults[key];
  if (value === null) return;
  assign(deepCopy(value) as NonNullable<DefaultSlots[K]>);
}
