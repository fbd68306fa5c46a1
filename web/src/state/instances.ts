import { reactive } from 'vue';
import { Command, HostEvent } from '../bridge/contract';
import { errorText, type HostBridge } from '../bridge/host';

export interface InstanceCreation {
  displayKind: 'Monitor' | 'Window';
  displaySelectorWindowsLabels: string[];
}
export interface Instance {
  id: number;
  displayName: string | null;
  displayKind: 'Monitor' | 'Window';
  status: string;
}
export interface InstancesState {
  instanceCreation: InstanceCreation | null;
  instance: Instance | null;
}

/** The window's copy of the instances state, as the host pushes it (not validated). */
export class InstancesStore {
  readonly data = reactive<{ state: InstancesState }>({ state: { instanceCreation: null, instance: null } });

  constructor(private readonly bridge: HostBridge) {
    void bridge.listen(HostEvent.setInstancesState, (payload) => {
      this.data.state = payload as InstancesState;
    });
  }

  async load(): Promise<this> {
    try {
      const text = await this.bridge.invoke<string>(Command.getInstancesState);
      this.data.state = JSON.parse(text) as InstancesState;
    } catch (e) {
      this.bridge.logError(`Error fetching instances state: ${errorText(e)}`);
    }
    return this;
  }
}
