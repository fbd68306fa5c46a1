import type { Keybind } from '../schema/records';
import { keyName } from '../schema/keycodes';

// What a key cap shows for a key name, before it is put in upper case; other names show as they are.
const shortNames: ReadonlyMap<string, string> = new Map([
  ['ArrowUp', 'Up'], ['ArrowDown', 'Down'], ['ArrowLeft', 'Left'], ['ArrowRight', 'Right'], ['Escape', 'Esc'],
  ['Delete', 'Del'], ['Insert', 'Ins'], ['NumpadAdd', 'NumAdd'], ['PageUp', 'PgUp'], ['PageDown', 'PgDown'],
  ['Minus', '-'], ['Equal', '='], ['BracketLeft', '['], ['BracketRight', ']'], ['Semicolon', ';'], ['Quote', "'"],
  ['Comma', ','], ['Period', '.'], ['Slash', '/'], ['ContextMenu', 'Menu'], ['NumpadMultiply', 'NumMult'],
  ['NumpadDivide', 'NumDiv'], ['NumpadSubtract', 'NumSub'], ['NumpadDecimal', 'NumDec'], ['NumpadEnter', 'NumEnter'],
  ['Backslash', '\\'],
  ...Array.from({ length: 10 }, (_, i): [string, string] => [`Numpad${i}`, `Num${i}`]),
  ...Array.from({ length: 10 }, (_, i): [string, string] => [`Digit${i}`, `${i}`]),
  ...Array.from({ length: 26 }, (_, i): [string, string] => {
    const letter = String.fromCharCode(65 + i);
    return [`Key${letter}`, letter];
  }),
]);

/** "Ctrl + Shift + KeyS"; empty when no key is bound, whatever the modifiers. */
export function keybindText(kb: Keybind): string {
  if (kb.key === 0) return '';
  const parts: string[] = [];
  if (kb.modifiers.ctrl) parts.push('Ctrl');
  if (kb.modifiers.meta) parts.push('Meta');
  if (kb.modifiers.alt) parts.push('Alt');
  if (kb.modifiers.shift) parts.push('Shift');
  parts.push(keyName(kb.key) ?? '');
  return parts.join(' + ');
}

/** What the caps say, as words: "Ctrl + Shift + S"; "Unbound" when no key is bound. */
export function keybindDescription(kb: Keybind): string {
  const parts = keybindText(kb)
    .split(' + ')
    .map((part) => shortNames.get(part.trim()) ?? part.trim())
    .filter((part) => part !== '');
  return parts.length > 0 ? parts.join(' + ') : 'Unbound';
}

export function keyCaps(text: string): string[] {
  return text.split(' + ').map((part) => {
    const p = part.trim();
    return (shortNames.get(p) ?? p).toUpperCase();
  });
}

export const kUnbound: Keybind = { modifiers: { ctrl: false, meta: false, alt: false, shift: false }, key: 0 };

export function sameKeybind(a: Keybind, b: Keybind): boolean {
  return (
    a.key === b.key &&
    a.modifiers.ctrl === b.modifiers.ctrl &&
    a.modifiers.meta === b.modifiers.meta &&
    a.modifiers.alt === b.modifiers.alt &&
    a.modifiers.shift === b.modifiers.shift
  );
}

/** The value a recorded combination writes: the same combination again unbinds. */
export function recordedValue(current: Keybind | undefined, recorded: Keybind): Keybind {
  return current && sameKeybind(current, recorded) ? structuredClone(kUnbound) : recorded;
}
