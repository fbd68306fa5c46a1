import type * as v from 'valibot';
import { stringifyForHost } from '../bridge/json';
import { deepCopy } from '../state/clone';
import { validate } from '../schema/validate';

export const kMaxPasteLength = 10000;

/** Copy: the record as JSON indented by 2 spaces, maps as objects keyed by their keys. */
export function copyText(config: unknown): string {
  return config === undefined ? 'undefined' : stringifyForHost(config, 2);
}

/**
 * What a pasted text stands for, once it passed the section's schema; null when it is dropped (too
 * long, not JSON, or not valid for the section). "undefined" stands for an absent record.
 */
export function readPasted<S extends v.GenericSchema>(text: string, schema: S): { value: v.InferOutput<S> } | null {
  let parsed: unknown;
  if (text === 'undefined') parsed = undefined;
  else {
    if (text.length > kMaxPasteLength) return null;
    try {
      parsed = JSON.parse(text);
    } catch {
      return null;
    }
  }
  const result = validate(schema, parsed);
  return result.ok ? { value: result.value } : null;
}

/** Restore: the default written as JSON and read back through the schema, or a deep copy without one. */
export function restoredValue<S extends v.GenericSchema>(
  defaultConfig: unknown,
  schema: S | undefined,
): { value: unknown } | null {
  if (defaultConfig === undefined || defaultConfig === null) return null;
  if (!schema) return { value: deepCopy(defaultConfig) };
  const result = validate(schema, JSON.parse(stringifyForHost(defaultConfig)));
  return result.ok ? { value: result.value } : null;
}
