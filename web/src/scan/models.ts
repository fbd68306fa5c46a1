import type { MlModel } from '../schema/records';

// The model list's rules, apart from the components.

/**
 * The models the list shows: names containing the search (both trimmed, lower case), and the selected
 * model whatever the search; by name in UTF-16 code units, equal names in the map's order.
 */
export function listedModels(
  models: ReadonlyMap<number, MlModel>,
  search: string,
  selected: number | null,
): [number, MlModel][] {
  const s = search.trim().toLowerCase();
  const shown = [...models].filter(([id, m]) => id === selected || m.name.trim().toLowerCase().includes(s));
  return shown.sort(([, a], [, b]) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

/** The first model in name order, or null without models. */
export function firstModelId(models: ReadonlyMap<number, MlModel>): number | null {
  return listedModels(models, '', null)[0]?.[0] ?? null;
}

/** A pasted model keeps the target's name and editability; it has no bytes file until fetched again. */
export function pastedModel(current: MlModel, pasted: MlModel): MlModel {
  return { ...pasted, name: current.name, isEditable: current.isEditable, path: null };
}
