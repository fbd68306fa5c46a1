import { describe, expect, it } from 'vitest';
import { encode } from '@msgpack/msgpack';
import { FontFamilyList } from '../../src/censor/fonts';
import { connect, settle } from '../support/harness';

const font = (familyName: string) =>
  Array.from(encode({ data: new Uint8Array([1, 2]), details: { familyName, style: { weight: 400, width: 5, slant: 0 } } }));

describe('font family list', () => {
  it('keeps readable files in path order, logs a file that is no font record, skips an unreadable one', async () => {
    const files = {
      '/f/a.bin': font('Alpha'),
      '/f/bad.bin': Array.from(encode({ data: 'text', details: { familyName: 'Bad' } })),
      '/f/junk.bin': [0xc1],
      '/f/b.bin': font('Beta'),
    };
    const { bridge, host } = connect({ files });
    const list = new FontFamilyList(bridge);
    await list.rebuild(['/f/b.bin', '/f/missing.bin', '/f/bad.bin', '/f/junk.bin', '/f/a.bin']);
    await settle();
    expect(list.families.value).toEqual(['Beta', 'Alpha']);
    const errors = host.logs.filter((l) => l.level === 5).map((l) => l.message);
    expect(errors).toHaveLength(2);
    expect(errors[0]!.startsWith('Failed to parse font file at path /f/bad.bin: ')).toBe(true);
    expect(errors[1]!.startsWith('Failed to parse font file at path /f/junk.bin: ')).toBe(true);
  });

  it('runs a rebuild only after the one before has finished', async () => {
    const { bridge, host } = connect({ files: { '/f/a.bin': font('Alpha'), '/f/b.bin': font('Beta') } });
    const list = new FontFamilyList(bridge);
    host.hold('read_file');
    const first = list.rebuild(['/f/a.bin']);
    const second = list.rebuild(['/f/b.bin']);
    await settle();
    expect(host.calls('read_file').map((c) => (c.args as { path: string }).path)).toEqual(['/f/a.bin']);
    host.release('read_file');
    await first;
    expect(list.families.value).toEqual(['Alpha']);
    await second;
    expect(list.families.value).toEqual(['Beta']);
  });
});
