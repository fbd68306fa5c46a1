import { describe, expect, it } from 'vitest';
import { firstModelId, listedModels, pastedModel } from '../../src/scan/models';
import type { MlModel } from '../../src/schema/records';

const m = (name: string, extra: Partial<MlModel> = {}) => ({ name, isEditable: true, path: 'x', ...extra }) as MlModel;
const models = new Map<number, MlModel>([
  [7, m('beta')],
  [3, m('Alpha')],
  [9, m('alpha two')],
  [1, m('beta')],
  [4, m(' Gamma ')],
]);

describe('model list', () => {
  it.each<[string, string, number | null, number[]]>([
    ['no search: by name in code units, equal names in map order', '', null, [4, 3, 9, 7, 1]],
    ['search trimmed and case-insensitive', '  ALPHA ', null, [3, 9]],
    ['the selected model stays whatever the search', 'alpha', 7, [3, 9, 7]],
    ['a search that matches nothing still lists the selected model', 'zzz', 1, [1]],
    ['a name with blanks matches its trimmed text', 'gamma', null, [4]],
  ])('%s', (_name, search, selected, ids) => {
    expect(listedModels(models, search, selected).map(([id]) => id)).toEqual(ids);
  });

  it('selects the first model by name, none without models', () => {
    expect(firstModelId(models)).toBe(4);
    expect(firstModelId(new Map())).toBeNull();
  });

  it('pastes a model keeping the name and editability and clearing the path', () => {
    const pasted = pastedModel(m('mine', { isEditable: true }), m('theirs', { isEditable: false, path: '/p', inputWidth: 640 }));
    expect(pasted).toMatchObject({ name: 'mine', isEditable: true, path: null, inputWidth: 640 });
  });
});
