// Key codes of a Keybind: set-1 scan codes, extended keys as 0xE000 plus the code, named as
// KeyboardEvent.code names them.

const mainKeys: [number, string][] = [
  [1, 'Escape'], [2, 'Digit1'], [3, 'Digit2'], [4, 'Digit3'], [5, 'Digit4'], [6, 'Digit5'], [7, 'Digit6'],
  [8, 'Digit7'], [9, 'Digit8'], [10, 'Digit9'], [11, 'Digit0'], [12, 'Minus'], [13, 'Equal'], [14, 'Backspace'],
  [15, 'Tab'], [16, 'KeyQ'], [17, 'KeyW'], [18, 'KeyE'], [19, 'KeyR'], [20, 'KeyT'], [21, 'KeyY'], [22, 'KeyU'],
  [23, 'KeyI'], [24, 'KeyO'], [25, 'KeyP'], [26, 'BracketLeft'], [27, 'BracketRight'], [28, 'Enter'],
  [29, 'ControlLeft'], [30, 'KeyA'], [31, 'KeyS'], [32, 'KeyD'], [33, 'KeyF'], [34, 'KeyG'], [35, 'KeyH'],
  [36, 'KeyJ'], [37, 'KeyK'], [38, 'KeyL'], [39, 'Semicolon'], [40, 'Quote'], [41, 'Backquote'], [42, 'ShiftLeft'],
  [43, 'Backslash'], [44, 'KeyZ'], [45, 'KeyX'], [46, 'KeyC'], [47, 'KeyV'], [48, 'KeyB'], [49, 'KeyN'],
  [50, 'KeyM'], [51, 'Comma'], [52, 'Period'], [53, 'Slash'], [54, 'ShiftRight'], [55, 'NumpadMultiply'],
  [56, 'AltLeft'], [57, 'Space'], [58, 'CapsLock'], [59, 'F1'], [60, 'F2'], [61, 'F3'], [62, 'F4'], [63, 'F5'],
  [64, 'F6'], [65, 'F7'], [66, 'F8'], [67, 'F9'], [68, 'F10'], [69, 'Pause'], [70, 'ScrollLock'], [71, 'Numpad7'],
  [72, 'Numpad8'], [73, 'Numpad9'], [74, 'NumpadSubtract'], [75, 'Numpad4'], [76, 'Numpad5'], [77, 'Numpad6'],
  [78, 'NumpadAdd'], [79, 'Numpad1'], [80, 'Numpad2'], [81, 'Numpad3'], [82, 'Numpad0'], [83, 'NumpadDecimal'],
  [86, 'IntlBackslash'], [87, 'F11'], [88, 'F12'], [89, 'NumpadEqual'], [100, 'F13'], [101, 'F14'], [102, 'F15'],
  [103, 'F16'], [104, 'F17'], [105, 'F18'], [106, 'F19'], [107, 'F20'], [108, 'F21'], [109, 'F22'], [110, 'F23'],
  [112, 'KanaMode'], [115, 'IntlRo'], [118, 'F24'], [121, 'Convert'], [123, 'NonConvert'], [125, 'IntlYen'],
  [126, 'NumpadComma'],
];

const extendedKeys: [number, string][] = [
  [57360, 'MediaTrackPrevious'], [57369, 'MediaTrackNext'], [57372, 'NumpadEnter'], [57373, 'ControlRight'],
  [57376, 'AudioVolumeMute'], [57377, 'LaunchApp2'], [57378, 'MediaPlayPause'], [57380, 'MediaStop'],
  [57390, 'VolumeDown'], [57392, 'VolumeUp'], [57394, 'BrowserHome'], [57397, 'NumpadDivide'],
  [57399, 'PrintScreen'], [57400, 'AltRight'], [57413, 'NumLock'], [57415, 'Home'], [57416, 'ArrowUp'],
  [57417, 'PageUp'], [57419, 'ArrowLeft'], [57421, 'ArrowRight'], [57423, 'End'], [57424, 'ArrowDown'],
  [57425, 'PageDown'], [57426, 'Insert'], [57427, 'Delete'], [57435, 'MetaLeft'], [57436, 'MetaRight'],
  [57437, 'ContextMenu'], [57438, 'Power'], [57445, 'BrowserSearch'], [57446, 'BrowserFavorites'],
  [57447, 'BrowserRefresh'], [57448, 'BrowserStop'], [57449, 'BrowserForward'], [57450, 'BrowserBack'],
  [57451, 'LaunchApp1'], [57452, 'LaunchMail'], [57453, 'MediaSelect'],
];

export const keyCodeNames: ReadonlyMap<number, string> = new Map([...mainKeys, ...extendedKeys]);

/** The key's name, or undefined for a code outside the table. */
export function keyName(code: number): string | undefined {
  return keyCodeNames.get(code);
}
