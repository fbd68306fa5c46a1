import { getCurrentScope, onScopeDispose } from 'vue';

/**
 * Listens to a window event for as long as the calling component (or effect scope) lives. Added at
 * once, so listeners keep the order in which their components were set up.
 */
export function useWindowListener<K extends keyof WindowEventMap>(
  type: K,
  handler: (e: WindowEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): void {
  window.addEventListener(type, handler, options);
  if (getCurrentScope()) onScopeDispose(() => window.removeEventListener(type, handler, options));
}
