import { onMounted } from 'vue';
import { bridge } from '../bridge';
import { errorText } from '../bridge/host';
import { currentWindow } from '../bridge/window';
import { useFocusWrap } from '../composables/focus_wrap';
import { useWindowListener } from '../composables/window_listener';

/**
 * The start of a small window's page: log, render, then show the window it runs in (the host creates
 * it hidden). The browser's context menu never shows; Tab goes round the page.
 */
export function useSmallPageStart(windowLabel: string): void {
  if (windowLabel) bridge.windowLabel = windowLabel;
  bridge.logInfo('Rendering');
  useWindowListener('contextmenu', (e) => e.preventDefault());
  useFocusWrap();
  onMounted(async () => {
    bridge.logInfo('Rendered');
    try {
      await currentWindow(bridge).show();
    } catch (e) {
      bridge.logError(`Failed to show window: ${errorText(e)}`);
    }
  });
}
