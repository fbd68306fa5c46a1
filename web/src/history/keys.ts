import type { PageKind } from './navigation';
import type { UndoHistory } from './undo';

export type UndoHistories = Partial<Record<PageKind, UndoHistory<unknown>>>;

const kTextInputTypes = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return kTextInputTypes.has(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

/**
 * Ctrl/Cmd+Z undoes and Ctrl/Cmd+Y (with or without Shift) redoes on the current page; a focused
 * text field keeps its own undo.
 */
export function undoKeyHandler(histories: UndoHistories, currentPage: () => PageKind) {
  return (e: KeyboardEvent): void => {
    if (!e.ctrlKey && !e.metaKey) return;
    if (isEditable(document.activeElement)) return;
    const history = histories[currentPage()];
    if (!history) return;
    const key = e.key.toLowerCase();
    if (key === 'z' && !e.shiftKey) {
      e.preventDefault();
      history.undo();
    } else if (key === 'y') {
      e.preventDefault();
      history.redo();
    }
  };
}
