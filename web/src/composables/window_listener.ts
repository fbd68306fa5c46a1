import { getCurrentScope, onScopeDispose, watch, type WatchSource } from 'vue';

export interface WindowListenerOptions {
  capture?: boolean;
  passive?: boolean;
  /** Listens only while this holds (a press, a drag); without it, for the whole life of the caller. */
  when?: WatchSource<boolean>;
}

/**
 * Listens to a window event for as long as the calling component (or effect scope) lives. Added at
 * once, so listeners keep the order in which their components were set up.
 */
export function useWindowListener<K extends keyof WindowEventMap>(
  type: K,
  handler: (e: WindowEventMap[K]) => void,
  { capture = false, passive, when }: WindowListenerOptions = {},
): void {
  const add = () => window.addEventListener(type, handler, passive === undefined ? { capture } : { capture, passive });
  const remove = () => window.removeEventListener(type, handler, { capture });
  // Synchronous, so the listener is there before the next event once the condition holds.
  if (when) watch(when, (on) => (on ? add() : remove()), { immediate: true, flush: 'sync' });
  else add();
  if (getCurrentScope()) onScopeDispose(remove);
}
