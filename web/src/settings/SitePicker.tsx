import { Component } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import type { Server, Site } from '../models';
import { byOrganization, groupSites } from './picker';
import { textField } from './styles';

interface Props {
  servers: Server[];
  sites: Site[];
  selectedIds: number[];
  onToggle: (id: number) => void;
}

interface RowProps {
  site: Site;
  checked: boolean;
  shown: boolean;
  onToggle: (id: number) => void;
}

// Rows skip re-rendering unless their own props changed, so that a keystroke in the search
// costs only the rows it shows or hides.
class SiteRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    const props = this.props;
    return (
      next.site !== props.site ||
      next.checked !== props.checked ||
      next.shown !== props.shown ||
      next.onToggle !== props.onToggle
    );
  }

  render({ site, checked, shown, onToggle }: RowProps) {
    return (
      <label
        style={{
          display: shown ? 'flex' : 'none',
          alignItems: 'center',
          gap: 8,
          padding: '4px 0',
          fontSize: 13,
          color: 'var(--text-name)',
          cursor: 'pointer',
        }}
      >
        <input
          type="checkbox"
          checked={checked}
          onChange={() => onToggle(site.id)}
          style={{ accentColor: 'var(--accent)' }}
        />
        <span>{site.name}</span>
        {site.repository_branch != null && (
          <span style={{ color: 'var(--text-faint)', fontSize: 11 }}>
            ({site.repository_branch})
          </span>
        )}
      </label>
    );
  }
}

interface GroupProps {
  server: Server;
  sites: Site[];
  visible: boolean;
  shown: Set<number>;
  selected: Set<number>;
  onToggle: (id: number) => void;
}

// A group re-renders only when one of its own rows changes; most keystrokes leave most groups
// untouched, so the search stays quick with thousands of sites.
class SiteGroup extends Component<GroupProps> {
  shouldComponentUpdate(next: GroupProps) {
    const props = this.props;
    if (
      next.server !== props.server ||
      next.sites !== props.sites ||
      next.visible !== props.visible ||
      next.onToggle !== props.onToggle
    ) {
      return true;
    }
    return next.sites.some(
      ({ id }) =>
        next.shown.has(id) !== props.shown.has(id) ||
        next.selected.has(id) !== props.selected.has(id),
    );
  }

  render({ server, sites, visible, shown, selected, onToggle }: GroupProps) {
    return (
      // Off-screen groups skip layout and paint; the remembered size keeps the scroll bar steady.
      // The group carries its server's name, so that every check box is heard with its server.
      <div
        role="group"
        aria-labelledby={`server-${server.id}`}
        style={{
          display: visible ? 'block' : 'none',
          marginBottom: 16,
          contentVisibility: 'auto',
          containIntrinsicSize: 'auto 120px',
        }}
      >
        <div
          id={`server-${server.id}`}
          style={{
            fontSize: 11,
            fontWeight: 600,
            textTransform: 'uppercase',
            letterSpacing: '1px',
            color: 'var(--accent-text)',
            marginBottom: 6,
          }}
        >
          {server.name}
          {server.ip_address != null && (
            <span style={{ marginLeft: 8, color: 'var(--text-faint)', fontWeight: 400 }}>
              {server.ip_address}
            </span>
          )}
        </div>
        {sites.map((site) => (
          <SiteRow
            key={site.id}
            site={site}
            checked={selected.has(site.id)}
            shown={shown.has(site.id)}
            onToggle={onToggle}
          />
        ))}
      </div>
    );
  }
}

// Every row of a listed server stays mounted and the search only hides rows and groups: with
// thousands of cached sites, showing a hidden row is far cheaper than building it again.
export function SitePicker({ servers, sites, selectedIds, onToggle }: Props) {
  const [search, setSearch] = useState('');
  const everyGroup = useMemo(() => groupSites(servers, sites, ''), [servers, sites]);
  const shownGroups = useMemo(() => groupSites(servers, sites, search), [servers, sites, search]);
  const shownSites = useMemo(
    () => new Set(shownGroups.flatMap((group) => group.sites.map((site) => site.id))),
    [shownGroups],
  );
  const shownServers = useMemo(
    () => new Set(shownGroups.map((group) => group.server.id)),
    [shownGroups],
  );
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const sections = useMemo(
    () => byOrganization(servers, everyGroup, (group) => group.server),
    [servers, everyGroup],
  );

  return (
    <div>
      <input
        type="text"
        placeholder="Search sites..."
        aria-label="Search sites"
        value={search}
        onInput={(event) => setSearch(event.currentTarget.value)}
        style={{ ...textField, width: '100%', marginBottom: 12 }}
      />
      {shownGroups.length === 0 && (
        <div style={{ color: 'var(--text-faint)', fontSize: 13 }}>No sites match your search.</div>
      )}
      {sections.map((section) => (
        <div key={section.heading ?? ''}>
          {section.heading !== null && (
            <h3
              style={{
                display: section.items.some((group) => shownServers.has(group.server.id))
                  ? 'block'
                  : 'none',
                fontSize: 13,
                fontWeight: 600,
                color: 'var(--text)',
                paddingBottom: 4,
                marginBottom: 10,
                borderBottom: '1px solid var(--surface-border)',
              }}
            >
              {section.heading}
            </h3>
          )}
          {section.items.map((group) => (
            <SiteGroup
              key={group.server.id}
              server={group.server}
              sites={group.sites}
              visible={shownServers.has(group.server.id)}
              shown={shownSites}
              selected={selected}
              onToggle={onToggle}
            />
          ))}
        </div>
      ))}
    </div>
  );
}
