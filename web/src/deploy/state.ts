import type { DeployPollResult, DeployRequest, Deployment, History } from '../models';

export type Status = 'idle' | 'confirming' | 'deploying' | 'finished' | 'failed' | 'cancelled';

export interface DeployState {
  status: Status;
  log: string;
  toConfirm: DeployRequest | null;
  deployed: DeployRequest | null;
  error: string;
  summary: string;
  // Forge's own word while it reports a status this program does not know, else empty.
  forgeWord: string;
  // Seconds Forge asked to wait before the next request, or null.
  retryAfter: number | null;
  // The site the page shows (the last request received), its history as last read, and the
  // deployment the page follows.
  site: DeployRequest | null;
  history: History | null;
  followedId: number | null;
  // A past deployment's log shown instead of the live one (log null while it is read).
  viewing: { id: number; started: string; log: string | null } | null;
  // The reset of a stuck state waiting for its confirmation: for how many minutes it ran.
  resetAsk: number | null;
  // What the last action on the site did, in a sentence.
  notice: string;
}

export const initialDeployState: DeployState = {
  status: 'idle',
  log: '',
  toConfirm: null,
  deployed: null,
  error: '',
  summary: '',
  forgeWord: '',
  retryAfter: null,
  site: null,
  history: null,
  followedId: null,
  viewing: null,
  resetAsk: null,
  notice: '',
};

export function commitSummary(deployment: Deployment): string {
  const parts: string[] = [];
  const { commit_hash: hash, commit_author: author, commit_message: message } = deployment;
  if (hash) parts.push(hash.slice(0, 7));
  if (author) parts.push(author);
  if (message) parts.push(message.split('\n', 1)[0]);
  return parts.join(' - ');
}

// A request names the site the page shows from now on; another site's history is not shown.
function forSite(state: DeployState, site: DeployRequest): Partial<DeployState> {
  const same =
    state.site?.serverId === site.serverId &&
    state.site.siteId === site.siteId &&
    state.site.organization === site.organization;
  return {
    site,
    history: same ? state.history : null,
    followedId: null,
    viewing: null,
    resetAsk: null,
    notice: '',
  };
}

// The deployed request stays: it is hidden while confirming and shown again after "Deploy".
export function receiveRequest(state: DeployState, request: DeployRequest): DeployState {
  return {
    ...state,
    ...forSite(state, request),
    status: 'confirming',
    toConfirm: request,
    log: '',
    error: '',
    summary: '',
    forgeWord: '',
    retryAfter: null,
  };
}

// A deployment already under way (or ended) is shown at once, without a confirmation.
export function showFollowed(state: DeployState, request: DeployRequest): DeployState {
  return {
    ...state,
    ...forSite(state, request),
    status: 'deploying',
    toConfirm: null,
    deployed: request,
    log: '',
    error: '',
    summary: '',
    forgeWord: '',
    retryAfter: null,
  };
}

export function cancel(state: DeployState): DeployState {
  return { ...state, status: 'idle', toConfirm: null };
}

export function beginDeploy(state: DeployState): DeployState {
  return { ...state, status: 'deploying', deployed: state.toConfirm, toConfirm: null };
}

export function failWith(state: DeployState, error: string): DeployState {
  return { ...state, status: 'failed', error, retryAfter: null };
}

export function isFinal(status: string): status is 'finished' | 'failed' | 'cancelled' {
  return status === 'finished' || status === 'failed' || status === 'cancelled';
}

function wholeSeconds(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0
    ? Math.max(1, Math.ceil(value))
    : null;
}

export function applyPoll(state: DeployState, result: DeployPollResult): DeployState {
  const next: DeployState = {
    ...state,
    log: result.log,
    retryAfter: wholeSeconds(result.retry_after),
  };
  if (result.deployment != null) {
    next.summary = commitSummary(result.deployment);
    next.followedId = result.deployment.id ?? next.followedId;
  }
  if (isFinal(result.status)) next.status = result.status;
  if (result.status === 'unknown') {
    // A result without a deployment keeps the word last seen.
    const word = result.deployment?.status;
    if (typeof word === 'string' && word !== '') next.forgeWord = word;
  } else {
    next.forgeWord = '';
  }
  return next;
}

export function waitNotice(state: DeployState): string {
  return state.retryAfter === null
    ? ''
    : `Forge asked to wait ${state.retryAfter} s before the next check.`;
}

export interface Badge {
  label: string;
  background: string;
  color: string;
}

const badge = (label: string, status: Status): Badge => ({
  label,
  background: `var(--badge-${status}-bg)`,
  color: `var(--badge-${status}-text)`,
});

export const badges: Record<Status, Badge> = {
  idle: badge('Idle', 'idle'),
  confirming: badge('Confirm', 'confirming'),
  deploying: badge('Deploying...', 'deploying'),
  finished: badge('Success', 'finished'),
  failed: badge('Failed', 'failed'),
  cancelled: badge('Cancelled', 'cancelled'),
};

export function placeholder(state: DeployState): string | null {
  if (state.log !== '') return null;
  if (state.status === 'idle')
    return 'Waiting for a deploy... Click a site in the tray menu to begin.';
  if (state.status === 'deploying') return 'Deployment started, waiting for output...';
  return null;
}

export function showsInfoLine(state: DeployState): boolean {
  return state.deployed !== null && (state.status === 'deploying' || isFinal(state.status));
}

// A terminal returns to the start of the line at a carriage return, and what follows is
// written over it: within each line only the text after its last carriage return stays. A
// carriage return right before the line feed (or at the very end) ends the line without
// emptying it.
export function overwriteCarriageReturns(log: string): string {
  if (!log.includes('\r')) return log;
  return log
    .split('\n')
    .map((line) => {
      let end = line.length;
      while (end > 0 && line.charCodeAt(end - 1) === 13) end -= 1;
      const kept = line.slice(0, end);
      return kept.slice(kept.lastIndexOf('\r') + 1);
    })
    .join('\n');
}
