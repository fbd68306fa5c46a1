// The number field's arithmetic, kept apart from the component so every rule is checked directly.

/** Rounds to 7 decimals, which hides the binary noise of products like 0.1 × 3. */
export function round7(x: number): number {
  return Math.round(x * 1e7) / 1e7;
}

/** Digits after the last "." of a number's text. */
export function decimalsOf(text: string): number {
  const i = text.lastIndexOf('.');
  return i === -1 ? 0 : text.length - i - 1;
}

export function clamp(value: number, min?: number, max?: number): number {
  let v = value;
  if (min !== undefined && v < min) v = min;
  if (max !== undefined && v > max) v = max;
  return v;
}

export type DisplayMode = { kind: 'input' } | { kind: 'scroll'; decimals: number };

export interface DisplayOptions {
  integral?: boolean;
  precision?: number;
}

/** The text the field shows for a value. */
export function displayText(value: number | undefined, mode: DisplayMode, o: DisplayOptions): string {
  if (value === undefined) return '';
  const plain = String(value);
  if (!o.integral && mode.kind === 'scroll' && decimalsOf(plain) < mode.decimals) {
    return value.toFixed(mode.decimals);
  }
  if (!o.integral && mode.kind === 'input' && o.precision !== undefined && decimalsOf(plain) > o.precision) {
    return String(Number(value.toFixed(o.precision)));
  }
  return plain;
}

/** What a keystroke writes: the number the text starts with, unclamped, or nothing. */
export function typedValue(text: string): number | undefined {
  const n = Number.parseFloat(text);
  return Number.isNaN(n) ? undefined : n;
}

export interface ValueOptions {
  integral?: boolean;
  min?: number;
  max?: number;
}

/**
 * What a field may write for a typed number: whole when the field is integral, within its range, and
 * finite (JSON has no infinity, and the host's records hold none); nothing when no such value follows.
 */
export function fieldValue(n: number, o: ValueOptions): number | undefined {
  if (Number.isNaN(n)) return undefined;
  const v = clamp(o.integral ? Math.round(n) : n, o.min, o.max);
  return Number.isFinite(v) ? v : undefined;
}

export interface StepOptions {
  step?: number;
  integral?: boolean;
  precision?: number;
}

/** The step of one wheel turn: Shift divides by 10, else Ctrl multiplies by 10. */
export function wheelStep(o: StepOptions, shift: boolean, ctrl: boolean): number {
  const base = o.step ?? 1;
  let step = shift ? round7(base / 10) : ctrl ? base * 10 : base;
  if (o.integral) step = Math.max(step, 1);
  if (o.precision !== undefined) step = Math.max(step, 10 ** -o.precision);
  return step;
}

/**
 * One wheel turn from base: towards the user (positive delta) to the next multiple of step strictly
 * below, otherwise to the next multiple strictly above; then clamped.
 */
export function wheelTarget(base: number, step: number, deltaY: number, min?: number, max?: number): number {
  const q = round7(base / step);
  const k = deltaY > 0 ? Math.ceil(q) - 1 : Math.floor(q) + 1;
  return clamp(round7(k * step), min, max);
}

/** Percent form: shown = stored × 100, stored = shown ÷ 100. */
export function toPercent(stored: number): number {
  return round7(stored * 100);
}

export function fromPercent(shown: number): number {
  return round7(shown / 100);
}
