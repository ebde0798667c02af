import type { Server, Site } from '../models';

export interface SiteGroup {
  server: Server;
  sites: Site[];
}

// A server or site among every account's: ids are unique only within one account.
export const ref = (account: string | undefined, id: number) => `${account ?? ''}/${id}`;

// Groups follow the server list, sites keep the order of the site list; a site whose server is
// not listed is never shown, and a server without a shown site gets no group.
export function groupSites(servers: Server[], sites: Site[], search: string): SiteGroup[] {
  const needle = search.toLowerCase();
  const serverNames = new Map<string, string>();
  for (const server of servers) {
    const key = ref(server.account, server.id);
    if (!serverNames.has(key)) serverNames.set(key, server.name.toLowerCase());
  }
  const shownByServer = new Map<string, Site[]>();
  for (const site of sites) {
    const key = ref(site.account, site.server_id);
    const serverName = serverNames.get(key);
    if (serverName === undefined) continue;
    const shown =
      needle === '' ||
      site.name.toLowerCase().includes(needle) ||
      (site.repository != null && site.repository.toLowerCase().includes(needle)) ||
      serverName.includes(needle);
    if (!shown) continue;
    const list = shownByServer.get(key);
    if (list) list.push(site);
    else shownByServer.set(key, [site]);
  }
  const groups: SiteGroup[] = [];
  for (const server of servers) {
    const shown = shownByServer.get(ref(server.account, server.id));
    if (shown) groups.push({ server, sites: shown });
  }
  return groups;
}

// What the page lists of every account's cached servers and sites: the accounts one after the
// other in their order, and an organization that several accounts see only once, under the
// first of them, as the menu does (its deploys use that account's token).
export function shownLists(
  accounts: string[],
  servers: Server[],
  sites: Site[],
): { servers: Server[]; sites: Site[] } {
  // An account missing from the list (none) ranks after every listed one.
  const rank = (server: Server) => accounts.indexOf(server.account!) >>> 0;
  const owners = new Map<string, string | undefined>();
  const hidden = new Set<string>();
  const shown = [...servers]
    .sort((a, b) => rank(a) - rank(b))
    .filter((server) => {
      const slug = server.organization_slug;
      if (slug == null) return true;
      if (!owners.has(slug)) owners.set(slug, server.account);
      if (owners.get(slug) === server.account) return true;
      hidden.add(ref(server.account, server.id));
      return false;
    });
  return { servers: shown, sites: sites.filter((s) => !hidden.has(ref(s.account, s.server_id))) };
}

export interface OrganizationSection<T> {
  // The heading, or null when the servers span at most one organization and none is shown.
  heading: string | null;
  items: T[];
}

// With servers of several organizations each organization gets a heading above its servers,
// organizations in the order of their first server in the server list; with one (or none)
// nothing changes. Servers without an organization (a legacy API) come last, under no heading.
export function byOrganization<T>(
  servers: Server[],
  items: T[],
  serverOf: (item: T) => Server,
): OrganizationSection<T>[] {
  const sections = new Map<string | null, OrganizationSection<T>>();
  for (const server of servers) {
    const slug = server.organization_slug ?? null;
    if (!sections.has(slug))
      sections.set(slug, {
        heading: slug === null ? null : (server.organization_name ?? slug),
        items: [],
      });
  }
  for (const item of items)
    sections.get(serverOf(item).organization_slug ?? null)?.items.push(item);
  const named = [...sections.values()].filter((section) => section.heading !== null);
  if (named.length <= 1) return items.length === 0 ? [] : [{ heading: null, items }];
  const unnamed = sections.get(null);
  return [...named, ...(unnamed ? [unnamed] : [])].filter((section) => section.items.length > 0);
}

// A ticked site is removed keeping the others' order; an unticked one goes to the end.
export function toggleSelection(selected: number[], id: number): number[] {
  return selected.includes(id) ? selected.filter((other) => other !== id) : [...selected, id];
}

export function allSiteIds(sites: Site[]): number[] {
  return sites.map((site) => site.id);
}

function plural(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

export function countLine(serverCount: number, siteCount: number): string {
  return `${plural(serverCount, 'server')}, ${plural(siteCount, 'site')} cached.`;
}
