import * as v from 'valibot';

export type Validation<T> = { ok: true; value: T } | { ok: false; error: string };

/** Validates a received value; the error text lists every failing path. */
export function validate<S extends v.GenericSchema>(schema: S, value: unknown): Validation<v.InferOutput<S>> {
  const result = v.safeParse(schema, value);
  if (result.success) return { ok: true, value: result.output };
  return { ok: false, error: v.summarize(result.issues) };
}
