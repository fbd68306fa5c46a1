import { describe, expect, it } from 'vitest';
import { NavigationHistory, type PageKind } from '../../src/history/navigation';

function history(kinds: PageKind[], index = kinds.length - 1): NavigationHistory {
  const h = new NavigationHistory();
  h.data.entries = kinds.map((k) => ({ selectedPageKind: k, censorPage: { expandedCensorSelectionId: null } }));
  h.data.index = index;
  return h;
}

const kinds = (h: NavigationHistory) => h.data.entries.map((e) => e.selectedPageKind);

describe('navigation history', () => {
  it('starts on the Instances page with nothing to go back or forward to', () => {
    const h = new NavigationHistory();
    h.reset();
    expect(h.current.value).toEqual({ selectedPageKind: 'instances', censorPage: { expandedCensorSelectionId: null } });
    expect(h.canGoBack.value).toBe(false);
    expect(h.canGoForward.value).toBe(false);
  });

  it('adds no entry for the page already shown', () => {
    const h = history(['instances', 'censor']);
    h.navigate({ selectedPageKind: 'censor' });
    expect(kinds(h)).toEqual(['instances', 'censor']);
    expect(h.canGoBack.value).toBe(true);
  });

  it('drops the forward entries when navigating from the middle', () => {
    const h = history(['instances', 'censor', 'scan'], 1);
    h.navigate({ selectedPageKind: 'keybinds' });
    expect(kinds(h)).toEqual(['instances', 'censor', 'keybinds']);
    expect(h.canGoForward.value).toBe(false);
  });

  it('skips entries equal to the current one when going back, and does nothing from the first', () => {
    const h = history(['instances', 'censor', 'instances']);
    h.back();
    expect(h.current.value.selectedPageKind).toBe('censor');
    h.back();
    expect(h.data.index).toBe(0);
    h.back();
    expect(h.data.index).toBe(0);
    expect(h.canGoBack.value).toBe(false);
    h.forward();
    expect(h.data.index).toBe(1);
  });

  it('treats an entry equal to the current one as no distinct page', () => {
    const h = history(['censor', 'censor', 'censor'], 0);
    expect(h.canGoForward.value).toBe(false);
    h.forward();
    expect(h.data.index).toBe(0);
  });

  it('records expanding and collapsing a layer as two entries that back moves through', () => {
    const h = history(['instances', 'censor']);
    h.navigate({ censorPage: { expandedCensorSelectionId: 42 } });
    h.navigate({ censorPage: { expandedCensorSelectionId: null } });
    expect(h.data.entries).toHaveLength(4);
    h.back();
    expect(h.current.value).toEqual({ selectedPageKind: 'censor', censorPage: { expandedCensorSelectionId: 42 } });
  });

  it.each<[string, PageKind[], number, PageKind[], number]>([
    ['the middle entry: the following one shows', ['instances', 'censor', 'scan'], 1, ['instances', 'scan'], 1],
    ['the last entry: the previous one shows', ['instances', 'censor', 'scan'], 2, ['instances', 'censor'], 1],
    ['the single entry: the Censor page with nothing expanded', ['scan'], 0, ['censor'], 0],
  ])('removes the current entry at %s', (_name, start, index, after, afterIndex) => {
    const h = history(start, index);
    h.removeCurrent();
    expect(kinds(h)).toEqual(after);
    expect(h.data.index).toBe(afterIndex);
    expect(h.current.value.censorPage.expandedCensorSelectionId).toBeNull();
  });
});
