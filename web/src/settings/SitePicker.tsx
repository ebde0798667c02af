import { Component } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import type { Server, Site } from '../models';
import { byOrganization, groupSites, ref } from './picker';

interface Props {
  servers: Server[];
  sites: Site[];
  // The selected site ids of each account, by key.
  selected: Record<string, number[]>;
  // The accounts' names by key, while there are several: each server group names its account.
  names?: Map<string, string>;
  onToggle: (site: Site) => void;
}

// Skips re-rendering unless a prop changed: with thousands of cached sites, a keystroke in the
// search then costs only the rows and groups it shows or hides.
abstract class Pure<P extends object> extends Component<P> {
  shouldComponentUpdate(next: P) {
    return Object.keys(next).some((key) => next[key as keyof P] !== this.props[key as keyof P]);
  }
}

interface RowProps {
  site: Site;
  checked: boolean;
  shown: boolean;
  onToggle: (site: Site) => void;
}

class SiteRow extends Pure<RowProps> {
  render({ site, checked, shown, onToggle }: RowProps) {
    return (
      <label class="site-row" hidden={!shown}>
        <input type="checkbox" checked={checked} onChange={() => onToggle(site)} />
        <span>{site.name}</span>
        {site.repository_branch != null && <span class="branch">({site.repository_branch})</span>}
      </label>
    );
  }
}

interface GroupProps {
  server: Server;
  account?: string;
  sites: Site[];
  // One digit per site: 1 while the search shows it, plus 2 while it is selected.
  marks: string;
  onToggle: (site: Site) => void;
}

class SiteGroup extends Pure<GroupProps> {
  render({ server, account, sites, marks, onToggle }: GroupProps) {
    const id = `server-${server.account}-${server.id}`;
    return (
      // Off-screen groups skip layout and paint; the remembered size keeps the scroll bar steady.
      // The group carries its server's name (and account), so that every check box is heard
      // with them.
      <div role="group" aria-labelledby={id} class="server-group" hidden={!/[13]/.test(marks)}>
        <div id={id} class="server">
          {server.name}
          {server.ip_address != null && <span class="faint">{server.ip_address}</span>}
          {account != null && <span class="faint">{account}</span>}
        </div>
        {sites.map((site, index) => (
          <SiteRow
            key={ref(site.account, site.id)}
            site={site}
            checked={+marks[index] > 1}
            shown={+marks[index] % 2 > 0}
            onToggle={onToggle}
          />
        ))}
      </div>
    );
  }
}

// Every row of a listed server stays mounted and the search only hides rows and groups: with
// thousands of cached sites, showing a hidden row is far cheaper than building it again.
export function SitePicker({ servers, sites, selected, names, onToggle }: Props) {
  const [search, setSearch] = useState('');
  const everyGroup = useMemo(() => groupSites(servers, sites, ''), [servers, sites]);
  const shownGroups = useMemo(() => groupSites(servers, sites, search), [servers, sites, search]);
  const shownSites = useMemo(
    () => new Set(shownGroups.flatMap((group) => group.sites.map((s) => ref(s.account, s.id)))),
    [shownGroups],
  );
  const selectedSites = useMemo(
    () =>
      new Set(
        Object.entries(selected).flatMap(([account, ids]) => ids.map((id) => ref(account, id))),
      ),
    [selected],
  );
  const sections = useMemo(
    () => byOrganization(servers, everyGroup, (group) => group.server),
    [servers, everyGroup],
  );
  const mark = (site: Site) => {
    const key = ref(site.account, site.id);
    return (shownSites.has(key) ? 1 : 0) + (selectedSites.has(key) ? 2 : 0);
  };

  return (
    <div>
      <input
        type="text"
        placeholder="Search sites..."
        aria-label="Search sites"
        value={search}
        onInput={(event) => setSearch(event.currentTarget.value)}
        class="field search"
      />
      {shownGroups.length === 0 && <div class="none">No sites match your search.</div>}
      {sections.map(({ heading, items }) => {
        const marks = items.map(({ sites }) => sites.map(mark).join(''));
        return (
          <div key={heading ?? ''}>
            {heading !== null && (
              <h3 class="org" hidden={!/[13]/.test(marks.join(''))}>
                {heading}
              </h3>
            )}
            {items.map(({ server, sites }, index) => (
              <SiteGroup
                key={ref(server.account, server.id)}
                server={server}
                account={names?.get(server.account!)}
                sites={sites}
                marks={marks[index]}
                onToggle={onToggle}
              />
            ))}
          </div>
        );
      })}
    </div>
  );
}
