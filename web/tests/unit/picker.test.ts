import { describe, expect, it } from 'vitest';
import type { Server, Site } from '../../src/models';
import {
  allSiteIds,
  byOrganization,
  countLine,
  groupSites,
  shownLists,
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

describe('several accounts', () => {
  const server = (id: number, account: string, slug: string | null): Server => ({
    id,
    name: `server ${id}`,
    ip_address: null,
    organization_slug: slug,
    organization_name: slug,
    account,
  });
  const site = (id: number, server_id: number, account: string): Site => ({
    id,
    server_id,
    name: `${account}-${id}`,
    repository: null,
    repository_branch: null,
    account,
  });
  const names = (list: { account?: string; id: number }[]) =>
    list.map((item) => `${item.account}/${item.id}`);

  it.each([
    {
      what: 'an organization both see is listed once, under the first account in their order',
      accounts: ['a1', 'a2'],
      servers: [server(1, 'a2', 'shared'), server(2, 'a2', 'own'), server(1, 'a1', 'shared')],
      sites: [site(10, 1, 'a2'), site(20, 2, 'a2'), site(10, 1, 'a1')],
      shown: { servers: ['a1/1', 'a2/2'], sites: ['a2/20', 'a1/10'] },
    },
    {
      what: 'the accounts order decides which one keeps it',
      accounts: ['a2', 'a1'],
      servers: [server(1, 'a1', 'shared'), server(1, 'a2', 'shared')],
      sites: [site(10, 1, 'a1'), site(10, 1, 'a2')],
      shown: { servers: ['a2/1'], sites: ['a2/10'] },
    },
    {
      what: 'equal ids of different organizations are both listed',
      accounts: ['a1', 'a2'],
      servers: [server(1, 'a1', 'acme'), server(1, 'a2', 'client')],
      sites: [site(10, 1, 'a1'), site(10, 1, 'a2')],
      shown: { servers: ['a1/1', 'a2/1'], sites: ['a1/10', 'a2/10'] },
    },
    {
      what: 'servers without an organization are never merged',
      accounts: ['a1', 'a2'],
      servers: [server(1, 'a1', null), server(1, 'a2', null)],
      sites: [site(10, 1, 'a2')],
      shown: { servers: ['a1/1', 'a2/1'], sites: ['a2/10'] },
    },
  ])('$what', ({ accounts, servers, sites, shown }) => {
    const lists = shownLists(accounts, servers, sites);
    expect({ servers: names(lists.servers), sites: names(lists.sites) }).toEqual(shown);
  });

  it('groups each site under the server of its own account', () => {
    const servers = [server(1, 'a1', 'acme'), server(1, 'a2', 'client')];
    const sites = [site(10, 1, 'a2'), site(11, 1, 'a1'), site(12, 1, 'a2')];
    expect(
      groupSites(servers, sites, '').map((group) => [
        `${group.server.account}/${group.server.id}`,
        names(group.sites),
      ]),
    ).toEqual([
      ['a1/1', ['a1/11']],
      ['a2/1', ['a2/10', 'a2/12']],
    ]);
  });
});
