import { HostBridge } from './host';

/**
 * The page's bridge. Importing this module defines `window.__tessaly`, so the entry point imports it
 * before anything else.
 */
export const bridge = new HostBridge(window).install();
