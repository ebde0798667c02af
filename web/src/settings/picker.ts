import type { Server, Site } from '../models';

export interface SiteGroup {
  server: Server;
  sites: Site[];
}

// Groups follow the server list, sites keep the order of the site list; a site whose server is
// not listed is never shown, and a server without a shown site gets no group.
export function groupSites(servers: Server[], sites: Site[], search: string): SiteGroup[] {
  const needle = search.toLowerCase();
  const serverNames = new Map<number, string>();
  for (const server of servers) {
    if (!serverNames.has(server.id)) serverNames.set(server.id, server.name.toLowerCase());
  }
  const shownByServer = new Map<number, Site[]>();
  for (const site of sites) {
    const serverName = serverNames.get(site.server_id);
    if (serverName === undefined) continue;
    const shown =
      needle === '' ||
      site.name.toLowerCase().includes(needle) ||
      (site.repository != null && site.repository.toLowerCase().includes(needle)) ||
      serverName.includes(needle);
    if (!shown) continue;
    const list = shownByServer.get(site.server_id);
    if (list) list.push(site);
    else shownByServer.set(site.server_id, [site]);
  }
  const groups: SiteGroup[] = [];
  for (const server of servers) {
    const shown = shownByServer.get(server.id);
    if (shown) groups.push({ server, sites: shown });
  }
  return groups;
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
