import * as v from 'valibot';

// The update list from the host, and which of its versions are newer than the running one.

const localized = v.record(v.string(), v.string());
export const UpdateFeature = v.object({ title: localized, desc: localized, isMainFeature: v.boolean() });
export const UpdateInfo = v.object({ version: v.string(), localizedFeatures: v.array(UpdateFeature) });
export const UpdateList = v.array(UpdateInfo);

export type UpdateFeature = v.InferOutput<typeof UpdateFeature>;
export type UpdateInfo = v.InferOutput<typeof UpdateInfo>;

export const kBannerCycleMs = 7500;
export const kAnnouncementsText = 'Check out the announcements at our Discord server for changelogs';

/**
 * A version's parts: each piece between full stops read from its leading digits (white space and a
 * sign allowed). A piece without digits is NaN, which no comparison decides on.
 */
export function versionParts(version: string): number[] {
  return version.split('.').map((p) => Number.parseInt(p, 10));
}

/** +1 when a is greater at the first deciding position below count, -1 when smaller, 0 when none decides. */
function comparePrefix(a: number[], b: number[], count: number): number {
  for (let i = 0; i < count; i++) {
    if (a[i]! > b[i]!) return 1;
    if (a[i]! < b[i]!) return -1;
  }
  return 0;
}

export function isNewer(version: number[], running: number[]): boolean {
  const c = comparePrefix(version, running, Math.min(version.length, running.length));
  return c === 0 ? version.length > running.length : c > 0;
}

/** The updates newer than the running version, newest first; undecided pairs keep the server's order. */
export function newerVersions(updates: readonly UpdateInfo[], running: string): UpdateInfo[] {
  const r = versionParts(running);
  const kept = updates.map((u) => ({ u, parts: versionParts(u.version) })).filter((x) => isNewer(x.parts, r));
  // Array.prototype.sort is stable.
  kept.sort((a, b) => -comparePrefix(a.parts, b.parts, Math.min(a.parts.length, b.parts.length, r.length)));
  return kept.map((x) => x.u);
}

export function mainFeatures(newer: readonly UpdateInfo[]): UpdateFeature[] {
  return newer.flatMap((u) => u.localizedFeatures.filter((f) => f.isMainFeature));
}

export interface UpdateGroup {
  /** In the order added: newest first. */
  versions: string[];
  features: UpdateFeature[];
}

/** Patch releases of one minor version share a group. */
export function groupVersions(newer: readonly UpdateInfo[]): UpdateGroup[] {
  const groups: UpdateGroup[] = [];
  for (const u of newer) {
    const vp = versionParts(u.version);
    const group = groups.find((g) => {
      const gp = versionParts(g.versions[g.versions.length - 1]!);
      return gp.length === 3 && vp.length === 3 && gp[0] === vp[0] && gp[1] === vp[1] && gp[2] !== vp[2];
    });
    if (group) {
      group.versions.push(u.version);
      group.features.push(...u.localizedFeatures);
    } else {
      groups.push({ versions: [u.version], features: [...u.localizedFeatures] });
    }
  }
  return groups;
}

export function groupHeading(g: UpdateGroup): string {
  if (g.versions.length === 1) return `Tessaly ${g.versions[0]}`;
  return `Tessaly ${g.versions[g.versions.length - 1]} - ${g.versions[0]}`;
}

/** The banner's fixed part, up to and including the dash and its no-break space. */
export function bannerAnnouncement(newest: string): string {
  return `Tessaly ${newest} is out for everyone! \u2014\u00a0`;
}

export function bannerTitle(features: readonly UpdateFeature[], index: number): string {
  const f = features[index];
  return f ? (f.title.en ?? '') : kAnnouncementsText;
}
