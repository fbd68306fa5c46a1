import { describe, expect, it } from 'vitest';
import { diff, NoChange } from '../../src/state/diff';

const m = (entries: [number, unknown][]) => new Map(entries);

describe('diff', () => {
  it.each<[string, unknown, unknown, unknown]>([
    ['equal numbers', 1, 1, NoChange],
    ['NaN against NaN', NaN, NaN, NoChange],
    ['0 against -0', 0, -0, -0],
    ['changed number', 10, 12, 12],
    ['changed text', 'a', 'b', 'b'],
    ['value against missing', 1, undefined, undefined],
    ['lists are sent whole even when equal in content', [1, 2], [1, 2], [1, 2]],
    ['only changed members of objects', { a: 1, b: 2 }, { a: 1, b: 3 }, { b: 3 }],
    ['nested objects reduce to their changed leaves', { o: { s: 0.16, i: 0.4 } }, { o: { s: 0.2, i: 0.4 } }, { o: { s: 0.2 } }],
    ['equal objects', { a: { b: 1 } }, { a: { b: 1 } }, NoChange],
    ['equal maps', m([[1, { x: 1 }]]), m([[1, { x: 1 }]]), NoChange],
    ['a map whose member changed is sent whole', m([[1, { x: 1 }], [2, { x: 2 }]]), m([[1, { x: 1 }], [2, { x: 3 }]]), m([[1, { x: 1 }], [2, { x: 3 }]])],
    ['same size, different keys', m([[1, 'a']]), m([[2, 'a']]), m([[2, 'a']])],
    ['map that grew', m([[1, 'a']]), m([[1, 'a'], [2, 'b']]), m([[1, 'a'], [2, 'b']])],
  ])('%s', (_name, a, b, expected) => {
    const d = diff(a, b);
    if (expected === NoChange) expect(d).toBe(NoChange);
    else if (Object.is(expected, -0)) expect(Object.is(d, -0)).toBe(true);
    else expect(d).toEqual(expected);
  });

  it('sends the scan configuration as its changed members only', () => {
    const a = { mlModel: 0, rateLimit: 10, sectioning: { mode: 1, overlap: 0.25 }, availableMlModels: m([[0, { name: 'a' }]]) };
    const b = { mlModel: 0, rateLimit: 12, sectioning: { mode: 1, overlap: 0.25 }, availableMlModels: m([[0, { name: 'a' }]]) };
    expect(diff(a, b)).toEqual({ rateLimit: 12 });
  });
});
