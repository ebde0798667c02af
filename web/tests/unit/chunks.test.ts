import { describe, expect, it } from 'vitest';
import { splitLines } from '../../src/deploy/chunks';

describe('log blocks', () => {
  it.each([
    ['', 2, []],
    ['one', 2, ['one']],
    ['one\n', 2, ['one\n']],
    ['a\nb\n', 2, ['a\nb\n']],
    ['a\nb\nc', 2, ['a\nb\n', 'c']],
    ['a\nb\nc\nd\n', 2, ['a\nb\n', 'c\nd\n']],
    ['\n\n\n', 2, ['\n\n', '\n']],
    ['a\n\nb\n\n', 3, ['a\n\nb\n', '\n']],
  ])('%j in blocks of %i lines', (log, lines, blocks) => {
    expect(splitLines(log, lines)).toEqual(blocks);
  });

  it('keeps every character of a large log in order', () => {
    const log = Array.from({ length: 1001 }, (_, i) => `line ${i}\r\t<b>&amp;`).join('\n');
    const blocks = splitLines(log, 200);
    expect(blocks.join('')).toBe(log);
    expect(blocks).toHaveLength(6);
    expect(blocks.slice(0, -1).every((block) => block.split('\n').length === 201)).toBe(true);
  });
});
