/** Keys the web view must never act on in the main window: find and reload. */
export function isSuppressedShortcut(e: KeyboardEvent): boolean {
  const key = e.key.toLowerCase();
  if ((e.ctrlKey || e.metaKey) && (key === 'f' || key === 'r')) return true;
  return key === 'f3' || key === 'f5';
}

export type HistoryMove = 'back' | 'forward' | null;

/** Alt+ArrowLeft goes back and Alt+ArrowRight forward. */
export function historyMoveForKey(e: KeyboardEvent): HistoryMove {
  if (!e.altKey) return null;
  if (e.key === 'ArrowLeft') return 'back';
  if (e.key === 'ArrowRight') return 'forward';
  return null;
}

/** The mouse's back (3) and forward (4) buttons. */
export function historyMoveForButton(button: number): HistoryMove {
  if (button === 3) return 'back';
  if (button === 4) return 'forward';
  return null;
}
