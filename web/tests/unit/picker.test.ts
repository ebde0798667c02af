import { describe, expect, it } from 'vitest';
import type { Server, Site } from '../../src/models';
import {
  allSiteIds,
  byOrganization,
  countLine,
  groupSites,
  toggleSelection,
} from '../../src/settings/picker';

const servers: Server[] = [
  { id: 1, name: 'Production', ip_address: '10.0.0.1' },
  { id: 2, name: 'Staging', ip_address: null },
];

const site = (
  id: number,
  server_id: number,
  name: string,
  repository: string | null = null,
): Site => ({
  id,
  server_id,
  name,
  repository,
  repository_branch: null,
});

const sites: Site[] = [
  site(10, 2, 'blog.test', 'acme/Blog'),
  site(11, 1, 'shop.example.com', 'acme/shop'),
  site(12, 1, 'API.example.com', null),
  site(13, 9, 'orphan.example.com', 'acme/orphan'),
  site(14, 2, 'docs.example.com', 'acme/docs'),
];

const shown = (search: string) =>
  groupSites(servers, sites, search).map((group) => [
    group.server.id,
    group.sites.map((s) => s.id),
  ]);

describe('site picker filtering and grouping', () => {
  it.each([
    [
      '',
      [
        [1, [11, 12]],
        [2, [10, 14]],
      ],
    ],
    ['api', [[1, [12]]]],
    ['SHOP', [[1, [11]]]],
    ['acme/blog', [[2, [10]]]],
    ['staging', [[2, [10, 14]]]],
    ['prod', [[1, [11, 12]]]],
    [
      'example.com',
      [
        [1, [11, 12]],
        [2, [14]],
      ],
    ],
    ['orphan', []],
    ['nothing', []],
  ] as const)('search %j shows %j', (search, expected) => {
    expect(shown(search)).toEqual(expected);
  });

  it('follows the server list order, not the site order', () => {
    const reversed = [...servers].reverse();
    expect(groupSites(reversed, sites, '').map((group) => group.server.id)).toEqual([2, 1]);
  });

  it('shows nothing when nothing is cached', () => {
    expect(groupSites([], [], '')).toEqual([]);
    expect(groupSites([], sites, '')).toEqual([]);
  });

  it('does not match a null repository', () => {
    expect(shown('null')).toEqual([]);
  });
});

describe('selection order', () => {
  it('appends ticked sites and removes unticked ones keeping the order', () => {
    let selected: number[] = [];
    for (const id of [3, 1, 2]) selected = toggleSelection(selected, id);
    expect(selected).toEqual([3, 1, 2]);
    expect(toggleSelection(selected, 1)).toEqual([3, 2]);
    expect(selected).toEqual([3, 1, 2]);
  });

  it('selects every cached site in the order of the site list', () => {
    expect(allSiteIds(sites)).toEqual([10, 11, 12, 13, 14]);
  });
});

describe('count line', () => {
  it.each([
    [0, 0, '0 servers, 0 sites cached.'],
    [1, 3, '1 server, 3 sites cached.'],
    [2, 1, '2 servers, 1 site cached.'],
    [1, 1, '1 server, 1 site cached.'],
    [200, 5000, '200 servers, 5000 sites cached.'],
  ])('%i servers and %i sites', (serverCount, siteCount, line) => {
    expect(countLine(serverCount, siteCount)).toBe(line);
  });
});

describe('organization headings', () => {
  const server = (id: number, slug?: string | null, name?: string | null): Server => ({
    id,
    name: `server ${id}`,
    ip_address: null,
    ...(slug !== undefined ? { organization_slug: slug } : {}),
    ...(name !== undefined ? { organization_name: name } : {}),
  });
  const sections = (list: Server[], shown = list) =>
    byOrganization(list, shown, (s) => s).map((section) => [
      section.heading,
      section.items.map((s) => s.id),
    ]);

  it.each([
    ['no organization keys (older preferences)', [server(1), server(2)], [[null, [1, 2]]]],
    ['a legacy API (null keys)', [server(1, null, null), server(2, null, null)], [[null, [1, 2]]]],
    ['one organization', [server(1, 'acme', 'Acme'), server(2, 'acme', 'Acme')], [[null, [1, 2]]]],
    [
      'two organizations, in the order of their first server',
      [server(1, 'b', 'Beta'), server(2, 'a', 'Alpha'), server(3, 'b', 'Beta')],
      [
        ['Beta', [1, 3]],
        ['Alpha', [2]],
      ],
    ],
    [
      'a missing name shows the slug',
      [server(1, 'acme', 'Acme'), server(2, 'other', null)],
      [
        ['Acme', [1]],
        ['other', [2]],
      ],
    ],
    [
      'servers without organization come last, under no heading',
      [server(1, null, null), server(2, 'a', 'A'), server(3, 'b', 'B')],
      [
        ['A', [2]],
        ['B', [3]],
        [null, [1]],
      ],
    ],
    ['nothing cached', [], []],
  ])('%s', (_, list, expected) => {
    expect(sections(list)).toEqual(expected);
  });

  it('orders organizations by the server list even when the first server has no sites', () => {
    const list = [server(1, 'a', 'A'), server(2, 'b', 'B'), server(3, 'a', 'A')];
    expect(sections(list, [list[1], list[2]])).toEqual([
      ['A', [3]],
      ['B', [2]],
    ]);
  });
});
