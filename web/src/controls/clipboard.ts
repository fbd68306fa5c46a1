import { FrameworkCommand } from '../bridge/contract';
import type { HostBridge } from '../bridge/host';

/**
 * The clipboard's text. In the program's window the host reads it (the web view answers the page's own
 * clipboard reads with nothing); in a browser, or when the host cannot, the page's clipboard API does.
 */
export async function readClipboardText(bridge: HostBridge | null): Promise<string> {
  if (bridge) {
    try {
      const text = await bridge.invoke<string | null>(FrameworkCommand.readClipboardText);
      return text ?? '';
    } catch {
      // A host without the command: the page's own clipboard below.
    }
  }
  return navigator.clipboard.readText();
}
