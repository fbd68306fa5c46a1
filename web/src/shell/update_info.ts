import { ref } from 'vue';
import { Command, FrameworkCommand } from '../bridge/contract';
import type { HostBridge } from '../bridge/host';
import { validate } from '../schema/validate';
import { newerVersions, UpdateList, type UpdateInfo } from './updates';

/**
 * Asks the host once for the released versions and keeps those newer than the running program. A
 * failed call, an invalid answer or an unknown running version leave the list empty (no banner).
 */
export function loadNewerVersions(bridge: HostBridge) {
  const newer = ref<UpdateInfo[]>([]);
  void (async () => {
    let answer: unknown;
    try {
      answer = await bridge.invoke(Command.getAvailableUpdatesInfo);
    } catch {
      // The host has logged the cause.
      return;
    }
    const result = validate(UpdateList, answer);
    if (!result.ok) bridge.logError(`Failed to parse update info: ${result.error}`);
    let running: string;
    try {
      running = await bridge.invoke<string>(FrameworkCommand.appVersion);
    } catch {
      return;
    }
    if (!result.ok || typeof running !== 'string') return;
    newer.value = newerVersions(result.value, running);
  })();
  return newer;
}
