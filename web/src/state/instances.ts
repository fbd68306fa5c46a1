import { reactive } from 'vue';
import { Command, HostEvent } from '../bridge/contract';
import { errorText, type HostBridge } from '../bridge/host';
import { InstancesState } from '../schema/records';
import { validate } from '../schema/validate';

export type { Instance, InstanceCreation } from '../schema/records';

/**
 * The window's copy of the instances state, as the host pushes it. A payload that fails the schema is
 * logged and leaves the copy as it was.
 */
export class InstancesStore {
  readonly data = reactive<{ state: InstancesState }>({ state: { instanceCreation: null, instance: null } });

  constructor(private readonly bridge: HostBridge) {
    void bridge.listen(HostEvent.setInstancesState, (payload) => {
      this.take(payload, 'Received invalid instances state data');
    });
  }

  async load(): Promise<this> {
    let parsed: unknown;
    try {
      parsed = JSON.parse(await this.bridge.invoke<string>(Command.getInstancesState));
    } catch (e) {
      this.bridge.logError(`Error fetching instances state: ${errorText(e)}`);
      return this;
    }
    this.take(parsed, 'Error fetching instances state');
    return this;
  }

  /** Takes `raw` when it passes the schema; otherwise logs why after `failure` and keeps the copy. */
  private take(raw: unknown, failure: string): void {
    const result = validate(InstancesState, raw);
    if (result.ok) this.data.state = result.value;
    else this.bridge.logError(`${failure}: ${result.error}`);
  }
}
