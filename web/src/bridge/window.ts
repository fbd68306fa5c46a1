import { FrameworkCommand, HostEvent } from './contract';
import type { HostBridge } from './host';

/** Operations on the page's own window. */
export function currentWindow(bridge: HostBridge) {
  return {
    show: () => bridge.invoke<null>(FrameworkCommand.windowShow),
    minimize: () => bridge.invoke<null>(FrameworkCommand.windowMinimize),
    maximize: () => bridge.invoke<null>(FrameworkCommand.windowMaximize),
    unmaximize: () => bridge.invoke<null>(FrameworkCommand.windowUnmaximize),
    isMaximized: () => bridge.invoke<boolean>(FrameworkCommand.windowIsMaximized),
    close: () => bridge.invoke<null>(FrameworkCommand.windowClose),
    startDragging: () => bridge.invoke<null>(FrameworkCommand.windowStartDragging),
    onMoved: (handler: () => void) => bridge.listen(HostEvent.windowMoved, handler),
    onResized: (handler: () => void) => bridge.listen(HostEvent.windowResized, handler),
  };
}

export type CurrentWindow = ReturnType<typeof currentWindow>;
