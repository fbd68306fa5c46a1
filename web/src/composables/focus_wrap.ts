import { useWindowListener } from './window_listener';

// Tab past the page's last control (or Shift+Tab before its first) would leave the page for the web
// view's own widget: a stop that shows nothing and names nothing. The keyboard goes round the page instead.

const kFocusable = 'a[href], button, input, select, textarea, [tabindex]';

/** What Tab reaches in `root`, in document order: shown, enabled elements that the keyboard may focus. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(kFocusable)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

/**
 * Where Tab (Shift+Tab when `backwards`) from `active` goes round to: the first (last) of `list` when no
 * element of it follows (precedes) `active`; null when the browser's own move stays in the page.
 */
export function wrapTarget(list: readonly HTMLElement[], active: Element | null, backwards: boolean): HTMLElement | null {
  if (!active || list.length === 0) return null;
  const beyond = backwards ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  const more = list.some((el) => el !== active && (active.compareDocumentPosition(el) & beyond) !== 0);
  if (more) return null;
  return backwards ? list[list.length - 1]! : list[0]!;
}

/** Keeps Tab and Shift+Tab going round the window's page for as long as the caller lives. */
export function useFocusWrap(): void {
  useWindowListener('keydown', (e) => {
    if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    const active = document.activeElement;
    if (!active || active === document.body) return;
    const target = wrapTarget(tabbables(document), active, e.shiftKey);
    if (!target) return;
    e.preventDefault();
    target.focus();
  });
}
