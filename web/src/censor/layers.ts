import { dequal } from 'dequal';
import type { CensorSelection, CensorSelectionSave, PageState, PartialPageState } from '../schema/records';
import { CensorKind, CensorSelectionMode } from '../schema/enums';
import { deepCopy } from '../state/clone';
import type { Completion, DefaultSlots } from '../state/store';
import { configKey, kindConfigKeys, type KindConfigKey } from './kinds';

// The Censor page's rules on layers and saves, apart from the components.

export const kMaxLayers = 50;
/** Ids are drawn below this bound (the host keeps them as 32-bit numbers). */
export const kIdBound = 4294967295;

/** "1st", "2nd", "3rd", then the number and "th" (21th, as the page has always said). */
export function ordinal(n: number): string {
  if (n === 1) return '1st';
  if (n === 2) return '2nd';
  if (n === 3) return '3rd';
  return `${n}th`;
}

/** The name field's placeholder of the layer at index (0 is the bottom layer). */
export function layerPlaceholder(index: number): string {
  return `${ordinal(index + 1)} Layer`;
}

/** An id no other layer has, drawn as floor(random × bound). */
export function newId(taken: (id: number) => boolean, random: () => number = Math.random): number {
  for (;;) {
    const id = Math.floor(random() * kIdBound);
    if (!taken(id)) return id;
  }
}

/** The members of a layer (or a save) that hold the configurations of its kinds. */
export type KindConfigs = Pick<CensorSelection, KindConfigKey>;
/** One kind's configuration. */
export type KindConfig = NonNullable<KindConfigs[KindConfigKey]>;

/** The layer's configuration of a kind (its own kind unless told), or null when it holds none. */
export function kindConfig(layer: KindConfigs & { censorKind: CensorKind }, kind = layer.censorKind): KindConfig | null {
  const key = configKey(kind);
  return key ? layer[key] : null;
}

export function setKindConfig<K extends KindConfigKey>(layer: KindConfigs, key: K, value: KindConfigs[K]): void {
  layer[key] = value;
}

export function newLayer(existing: readonly CensorSelection[], random: () => number = Math.random): CensorSelection {
  const ids = new Set(existing.map((l) => l.id));
  const layer = {
    id: newId((id) => ids.has(id), random),
    isJoinedWithPreviousSelection: true,
    name: '',
    censorKind: CensorKind.Bar,
    contentKinds: new Map<number, boolean>(),
    mode: CensorSelectionMode.Regular,
  } as Partial<CensorSelection> as CensorSelection;
  for (const k of kindConfigKeys) setKindConfig(layer, k, null);
  return layer;
}

/** A save of the layer: kind, content kinds, mode and copies of the eleven configurations. */
export function saveOfLayer(layer: CensorSelection): CensorSelectionSave {
  const save: Record<string, unknown> = {
    censorKind: layer.censorKind,
    contentKinds: deepCopy(layer.contentKinds),
    mode: layer.mode,
  };
  for (const k of kindConfigKeys) save[k] = deepCopy(layer[k]);
  return save as CensorSelectionSave;
}

/** Loads a save into the layer; id, name and the link flag stay. */
export function loadSaveInto(layer: CensorSelection, save: CensorSelectionSave): void {
  const copy = deepCopy(save);
  layer.censorKind = copy.censorKind;
  layer.contentKinds = copy.contentKinds;
  layer.mode = copy.mode;
  for (const k of kindConfigKeys) setKindConfig(layer, k, copy[k]);
}

/** Whether the ghost "*" follows the name: a name is typed and no save under it equals the layer. */
export function isUnsaved(layer: CensorSelection, saves: ReadonlyMap<string, CensorSelectionSave>): boolean {
  if (layer.name.trim() === '') return false;
  const save = saves.get(layer.name);
  return !save || !dequal(saveOfLayer(layer), deepCopy(save));
}

/** The save list: names containing the typed name first, then the others; both sorted by code units. */
export function saveListOrder(names: Iterable<string>, typed: string): { matching: string[]; others: string[] } {
  const all = [...names].sort();
  const t = typed.trim().toLowerCase();
  if (t === '') return { matching: all, others: [] };
  return {
    matching: all.filter((n) => n.toLowerCase().includes(t)),
    others: all.filter((n) => !n.toLowerCase().includes(t)),
  };
}

function isRecord(x: unknown): x is Record<string, unknown> {
  return typeof x === 'object' && x !== null && !Array.isArray(x);
}

/**
 * A target section with the source's values carried over: every member both have takes the merge of
 * the two; when either is not an object, a copy of the source.
 */
export function mergeSection(target: unknown, source: unknown): unknown {
  if (!isRecord(target) || !isRecord(source)) return deepCopy(source);
  const out = deepCopy(target);
  for (const k of Object.keys(out)) {
    if (k in source) out[k] = mergeSection(target[k], source[k]);
  }
  return out;
}

export const sharedSections = ['area', 'areaJoining', 'stroke', 'shadow', 'wallOfText', 'caption'] as const;

/** Carries the shared sections of the old kind's configuration into the new kind's, in place. */
export function carrySections(from: Record<string, unknown>, to: Record<string, unknown>): void {
  for (const s of sharedSections) {
    if (s in from && s in to) to[s] = mergeSection(to[s], from[s]);
  }
}

/** Sets every content kind of the layer to the opposite of the clicked one's state. */
export function flipAll(contentKinds: Map<number, boolean>, clicked: number, all: readonly number[]): void {
  const next = !contentKinds.get(clicked);
  for (const k of all) contentKinds.set(k, next);
}

/**
 * The page store's completion: every layer the host's state brings (at load, with each state the host
 * publishes, and from the defaults a Restore copies) gets the configuration of its kind when it holds none,
 * so the undo histories start from it and no card fills it in as a change of its own. What was filled in
 * is remembered with the layer's id: as long as the layer holds it unchanged, the host is given the layer
 * without it, so that an undo or a Restore gives the host back the form it held.
 */
export class LayerCompletion implements Completion {
  private readonly filled = new Map<number, { key: KindConfigKey; config: KindConfig }>();

  complete(state: PartialPageState, defaults: Readonly<DefaultSlots>): void {
    for (const layer of state.censorConfig?.censorSelections ?? []) {
      // The layer comes as the host (or the defaults) hold it: what was filled in before no longer counts.
      this.filled.delete(layer.id);
      const key = fillKindConfig(layer, defaults);
      if (key) this.filled.set(layer.id, { key, config: deepCopy(layer[key]!) });
    }
  }

  hostForm(state: PageState): PageState {
    for (const layer of state.censorConfig.censorSelections) {
      const fill = this.filled.get(layer.id);
      if (fill && dequal(layer[fill.key], fill.config)) setKindConfig(layer, fill.key, null);
    }
    return state;
  }
}

/**
 * Gives the layer a copy of the default configuration of its kind when it has none and the defaults do;
 * the member it filled in, if any.
 */
export function fillKindConfig(layer: CensorSelection, defaults: Readonly<Partial<KindConfigs>>): KindConfigKey | null {
  const key = configKey(layer.censorKind);
  if (!key || layer[key] !== null) return null;
  const d = defaults[key];
  if (d === null || d === undefined) return null;
  setKindConfig(layer, key, deepCopy(d));
  return key;
}
