/**
 * Converts a page value into the JSON value the host reads: maps become objects keyed by their keys
 * written as text (numbers in decimal), byte arrays become arrays of numbers, absent members are left
 * out. Reactive proxies are read like the plain values they wrap.
 */
export function toHostJson(value: unknown): unknown {
  if (value === null || typeof value !== 'object') return value;
  if (value instanceof Map) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of value) {
      if (v !== undefined) out[String(k)] = toHostJson(v);
    }
    return out;
  }
  if (ArrayBuffer.isView(value)) return Array.from(value as Uint8Array);
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : toHostJson(v)));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    if (v !== undefined) out[k] = toHostJson(v);
  }
  return out;
}

/** JSON text of a page value, maps written as objects. */
export function stringifyForHost(value: unknown, indent?: number): string {
  return JSON.stringify(toHostJson(value), null, indent);
}
