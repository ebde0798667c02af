import type { Deployment } from '../models';

export const STUCK_AFTER_MS = 15 * 60 * 1000;

// The badge of a deployment by Forge's word (trimmed, any case); a word this page does not know
// is shown as it came.
export function rowBadge(word: string | null | undefined): { label: string; tone: string } {
  const raw = (word ?? '').trim();
  const known: Record<string, [string, string]> = {
    finished: ['Success', 'finished'],
    failed: ['Failed', 'failed'],
    'failed-build': ['Failed', 'failed'],
    cancelled: ['Cancelled', 'cancelled'],
    deploying: ['Deploying', 'deploying'],
    queued: ['Queued', 'confirming'],
    pending: ['Queued', 'confirming'],
  };
  const [label, tone] = known[raw.toLowerCase()] ?? [raw, 'idle'];
  return { label, tone };
}

export function inProgress(word: string | null | undefined): boolean {
  const tone = rowBadge(word).tone;
  return tone === 'deploying' || tone === 'confirming';
}

// Forge's times: "2026-05-24T14:11:01.000000Z", or without a zone ("2026-12-15 10:00:00"),
// which is UTC.
export function forgeTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  let iso = text.trim().replace(' ', 'T');
  if (!/(Z|[+-]\d\d:?\d\d)$/.test(iso)) iso += 'Z';
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'} ago`;

export function relativeTime(then: Date, now: Date): string {
  const seconds = Math.floor((now.getTime() - then.getTime()) / 1000);
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return plural(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return plural(hours, 'hour');
  const days = Math.floor(hours / 24);
  if (days < 30) return plural(days, 'day');
  if (days < 365) return plural(Math.floor(days / 30), 'month');
  return plural(Math.floor(days / 365), 'year');
}

// "45 s", "1 min 12 s", "2 h 5 min"; empty until the deployment has ended.
export function duration(deployment: Deployment): string {
  const start = forgeTime(deployment.started_at);
  const end = forgeTime(deployment.ended_at);
  if (!start || !end || inProgress(deployment.status)) return '';
  const seconds = Math.max(0, Math.round((end.getTime() - start.getTime()) / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  return m > 0 ? `${m} min ${seconds % 60} s` : `${seconds} s`;
}

const two = (n: number) => String(n).padStart(2, '0');

// The local date and time: "2026-12-15 11:00".
export function localTime(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function firstLine(text: string | null | undefined): string {
  return (text ?? '').split('\n', 1)[0];
}

// Minutes Forge has shown the newest deployment running since it started, once that is past
// the point where Forge should have ended it; null otherwise.
export function stuckMinutes(history: Deployment[] | null, now: Date): number | null {
  const newest = history?.[0];
  const start = forgeTime(newest?.started_at);
  if (!newest || !start || !inProgress(newest.status)) return null;
  const ms = now.getTime() - start.getTime();
  return ms > STUCK_AFTER_MS ? Math.floor(ms / 60000) : null;
}
