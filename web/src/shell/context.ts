import { inject, reactive, type InjectionKey } from 'vue';
import type { HostBridge } from '../bridge/host';
import type { CurrentWindow } from '../bridge/window';
import type { NavigationHistory } from '../history/navigation';
import type { UndoHistories } from '../history/keys';
import type { InstancesStore } from '../state/instances';
import type { PageStore } from '../state/store';

/** What every part of the main window's page shares. */
export interface MainContext {
  bridge: HostBridge;
  window: CurrentWindow;
  store: PageStore;
  instances: InstancesStore;
  navigation: NavigationHistory;
  undo: UndoHistories;
  /** Open modal layers (a dialog, a tour); the title bar is covered while any is open. */
  modal: { count: number };
}

export const kMainContext: InjectionKey<MainContext> = Symbol('MainContext');

export function useMainContext(): MainContext {
  const ctx = inject(kMainContext);
  if (!ctx) throw new Error('useMainContext() outside the main window');
  return ctx;
}

export function newModalState(): MainContext['modal'] {
  return reactive({ count: 0 });
}
