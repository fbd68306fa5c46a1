import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import UpdateBanner from '../../src/shell/UpdateBanner.vue';
import {
  bannerTitle, groupHeading, groupVersions, isNewer, mainFeatures, newerVersions, versionParts, type UpdateInfo,
} from '../../src/shell/updates';

const feature = (title: string, main = true) => ({ title: { en: title }, desc: { en: `${title} desc` }, isMainFeature: main });
const update = (version: string, ...titles: string[]): UpdateInfo => ({
  version,
  localizedFeatures: titles.map((t) => feature(t)),
});

describe('version parts', () => {
  it.each<[string, number[]]>([
    ['1.4.1', [1, 4, 1]],
    ['1.4.1.1', [1, 4, 1, 1]],
    [' 2.+3.-1', [2, 3, -1]],
    ['1.5rc.0', [1, 5, 0]],
    ['1.x.0', [1, NaN, 0]],
  ])('%j', (text, parts) => {
    expect(versionParts(text)).toEqual(parts);
  });

  it.each<[string, string, boolean]>([
    ['1.4.1.1', '1.4.1', true],
    ['1.4', '1.4.1', false],
    ['1.4.1', '1.4.1', false],
    ['1.4.0', '1.4.1', false],
    ['1.5.0', '1.4.1', true],
    ['2.0', '1.4.1', true],
    // An undefined part decides nothing; the longer text is then newer.
    ['1.4.x.0', '1.4.1', true],
    ['x.0.0', '1.4.1', false],
  ])('%s newer than %s: %s', (version, running, newer) => {
    expect(isNewer(versionParts(version), versionParts(running))).toBe(newer);
  });
});

describe('newer versions', () => {
  it('keeps and sorts 1.5.2, 1.5.1, 1.5.0 out of a mixed list, grouped with a range heading', () => {
    const list = ['1.5.2', '1.4.1', '1.5.0', '1.4.0', '1.5.1'].map((v) => update(v, `f${v}`));
    const newer = newerVersions(list, '1.4.1');
    expect(newer.map((u) => u.version)).toEqual(['1.5.2', '1.5.1', '1.5.0']);
    const groups = groupVersions(newer);
    expect(groups).toHaveLength(1);
    expect(groupHeading(groups[0]!)).toBe('Tessaly 1.5.0 - 1.5.2');
    expect(groups[0]!.features.map((f) => f.title.en)).toEqual(['f1.5.2', 'f1.5.1', 'f1.5.0']);
  });

  it('gives 2.0.0 and 1.5.0 a group each, newest first', () => {
    const groups = groupVersions(newerVersions([update('1.5.0'), update('2.0.0')], '1.4.1'));
    expect(groups.map(groupHeading)).toEqual(['Tessaly 2.0.0', 'Tessaly 1.5.0']);
    expect(groups[0]!.features).toEqual([]);
  });

  it('keeps the server order of versions equal under the running version\'s part count', () => {
    const newer = newerVersions([update('1.5.0.1'), update('1.5.0.2'), update('1.6')], '1.4.1');
    expect(newer.map((u) => u.version)).toEqual(['1.6', '1.5.0.1', '1.5.0.2']);
    // Four parts never group.
    expect(groupVersions(newer).map(groupHeading)).toEqual(['Tessaly 1.6', 'Tessaly 1.5.0.1', 'Tessaly 1.5.0.2']);
  });

  it('shows 1.4.1.1 under 1.4.1 and drops 1.4', () => {
    expect(newerVersions([update('1.4'), update('1.4.1.1')], '1.4.1').map((u) => u.version)).toEqual(['1.4.1.1']);
  });

  it('joins a patch only to the group of the same minor version it meets last', () => {
    const groups = groupVersions([update('1.6.1'), update('1.6.0'), update('1.5.3'), update('1.5.3')]);
    expect(groups.map((g) => g.versions)).toEqual([['1.6.1', '1.6.0'], ['1.5.3'], ['1.5.3']]);
  });

  it('collects main features in version order and falls back to the announcements', () => {
    const newer = [
      { version: '1.6.0', localizedFeatures: [feature('a'), feature('minor', false), feature('b')] },
      { version: '1.5.0', localizedFeatures: [feature('c')] },
    ];
    const mains = mainFeatures(newer);
    expect(mains.map((f) => f.title.en)).toEqual(['a', 'b', 'c']);
    expect(bannerTitle(mains, 2)).toBe('c');
    expect(bannerTitle([], 0)).toBe('Check out the announcements at our Discord server for changelogs');
    expect(bannerTitle([{ title: {}, desc: {}, isMainFeature: true }], 0)).toBe('');
  });
});

describe('update banner', () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, UpdateInfo[], string]>([
    ['one main feature', [{ version: '1.5.0', localizedFeatures: [feature('Only'), feature('minor', false)] }], 'Only'],
    ['no main feature', [{ version: '1.5.0', localizedFeatures: [feature('minor', false)] }], 'Check out the announcements at our Discord server for changelogs'],
  ])('with %s keeps its title and runs no timer', async (_name, newer, title) => {
    vi.useFakeTimers();
    const w = mount(UpdateBanner, { props: { newer } });
    expect(w.get('.title').text()).toBe(title);
    // Past four cycles no timer is left (a cycling one would have set itself again).
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.get('.title').text()).toBe(title);
    expect(vi.getTimerCount()).toBe(0);
    w.unmount();
  });
});
