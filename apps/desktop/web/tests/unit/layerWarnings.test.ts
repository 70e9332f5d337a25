import { describe, expect, test } from 'vitest';
import { leftOutWarning } from '../../src/sound/layerWarnings';

describe('left-out layer warnings', () => {
  const warnings = [
    'Output underruns: 3',
    'Background layer 2 was left out: cannot open /music/rain.ogg: No such file or directory',
    'Background layer 12 was left out: cannot open /x: not a regular file',
  ];
  test.each([
    [0, null],
    [1, warnings[1]],
    [11, warnings[2]],
    [2, null],
  ] as [number, string | null][])('layer index %d finds %s', (index, found) => expect(leftOutWarning(warnings, index)).toBe(found));
});
