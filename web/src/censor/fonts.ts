import { decode } from '@msgpack/msgpack';
import { ref, type InjectionKey, type Ref } from 'vue';
import { FrameworkCommand } from '../bridge/contract';
import type { HostBridge } from '../bridge/host';
import { Font } from '../schema/records';
import { validate } from '../schema/validate';

/** The font family names the box censor offers, in font path order. */
export const kFontFamilies: InjectionKey<Ref<string[]>> = Symbol('FontFamilies');

/**
 * The family names of the font files named in the state's font paths. Each rebuild reads every file
 * and replaces the list when it ends; rebuilds run one after another, so an older one never lands last.
 */
export class FontFamilyList {
  readonly families = ref<string[]>([]);
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly bridge: HostBridge) {}

  rebuild(paths: Iterable<string>): Promise<void> {
    const list = [...paths];
    this.chain = this.chain.then(() => this.build(list));
    return this.chain;
  }

  private async build(paths: string[]): Promise<void> {
    const names: string[] = [];
    for (const path of paths) {
      let bytes: unknown;
      try {
        bytes = await this.bridge.invoke(FrameworkCommand.readFile, { path });
      } catch {
        // A file the host refuses or cannot read is left out.
        continue;
      }
      const family = this.familyOf(path, bytes);
      if (family !== null) names.push(family);
    }
    this.families.value = names;
  }

  private familyOf(path: string, bytes: unknown): string | null {
    let decoded: unknown;
    try {
      if (!Array.isArray(bytes)) throw new Error('The file\'s bytes are not an array of numbers');
      decoded = decode(Uint8Array.from(bytes as number[]));
    } catch (e) {
      this.bridge.logError(`Failed to parse font file at path ${path}: ${e instanceof Error ? e.message : String(e)}`);
      return null;
    }
    const result = validate(Font, decoded);
    if (!result.ok) {
      this.bridge.logError(`Failed to parse font file at path ${path}: ${result.error}`);
      return null;
    }
    return result.value.details.familyName;
  }
}

/** The distinct names in their first order: a family found in two files is offered once. */
export function distinctFamilies(names: readonly string[]): string[] {
  return [...new Set(names)];
}
