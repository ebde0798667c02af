import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const srcDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');
const stylesheet = readFileSync(join(srcDir, 'styles.css'), 'utf8');

// The custom properties of one `:root { ... }` block.
function properties(block: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const match of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g))
    found.set(match[1], match[2].trim());
  return found;
}

function rootBlock(css: string): string {
  const match = /:root\s*\{([^}]*)\}/.exec(css);
  if (!match) throw new Error('no :root block');
  return match[1];
}

const lightStart = stylesheet.indexOf('@media (prefers-color-scheme: light)');
const palettes = {
  dark: properties(rootBlock(stylesheet.slice(0, lightStart))),
  light: properties(rootBlock(stylesheet.slice(lightStart))),
};

type Rgba = [number, number, number, number];

function parseHex(value: string): Rgba {
  const hex = /^#([0-9a-f]{3,8})$/i.exec(value)?.[1];
  if (!hex || ![3, 6, 8].includes(hex.length)) throw new Error(`not a hex colour: ${value}`);
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
  const channel = (at: number) => parseInt(full.slice(at, at + 2), 16);
  return [channel(0), channel(2), channel(4), full.length === 8 ? channel(6) / 255 : 1];
}

// A translucent colour as it shows over an opaque one.
function over(top: Rgba, below: Rgba): Rgba {
  const alpha = top[3];
  return [0, 1, 2].map((i) => top[i] * alpha + below[i] * (1 - alpha)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a: Rgba, b: Rgba): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const TEXT = 4.5;
const BORDER = 3;

// Foreground, background (a translucent background is laid over the page), floor, and where
// the pair shows.
const pairs: [string, string, number, string][] = [
  ['--text', '--page-bg', TEXT, 'body text, check box labels'],
  ['--text', '--surface', TEXT, 'field text, the confirmation question'],
  ['--text', '--log-bg', TEXT, 'log text'],
  ['--text-name', '--page-bg', TEXT, 'site rows, names in the info line'],
  ['--text-muted', '--page-bg', TEXT, 'section headings, info line'],
  ['--text-muted', '--surface', TEXT, 'confirmation detail, field placeholders'],
  ['--text-faint', '--page-bg', TEXT, 'subtitle, hint, count, branch, address, summary'],
  ['--text-faint', '--log-bg', TEXT, 'log placeholders'],
  ['--accent-text', '--page-bg', TEXT, 'titles, server headings, secondary buttons'],
  ['--accent-text', '--surface', TEXT, 'site in the confirmation, jump to end'],
  ['--button-quiet-text', '--surface', TEXT, 'Cancel'],
  ['--on-accent', '--accent', TEXT, 'primary buttons'],
  ['--error-text', '--page-bg', TEXT, 'settings errors'],
  ['--success-text', '--page-bg', TEXT, 'token saved notice'],
  ['--error-box-text', '--error-box-bg', TEXT, 'deploy log error box'],
  ['--selection-text', '--selection-bg', TEXT, 'selected text'],
  ...(['idle', 'confirming', 'deploying', 'finished', 'failed', 'cancelled'].map((status) => [
    `--badge-${status}-text`,
    `--badge-${status}-bg`,
    TEXT,
    `badge ${status}`,
  ]) as [string, string, number, string][]),
  ['--control-border', '--page-bg', BORDER, 'text fields against the page'],
  ['--control-border', '--surface', BORDER, 'text fields, Cancel, jump to end'],
  ['--control-border', '--log-bg', BORDER, 'jump to end over the log'],
  ['--accent-border', '--page-bg', BORDER, 'secondary buttons'],
  ['--focus-ring', '--page-bg', BORDER, 'focus ring on the page'],
  ['--focus-ring', '--surface', BORDER, 'focus ring in the confirmation'],
  ['--focus-ring', '--log-bg', BORDER, 'focus ring by the log'],
  ['--scrollbar-thumb', '--scrollbar-track', BORDER, 'scroll bar thumb'],
];

describe.each(Object.entries(palettes))('%s palette', (_, palette) => {
  const colour = (name: string): Rgba => {
    const value = palette.get(name);
    if (value === undefined) throw new Error(`${name} is not defined`);
    return parseHex(value);
  };
  const page = () => colour('--page-bg');

  it.each(pairs)('%s on %s reaches %d:1 (%s)', (fg, bg, floor) => {
    const background = over(colour(bg), page());
    const ratio = contrast(over(colour(fg), background), background);
    expect(ratio, `${fg} on ${bg}: ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(floor);
  });
});

describe('stylesheet palettes', () => {
  it('define the same properties in both themes', () => {
    expect([...palettes.light.keys()].sort()).toEqual([...palettes.dark.keys()].sort());
    expect(palettes.dark.size).toBeGreaterThan(20);
  });

  it('declare the colour scheme of each theme', () => {
    expect(rootBlock(stylesheet.slice(0, lightStart))).toMatch(/color-scheme:\s*dark;/);
    expect(rootBlock(stylesheet.slice(lightStart))).toMatch(/color-scheme:\s*light;/);
  });

  // A misspelt property falls back silently to the inherited colour; every one the pages
  // use must exist.
  it('define every property the pages use', () => {
    const sources = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
        entry.isDirectory()
          ? sources(join(dir, entry.name))
          : /\.(tsx?|css)$/.test(entry.name)
            ? [readFileSync(join(dir, entry.name), 'utf8')]
            : [],
      );
    const used = new Set<string>();
    for (const source of sources(srcDir)) {
      // A name ending in "-" is completed at run time (the badge colours, below).
      for (const match of source.matchAll(/var\((--[\w-]*\w)\b(?!-)/g)) used.add(match[1]);
    }
    for (const status of ['idle', 'confirming', 'deploying', 'finished', 'failed', 'cancelled']) {
      used.add(`--badge-${status}-bg`);
      used.add(`--badge-${status}-text`);
    }
    const missing = [...used].filter((name) => !palettes.dark.has(name));
    expect(missing).toEqual([]);
    expect(used.size).toBeGreaterThan(20);
  });
});

describe('contrast ratio', () => {
  it.each([
    ['#000', '#fff', 21],
    ['#fff', '#fff', 1],
    ['#777', '#fff', 4.48],
    ['#555', '#0d0d1a', 2.59],
  ])('%s on %s is %d:1', (a, b, ratio) => {
    expect(contrast(parseHex(a), parseHex(b))).toBeCloseTo(ratio, 2);
  });

  it('lays a translucent colour over the one below', () => {
    expect(over(parseHex('#ffffff80'), parseHex('#000000'))).toEqual([128, 128, 128, 1]);
    expect(over(parseHex('#00e5ff33'), parseHex('#0d0d1a')).map(Math.round)).toEqual([
      10, 56, 72, 1,
    ]);
  });
});
