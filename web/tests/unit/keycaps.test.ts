import { describe, expect, it } from 'vitest';
import { keybindDescription, keybindText, keyCaps, kUnbound, recordedValue } from '../../src/keybinds/keycaps';
import type { Keybind } from '../../src/schema/records';

const kb = (key: number, mods: Partial<Keybind['modifiers']> = {}): Keybind => ({
  modifiers: { ctrl: false, meta: false, alt: false, shift: false, ...mods },
  key,
});

describe('key caps', () => {
  it.each<[string, Keybind, string[]]>([
    ['Ctrl+Shift+S', kb(31, { ctrl: true, shift: true }), ['CTRL', 'SHIFT', 'S']],
    ['modifiers in their fixed order', kb(30, { shift: true, alt: true, meta: true, ctrl: true }), ['CTRL', 'META', 'ALT', 'SHIFT', 'A']],
    ['the up arrow (extended 57416)', kb(57416), ['UP']],
    ['the apostrophe', kb(40, { alt: true }), ['ALT', "'"]],
    ['the backslash', kb(43), ['\\']],
    ['a name without short name', kb(15), ['TAB']],
    ['numpad enter', kb(57372), ['NUMENTER']],
    ['a digit', kb(2), ['1']],
    ['an unknown code after the modifiers', kb(999, { ctrl: true }), ['CTRL', '']],
    ['key 0 with modifiers set', kb(0, { ctrl: true, shift: true }), ['']],
  ])('%s', (_name, binding, caps) => {
    expect(keyCaps(keybindText(binding))).toEqual(caps);
  });

  it.each<[string, Keybind, string]>([
    ['Alt+Shift+E', kb(18, { alt: true, shift: true }), 'Alt + Shift + E'],
    ['the up arrow', kb(57416, { ctrl: true }), 'Ctrl + Up'],
    ['an unknown code after the modifiers', kb(999, { ctrl: true }), 'Ctrl'],
    ['key 0 with modifiers set', kb(0, { ctrl: true }), 'Unbound'],
  ])('described in words: %s', (_name, binding, words) => {
    expect(keybindDescription(binding)).toBe(words);
  });

  it.each<[string, Keybind, Keybind, Keybind]>([
    ['a new combination is stored', kUnbound, kb(31, { ctrl: true, shift: true }), kb(31, { ctrl: true, shift: true })],
    ['the same combination again unbinds', kb(31, { ctrl: true, shift: true }), kb(31, { ctrl: true, shift: true }), kUnbound],
    ['different modifiers replace', kb(31, { ctrl: true, shift: true }), kb(31, { ctrl: true }), kb(31, { ctrl: true })],
  ])('recording: %s', (_name, current, recorded, stored) => {
    expect(recordedValue(current, recorded)).toEqual(stored);
  });
});
