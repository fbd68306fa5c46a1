import { describe, expect, it } from 'vitest';
import {
  addStop, automaticAlpha, colorText, isColorText, parseColor, readColor, removeStop, stopPosition, switchKind,
  writeColor, type FillValue, type GradientStop,
} from '../../src/colors/color_logic';

describe('colour texts', () => {
  it.each<[string, string, boolean]>([
    ['six digits', '#1a2b3c', true],
    ['eight digits', '#1A2B3C80', true],
    ['surrounding blanks', '  #00ff00 ', true],
    ['five digits', '#00ff0', false],
    ['seven digits', '#00ff000', false],
    ['no hash', '00ff00', false],
    ['a letter that is no digit', '#00ff0g', false],
    ['empty', '', false],
  ])('%s: %j', (_name, text, valid) => {
    expect(isColorText(text)).toBe(valid);
    expect(parseColor(text) !== null).toBe(valid);
  });

  it.each<[string, Parameters<typeof colorText>[0], string]>([
    ['opaque colours leave the alpha out, in upper case', { r: 26, g: 43, b: 60, a: 255 }, '#1A2B3C'],
    ['half transparency writes the alpha', { r: 26, g: 43, b: 60, a: 128 }, '#1A2B3C80'],
    ['fully transparent', { r: 0, g: 0, b: 0, a: 0 }, '#00000000'],
  ])('%s', (_name, rgba, text) => {
    expect(colorText(rgba)).toBe(text);
  });
});

describe('picker reading and writing', () => {
  it.each<[string, { h: number; s: number; v: number; a: number }, string]>([
    ['full red at full opacity', { h: 0, s: 1, v: 1, a: 1 }, '#FF0000'],
    ['the transparency bar in its middle', { h: 0, s: 1, v: 1, a: 0.5 }, '#FF000080'],
    ['green', { h: 120, s: 1, v: 1, a: 1 }, '#00FF00'],
    ['a mid hue rounds each byte', { h: 210, s: 0.5, v: 0.5, a: 1 }, '#406080'],
    ['brightness 0 is black whatever the hue', { h: 200, s: 1, v: 0, a: 1 }, '#000000'],
  ])('writes %s', (_name, hsva, text) => {
    expect(writeColor(hsva)).toBe(text);
  });

  it.each<[string, string, number, { h: number; s: number; v: number; a: number }]>([
    ['red', '#FF0000', 90, { h: 0, s: 1, v: 1, a: 1 }],
    ['half transparent blue', '#0000FF80', 0, { h: 240, s: 1, v: 1, a: 128 / 255 }],
    ['black keeps the hue set before', '#000000', 200, { h: 200, s: 0, v: 0, a: 1 }],
    ['grey keeps the hue set before', '#808080', 45, { h: 45, s: 0, v: 128 / 255, a: 1 }],
    ['an unparsable text reads as opaque white', 'teal', 10, { h: 10, s: 0, v: 1, a: 1 }],
  ])('reads %s', (_name, text, previousHue, hsva) => {
    const got = readColor(text, previousHue);
    expect(got.h).toBeCloseTo(hsva.h, 6);
    expect(got.s).toBeCloseTo(hsva.s, 6);
    expect(got.v).toBeCloseTo(hsva.v, 6);
    expect(got.a).toBeCloseTo(hsva.a, 6);
  });

  it('round-trips every byte of a colour through HSV', () => {
    for (const text of ['#123456', '#FEDCBA', '#01020304', '#7F7F7F', '#FF00FF']) {
      expect(writeColor(readColor(text, 0))).toBe(text);
    }
  });

  it.each<[number, number]>([
    [255, 1],
    [128, 128 / 255],
    [0, 0],
    [300, 1],
  ])('the automatic transparency byte %s stores alpha %s', (byte, alpha) => {
    expect(automaticAlpha(byte)).toBe(alpha);
  });
});

describe('fill kinds and gradient stops', () => {
  const solid: FillValue = { tag: 'solid', content: '#123456' };
  const automatic: FillValue = { tag: 'automatic', content: { alpha: 0.5 } };
  it.each<[string, FillValue, FillValue['tag'], FillValue]>([
    ['solid to gradient starts from the colour', solid, 'gradient',
      { tag: 'gradient', content: { stops: [{ color: '#123456', position: 0 }, { color: '#FFFFFF', position: 100 }] } }],
    ['automatic to gradient starts from black', automatic, 'gradient',
      { tag: 'gradient', content: { stops: [{ color: '#000000', position: 0 }, { color: '#FFFFFF', position: 100 }] } }],
    ['to solid gives black', automatic, 'solid', { tag: 'solid', content: '#000000' }],
    ['to automatic gives full alpha', solid, 'automatic', { tag: 'automatic', content: { alpha: 1 } }],
    ['the same kind changes nothing', automatic, 'automatic', automatic],
  ])('%s', (_name, value, kind, expected) => {
    expect(switchKind(value, kind)).toEqual(expected);
  });

  const three: GradientStop[] = [
    { color: '#000000', position: 0 },
    { color: '#FF0000', position: 50 },
    { color: '#FFFFFF', position: 100 },
  ];
  it('refuses to remove one of the last two stops, removes one of three', () => {
    expect(removeStop(three.slice(0, 2), 0)).toBeNull();
    expect(removeStop(three, 1)).toEqual([three[0], three[2]]);
  });

  it('adds a black stop and keeps the stops sorted by position', () => {
    expect(addStop([three[2]!, three[0]!], 30).map((s) => s.position)).toEqual([0, 30, 100]);
    expect(addStop(three, 30)[1]).toEqual({ color: '#000000', position: 30 });
  });

  it.each<[string, number, number]>([
    ['rounds to a whole percent', 133.4, 33],
    ['clamps left of the bar', 50, 0],
    ['clamps right of the bar', 600, 100],
  ])('pointer position %s', (_name, x, position) => {
    expect(stopPosition(x, 100, 100)).toBe(position);
  });
});
