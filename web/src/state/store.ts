import { reactive, shallowReactive, toRaw, watch, type WatchStopHandle } from 'vue';
import { dequal } from 'dequal';
import { Command, HostEvent } from '../bridge/contract';
import { errorText, type EventOrigin, type HostBridge } from '../bridge/host';
import { DefaultConfigs, PageState, PartialPageState } from '../schema/records';
import { validate } from '../schema/validate';
import { deepCopy } from './clone';
import { diff, NoChange } from './diff';
import { SyncQueue } from './sync_queue';

export type LoadResult = { ok: true } | { ok: false; error: string };

type DefaultsKey = Exclude<keyof DefaultConfigs, 'stickerCensorEffectConfig'>;
/** One slot per default record the page uses; null until a valid answer arrived. */
export type DefaultSlots = { [K in DefaultsKey]: DefaultConfigs[K] | null };

const defaultKeys = Object.keys(DefaultConfigs.entries).filter(
  (k): k is DefaultsKey => k !== 'stickerCensorEffectConfig',
);

// Own set_state calls whose echo has not come back yet; a host that failed before emitting never
// echoes, so only the newest few are remembered.
const kOwnCallMemory = 32;

/**
 * The main window's copy of the settings and its synchronisation with the host: every batch of local
 * changes is sent with set_state (one call in flight, the newest change waiting), and every state_set
 * the host publishes is merged, except the echo of the page's own calls.
 */
export class PageStore {
  /** The page state; present once load() succeeded. */
  state!: PageState;
  readonly defaults: DefaultSlots = shallowReactive(
    Object.fromEntries(defaultKeys.map((k) => [k, null])) as DefaultSlots,
  );

  private readonly queue = new SyncQueue<void>(
    () => this.send(),
    (e) => this.bridge.logError(errorText(e)),
  );
  private previous: PageState | null = null;
  private readonly ownCalls = new Set<number>();
  private inFlight = false;
  private readonly heldEvents: unknown[] = [];
  private unlisten: Promise<() => void> | null = null;
  private stopWatch: WatchStopHandle | null = null;

  constructor(private readonly bridge: HostBridge) {}

  /** Loads the state and the defaults; a failure is logged and its text returned for the window to show. */
  async load(): Promise<LoadResult> {
    const [state, defaults] = await Promise.allSettled([
      this.bridge.invoke(Command.getState),
      this.bridge.invoke(Command.getDefaultConfigs),
    ]);
    if (defaults.status === 'fulfilled') this.takeDefaults(defaults.value);
    const rejected = [state, defaults].find((r) => r.status === 'rejected');
    if (rejected) return this.loadFailed(`Error fetching state: ${errorText(rejected.reason)}`);
    const result = validate(PageState, (state as PromiseFulfilledResult<unknown>).value);
    if (!result.ok) return this.loadFailed(`Received invalid state data: ${result.error}`);
    this.state = reactive(result.value) as PageState;
    return { ok: true };
  }

  /** Starts sending local changes and merging the host's; the loaded state is sent at once. */
  startSync(): void {
    if (this.stopWatch) return;
    this.unlisten = this.bridge.listen(HostEvent.stateSet, (payload, origin) => this.onStateSet(payload, origin));
    this.stopWatch = watch(this.state, () => this.queue.enqueue(), { deep: true, immediate: true });
  }

  stopSync(): void {
    this.stopWatch?.();
    this.stopWatch = null;
    void this.unlisten?.then((off) => off());
    this.unlisten = null;
  }

  /** Resolves once nothing waits to be sent (for tests and shutdown). */
  whenIdle(): Promise<void> {
    return this.queue.whenIdle();
  }

  /** Applies a state_set payload: whole records replace, censor and scan members replace one by one. */
  merge(payload: unknown): void {
    const result = validate(PartialPageState, payload);
    if (!result.ok) {
      this.bridge.logError(`Received invalid state update data: ${result.error}`);
      return;
    }
    const update = result.value;
    const state = this.state;
    if (update.instancesConfig && !dequal(toRaw(state.instancesConfig), update.instancesConfig)) {
      state.instancesConfig = update.instancesConfig;
    }
    if (update.keybindsConfig && !dequal(toRaw(state.keybindsConfig), update.keybindsConfig)) {
      state.keybindsConfig = update.keybindsConfig;
    }
    if (update.debugConfig && !dequal(toRaw(state.debugConfig), update.debugConfig)) {
      state.debugConfig = update.debugConfig;
    }
    assignChanged(state.censorConfig, update.censorConfig);
    assignChanged(state.scanConfig, update.scanConfig);
  }

  private loadFailed(error: string): LoadResult {
    this.bridge.logError(error);
    return { ok: false, error };
  }

  private takeDefaults(raw: unknown): void {
    const result = validate(DefaultConfigs, raw);
    if (!result.ok) {
      this.bridge.logError(`Failed to parse default configs: ${result.error}`);
      return;
    }
    for (const k of defaultKeys) (this.defaults as Record<string, unknown>)[k] = result.value[k];
  }

  private async send(): Promise<void> {
    // The snapshot is taken when the send starts, so it holds every change made until now.
    const snapshot = deepCopy(toRaw(this.state));
    const update: Partial<Record<keyof PageState, unknown>> = { ...snapshot };
    if (this.previous) {
      const scan = diff(this.previous.scanConfig, snapshot.scanConfig);
      if (scan === NoChange) delete update.scanConfig;
      else update.scanConfig = scan;
    }
    this.previous = snapshot;

    const call = this.bridge.call(Command.setState, { value: update });
    this.ownCalls.add(call.id);
    if (this.ownCalls.size > kOwnCallMemory) this.ownCalls.delete(this.ownCalls.values().next().value!);
    this.inFlight = true;
    try {
      await call.done;
    } catch (e) {
      this.bridge.logError(`Failed to set state: ${errorText(e)}`);
    } finally {
      this.inFlight = false;
    }
    // Changes published by others while the call ran (the local API, a finished download) are applied
    // now, after the host has taken this update, so the page never sends them away again.
    for (const payload of this.heldEvents.splice(0)) this.merge(payload);
  }

  private onStateSet(payload: unknown, origin: EventOrigin): void {
    if (origin && this.bridge.isOwnOrigin(origin, this.ownCalls)) {
      // The echo of this page's own update: the page already holds it.
      this.ownCalls.delete(origin.id);
      return;
    }
    if (this.inFlight) this.heldEvents.push(payload);
    else this.merge(payload);
  }
}

function assignChanged<T extends object>(target: T, source: Partial<T> | undefined): void {
  if (!source) return;
  for (const key of Object.keys(source) as (keyof T)[]) {
    const value = source[key];
    if (value === undefined) continue;
    if (!dequal(toRaw(target)[key], value)) target[key] = value as T[keyof T];
  }
}
