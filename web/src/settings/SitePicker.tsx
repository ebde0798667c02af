import { Component } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import type { Server, Site } from '../models';
import { groupSites } from './picker';
import { ACCENT, textField } from './styles';

interface Props {
  servers: Server[];
  sites: Site[];
  selectedIds: number[];
  onToggle: (id: number) => void;
}

interface RowProps {
  site: Site;
  checked: boolean;
  onToggle: (id: number) => void;
}

// Rows skip re-rendering unless their own props changed, so that a keystroke in the search
// costs only the rows it adds or removes.
class SiteRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    const props = this.props;
    return next.site !== props.site || next.checked !== props.checked || next.onToggle !== props.onToggle;
  }

  render({ site, checked, onToggle }: RowProps) {
    return (
      <label
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 8,
          padding: '4px 0',
          fontSize: 13,
          color: '#ccc',
          cursor: 'pointer',
        }}
      >
        <input
          type="checkbox"
          checked={checked}
          onChange={() => onToggle(site.id)}
          style={{ accentColor: ACCENT }}
        />
        <span>{site.name}</span>
        {site.repository_branch != null && (
          <span style={{ color: '#555', fontSize: 11 }}>({site.repository_branch})</span>
        )}
      </label>
    );
  }
}

export function SitePicker({ servers, sites, selectedIds, onToggle }: Props) {
  const [search, setSearch] = useState('');
  const groups = useMemo(() => groupSites(servers, sites, search), [servers, sites, search]);
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);

  return (
    <div>
      <input
        type="text"
        placeholder="Search sites..."
        value={search}
        onInput={(event) => setSearch(event.currentTarget.value)}
        style={{ ...textField, width: '100%', marginBottom: 12 }}
      />
      {groups.length === 0 ? (
        <div style={{ color: '#666', fontSize: 13 }}>No sites match your search.</div>
      ) : (
        groups.map(({ server, sites: shown }) => (
          <div key={server.id} style={{ marginBottom: 16 }}>
            <div
              style={{
                fontSize: 11,
                fontWeight: 600,
                textTransform: 'uppercase',
                letterSpacing: '1px',
                color: ACCENT,
                marginBottom: 6,
              }}
            >
              {server.name}
              {server.ip_address != null && (
                <span style={{ marginLeft: 8, color: '#555', fontWeight: 400 }}>{server.ip_address}</span>
              )}
            </div>
            {shown.map((site) => (
              <SiteRow key={site.id} site={site} checked={selected.has(site.id)} onToggle={onToggle} />
            ))}
          </div>
        ))
      )}
    </div>
  );
}
