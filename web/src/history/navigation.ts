import { computed, reactive } from 'vue';
import { dequal } from 'dequal';

export type PageKind = 'instances' | 'censor' | 'scan' | 'keybinds' | 'theme' | 'debug' | 'workshop';

export interface PageView {
  selectedPageKind: PageKind;
  censorPage: { expandedCensorSelectionId: number | null };
}

export interface PageViewChange {
  selectedPageKind?: PageKind;
  censorPage?: Partial<PageView['censorPage']>;
}

function view(kind: PageKind): PageView {
  return { selectedPageKind: kind, censorPage: { expandedCensorSelectionId: null } };
}

/** The main window's history of page views, moved through like a browser's. */
export class NavigationHistory {
  readonly data = reactive({ entries: [view('instances')] as PageView[], index: 0 });

  readonly current = computed<PageView>(() => this.data.entries[this.data.index] ?? view('instances'));
  readonly canGoBack = computed(() => this.findDistinct(-1) !== -1);
  readonly canGoForward = computed(() => this.findDistinct(1) !== -1);

  reset(): void {
    this.data.entries = [view('instances')];
    this.data.index = 0;
  }

  navigate(change: PageViewChange): void {
    const cur = this.current.value;
    const next: PageView = {
      selectedPageKind: change.selectedPageKind ?? cur.selectedPageKind,
      censorPage: { ...cur.censorPage, ...change.censorPage },
    };
    if (dequal(next, cur)) return;
    this.data.entries.splice(this.data.index + 1);
    this.data.entries.push(next);
    this.data.index = this.data.entries.length - 1;
  }

  back(): void {
    const i = this.findDistinct(-1);
    if (i !== -1) this.data.index = i;
  }

  forward(): void {
    const i = this.findDistinct(1);
    if (i !== -1) this.data.index = i;
  }

  /** Drops the current entry; called when the view it shows no longer exists. */
  removeCurrent(): void {
    const { entries } = this.data;
    if (entries.length <= 1) {
      this.data.entries = [view('censor')];
      this.data.index = 0;
      return;
    }
    entries.splice(this.data.index, 1);
    if (this.data.index >= entries.length) this.data.index = entries.length - 1;
  }

  /** Index of the nearest entry in the direction that differs from the current one, or -1. */
  private findDistinct(step: 1 | -1): number {
    const { entries, index } = this.data;
    const cur = entries[index];
    for (let i = index + step; i >= 0 && i < entries.length; i += step) {
      if (!dequal(entries[i], cur)) return i;
    }
    return -1;
  }
}
