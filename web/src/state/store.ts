import { reactive, shallowReactive, toRaw, watch, type WatchStopHandle } from 'vue';
import { dequal } from 'dequal';
import { Command, HostEvent } from '../bridge/contract';
import { errorText, type EventOrigin, type HostBridge } from '../bridge/host';
import { DefaultConfigs, PageState, PartialPageState } from '../schema/records';
import { validate } from '../schema/validate';
import { deepCopy } from './clone';
import { diff, isPlainObject, NoChange } from './diff';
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
 * What the page fills into the host's state as it takes it (a layer's missing kind configuration, from the
 * defaults): the page's own reading of that state, not a change of it.
 */
export interface Completion {
  /** Fills in a state as the host holds it: loaded, published, or copied from the defaults by a Restore. */
  complete(state: PartialPageState, defaults: Readonly<DefaultSlots>): void;
  /** The page's state (a copy it may change) with what was filled in, and has not changed since, taken out. */
  hostForm(state: PageState): PageState;
}

const kNoCompletion: Completion = { complete: () => {}, hostForm: (state) => state };

/**
 * The main window's copy of the settings and its synchronisation with the host: every batch of local
 * changes is sent with set_state (one call in flight, the newest change waiting), and every state_set
 * the host publishes is merged, except the echo of the page's own calls.
 *
 * Only what the page itself changed is sent: each member is compared with the host's state as the page
 * last knew it (loaded, sent or merged). Sending a member the page merely holds could carry an older
 * value than the host's by the time the host takes the call (another source may have changed it since),
 * and would undo that change. For the same reason what the page completes in the host's state (a
 * Completion) is never sent as it is: the host keeps its own form until the user changes what was filled in.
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
  /** The host's state as this page last knew it: what it loaded, sent or merged. */
  private known: PageState | null = null;
  /** state_set events that came before the state they apply to had loaded. */
  private readonly earlyEvents: unknown[] = [];
  private readonly ownCalls = new Set<number>();
  private inFlight = false;
  private readonly heldEvents: unknown[] = [];
  private unlisten: Promise<() => void> | null = null;
  private stopWatch: WatchStopHandle | null = null;

  constructor(
    private readonly bridge: HostBridge,
    private readonly completion: Completion = kNoCompletion,
  ) {}

  /** Loads the state and the defaults; a failure is logged and its text returned for the window to show. */
  async load(): Promise<LoadResult> {
    // Listening before get_state, so that no change published after its answer is missed; the ones
    // published before are already in it, and applying them again after it changes nothing.
    this.unlisten ??= this.bridge.listen(HostEvent.stateSet, (payload, origin) => this.onStateSet(payload, origin));
    const [state, defaults] = await Promise.allSettled([
      this.bridge.invoke(Command.getState),
      this.bridge.invoke(Command.getDefaultConfigs),
    ]);
    if (defaults.status === 'fulfilled') this.takeDefaults(defaults.value);
    const rejected = [state, defaults].find((r) => r.status === 'rejected');
    if (rejected) return this.loadFailed(`Error fetching state: ${errorText(rejected.reason)}`);
    const result = validate(PageState, (state as PromiseFulfilledResult<unknown>).value);
    if (!result.ok) return this.loadFailed(`Received invalid state data: ${result.error}`);
    this.known = deepCopy(result.value);
    this.completion.complete(result.value, this.defaults);
    this.state = reactive(result.value) as PageState;
    for (const payload of this.earlyEvents.splice(0)) this.merge(payload);
    return { ok: true };
  }

  /** Starts sending local changes and merging the host's; a change the page made since the load is sent at once. */
  startSync(): void {
    if (this.stopWatch) return;
    this.unlisten ??= this.bridge.listen(HostEvent.stateSet, (payload, origin) => this.onStateSet(payload, origin));
    this.stopWatch = watch(this.state, () => this.queue.enqueue(), { deep: true, immediate: true });
  }

  stopSync(): void {
    this.stopWatch?.();
    this.stopWatch = null;
    void this.unlisten?.then((off) => off());
    this.unlisten = null;
  }

  /**
   * Fills in records copied from the defaults (a page's Restore) as a state of the host's is filled in, so
   * that the host is given them in the defaults' own form.
   */
  completeDefaults(records: PartialPageState): void {
    this.completion.complete(records, this.defaults);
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
    // What the host publishes is what it holds now: it is never sent back.
    if (this.known) applyUpdate(this.known, deepCopy(update));
    this.completion.complete(update, this.defaults);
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
    // Without a state there is nothing to merge into: stop collecting the host's changes.
    this.stopSync();
    this.earlyEvents.length = 0;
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
    const snapshot = this.completion.hostForm(deepCopy(toRaw(this.state)));
    const known = this.known;
    if (!known) return;
    const update = changedMembers(known, snapshot);
    if (Object.keys(update).length === 0) return;
    // The host holds it once the call has run (also when it failed: the page does not send it again).
    applyUpdate(known, deepCopy(update) as PartialPageState);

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
    if (!this.known) this.earlyEvents.push(payload);
    else if (this.inFlight) this.heldEvents.push(payload);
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

type Update = Partial<Record<keyof PageState, unknown>>;

/**
 * The members of now that differ from known: the hot keys, debug and instance settings whole, the
 * censor settings' selections, saves and font paths each whole, the scan settings as their difference.
 */
function changedMembers(known: PageState, now: PageState): Update {
  const update: Update = {};
  for (const key of ['instancesConfig', 'keybindsConfig', 'debugConfig'] as const) {
    if (!dequal(known[key], now[key])) update[key] = now[key];
  }
  const censor: Partial<PageState['censorConfig']> = {};
  for (const key of Object.keys(now.censorConfig) as (keyof PageState['censorConfig'])[]) {
    if (!dequal(known.censorConfig[key], now.censorConfig[key])) (censor as Record<string, unknown>)[key] = now.censorConfig[key];
  }
  if (Object.keys(censor).length > 0) update.censorConfig = censor;
  const scan = diff(known.scanConfig, now.scanConfig);
  if (scan !== NoChange) update.scanConfig = scan;
  return update;
}

/** Applies a partial update to a plain copy of the state, as the host merges it. */
function applyUpdate(target: PageState, update: PartialPageState): void {
  if (update.instancesConfig) target.instancesConfig = update.instancesConfig;
  if (update.keybindsConfig) target.keybindsConfig = update.keybindsConfig;
  if (update.debugConfig) target.debugConfig = update.debugConfig;
  if (update.censorConfig) Object.assign(target.censorConfig, definedMembers(update.censorConfig));
  if (update.scanConfig) mergeInto(target.scanConfig, update.scanConfig);
}

function definedMembers(o: object): object {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
}

/** Deep-merges the plain objects of a scan difference; maps, lists and other values replace. */
function mergeInto(target: Record<string, unknown>, source: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(source)) {
    if (value === undefined) continue;
    const current = target[key];
    if (isPlainObject(current) && isPlainObject(value)) mergeInto(current, value);
    else target[key] = value;
  }
}
