import { useState } from 'preact/hooks';
import type { Deployment } from '../models';
import { duration, firstLine, forgeTime, localTime, relativeTime, rowBadge } from './history';

interface Props {
  deployments: Deployment[];
  followedId: number | null;
  viewingId: number | null;
  now: Date;
  onChoose: (id: number, started: string) => void;
}

// The site's last deployments as a list box: arrow keys, Home and End move, Enter or Space
// (or a click) opens the deployment's log.
export function HistoryList({ deployments, followedId, viewingId, now, onChoose }: Props) {
  const [active, setActive] = useState(0);
  const at = Math.min(active, deployments.length - 1);
  const started = (d: Deployment) => {
    const date = forgeTime(d.started_at);
    return date ? localTime(date) : '';
  };
  const choose = (index: number) => {
    const d = deployments[index];
    setActive(index);
    if (d?.id != null) onChoose(d.id, started(d));
  };
  const onKey = (event: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      Home: 0,
      End: deployments.length - 1,
    };
    if (event.key in moves) {
      setActive(Math.max(0, Math.min(deployments.length - 1, moves[event.key])));
    } else if (event.key === 'Enter' || event.key === ' ') {
      choose(at);
    } else {
      return;
    }
    event.preventDefault();
  };

  return (
    <ul
      class="history"
      role="listbox"
      aria-labelledby="history-title"
      tabIndex={0}
      aria-activedescendant={deployments.length ? `deployment-${at}` : undefined}
      onKeyDown={onKey}
    >
      {deployments.map((d, index) => {
        const badge = rowBadge(d.status);
        const date = forgeTime(d.started_at);
        const selected = viewingId == null ? d.id === followedId : d.id === viewingId;
        return (
          <li
            key={d.id ?? index}
            id={`deployment-${index}`}
            role="option"
            aria-selected={selected}
            data-active={index === at}
            onClick={() => choose(index)}
          >
            <span
              class="tag"
              style={{
                background: `var(--badge-${badge.tone}-bg)`,
                color: `var(--badge-${badge.tone}-text)`,
              }}
            >
              {badge.label}
            </span>
            <code>{(d.commit_hash ?? '').slice(0, 7)}</code>
            <span class="message">
              {d.id === followedId && <b class="following">Following</b>}
              {firstLine(d.commit_message)}
            </span>
            <span>{d.commit_author ?? ''}</span>
            {date ? (
              <time dateTime={date.toISOString()} title={localTime(date)}>
                <span aria-hidden="true">{relativeTime(date, now)}</span>
                <span class="visually-hidden">{localTime(date)}</span>
              </time>
            ) : (
              <span />
            )}
            <span>{duration(d)}</span>
          </li>
        );
      })}
    </ul>
  );
}
