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
      const result = validate(InstancesState, payload);
      if (result.ok) this.data.state = result.value;
      else this.bridge.logError(`Received invalid instances state data: ${result.error}`);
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
    const result = validate(InstancesState, parsed);
    if (result.ok) this.data.state = result.value;
    else this.bridge.logError(`Error fetching instances state: ${result.error}`);
    return this;
  }
}
