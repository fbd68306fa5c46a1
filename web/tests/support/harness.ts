import { HostBridge } from '../../src/bridge/host';
import { FakeHost, type FakeHostOptions } from './fake_host';

/** Lets pending host answers, events and end-of-turn work run. */
export async function settle(turns = 10): Promise<void> {
  for (let i = 0; i < turns; i++) await new Promise((r) => setTimeout(r, 0));
}

/** A page bridge wired to a fake host in the test's window. */
export function connect(options: FakeHostOptions = {}): { bridge: HostBridge; host: FakeHost } {
  const bridge = new HostBridge(window).install();
  bridge.windowLabel = options.windowLabel ?? 'main';
  const host = new FakeHost(window, options).install();
  return { bridge, host };
}
