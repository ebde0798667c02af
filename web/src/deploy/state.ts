import type { DeployPollResult, DeployRequest, Deployment } from '../models';

export type Status = 'idle' | 'confirming' | 'deploying' | 'finished' | 'failed';

export interface DeployState {
  status: Status;
  log: string;
  toConfirm: DeployRequest | null;
  deployed: DeployRequest | null;
  error: string;
  summary: string;
}

export const initialDeployState: DeployState = {
  status: 'idle',
  log: '',
  toConfirm: null,
  deployed: null,
  error: '',
  summary: '',
};

export function commitSummary(deployment: Deployment): string {
  const parts: string[] = [];
  const { commit_hash: hash, commit_author: author, commit_message: message } = deployment;
  if (hash) parts.push(hash.slice(0, 7));
  if (author) parts.push(author);
  if (message) parts.push(message.split('\n', 1)[0]);
  return parts.join(' - ');
}

// The deployed request stays: it is hidden while confirming and shown again after "Deploy".
export function receiveRequest(state: DeployState, request: DeployRequest): DeployState {
  return { ...state, status: 'confirming', toConfirm: request, log: '', error: '', summary: '' };
}

export function cancel(state: DeployState): DeployState {
  return { ...state, status: 'idle', toConfirm: null };
}

export function beginDeploy(state: DeployState): DeployState {
  return { ...state, status: 'deploying', deployed: state.toConfirm, toConfirm: null };
}

export function failWith(state: DeployState, error: string): DeployState {
  return { ...state, status: 'failed', error };
}

export function isFinal(status: string): status is 'finished' | 'failed' {
  return status === 'finished' || status === 'failed';
}

export function applyPoll(state: DeployState, result: DeployPollResult): DeployState {
  const next: DeployState = { ...state, log: result.log };
  if (result.deployment != null) next.summary = commitSummary(result.deployment);
  if (isFinal(result.status)) next.status = result.status;
  return next;
}

export interface Badge {
  label: string;
  background: string;
  color: string;
}

export const badges: Record<Status, Badge> = {
  idle: { label: 'Idle', background: '#333', color: '#888' },
  confirming: { label: 'Confirm', background: '#1a237e', color: '#82b1ff' },
  deploying: { label: 'Deploying...', background: '#0d3b66', color: '#00e5ff' },
  finished: { label: 'Success', background: '#1b5e20', color: '#69f0ae' },
  failed: { label: 'Failed', background: '#b71c1c', color: '#ff8a80' },
};

export function placeholder(state: DeployState): string | null {
  if (state.log !== '') return null;
  if (state.status === 'idle')
    return 'Waiting for a deploy... Click a site in the tray menu to begin.';
  if (state.status === 'deploying') return 'Deployment started, waiting for output...';
  return null;
}

export function showsInfoLine(state: DeployState): boolean {
  return (
    state.deployed !== null &&
    (state.status === 'deploying' || state.status === 'finished' || state.status === 'failed')
  );
}
