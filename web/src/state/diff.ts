/** Marks "no change" in a difference; distinct from every value, undefined included. */
export const NoChange: unique symbol = Symbol('NoChange');
export type Difference = unknown | typeof NoChange;

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Map);
}

/**
 * The difference of an older value a and a newer value b: NoChange, or what to send. Objects are
 * reduced to their changed members, recursively; a map that changed in any way is sent whole, and so
 * are lists and every other changed value.
 */
export function diff(a: unknown, b: unknown): Difference {
  if (Object.is(a, b)) return NoChange;
  if (a instanceof Map && b instanceof Map) {
    if (a.size !== b.size) return b;
    for (const [k, av] of a) {
      if (!b.has(k) || diff(av, b.get(k)) !== NoChange) return b;
    }
    return NoChange;
  }
  if (isPlainObject(a) && isPlainObject(b)) {
    const out: Record<string, unknown> = {};
    let changed = false;
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
      const d = diff(a[k], b[k]);
      if (d !== NoChange) {
        out[k] = d;
        changed = true;
      }
    }
    return changed ? out : NoChange;
  }
  return b;
}
