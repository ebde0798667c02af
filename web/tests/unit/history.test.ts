import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeployLogController, type DeployLogController } from '../../src/deploy/controller';
import {
  duration,
  firstLine,
  forgeTime,
  inProgress,
  relativeTime,
  rowBadge,
  stuckMinutes,
} from '../../src/deploy/history';
import type { DeployRequest, Deployment, History } from '../../src/models';
import { FakeBridge, settle } from './fake-bridge';

// Deployments as the program hands them over from Forge's answers.
const row = (fields: Partial<Deployment> & { id: number }): Deployment => ({
  status: 'finished',
  started_at: '2026-12-15T10:00:00.000000Z',
  ended_at: '2026-12-15T10:01:12.000000Z',
  commit_hash: '0123456789abcdef',
  commit_author: 'Ada',
  commit_message: 'Ship it\nwith a body',
  ...fields,
});

describe('history rows', () => {
  it.each([
    ['finished', row({ id: 1 }), 'Success', 'finished', '1 min 12 s'],
    ['failed', row({ id: 2, status: 'failed' }), 'Failed', 'failed', '1 min 12 s'],
    [
      'failed in the build',
      row({ id: 3, status: 'failed-build' }),
      'Failed',
      'failed',
      '1 min 12 s',
    ],
    ['cancelled', row({ id: 4, status: 'Cancelled' }), 'Cancelled', 'cancelled', '1 min 12 s'],
    [
      'queued, with no times',
      row({ id: 5, status: 'queued', started_at: null, ended_at: null }),
      'Queued',
      'confirming',
      '',
    ],
    ['running', row({ id: 6, status: 'deploying', ended_at: null }), 'Deploying', 'deploying', ''],
    ['a word of its own', row({ id: 7, status: 'paused' }), 'paused', 'idle', '1 min 12 s'],
  ])('%s', (_, deployment, label, tone, took) => {
    expect(rowBadge(deployment.status)).toEqual({ label, tone });
    expect(duration(deployment)).toBe(took);
  });

  it('reads a null commit as empty parts', () => {
    const bare = row({ id: 8, commit_hash: null, commit_author: null, commit_message: null });
    expect(firstLine(bare.commit_message)).toBe('');
    expect(firstLine('One\nTwo')).toBe('One');
  });

  it.each([
    ['2026-12-15T10:00:00.000000Z', '2026-12-15T10:00:00.000Z'],
    ['2026-12-15 10:00:00', '2026-12-15T10:00:00.000Z'],
    ['2026-12-15T11:00:00+01:00', '2026-12-15T10:00:00.000Z'],
  ])('reads the time %s', (text, iso) => {
    expect(forgeTime(text)?.toISOString()).toBe(iso);
  });

  it.each([null, '', 'yesterday'])('reads no time from %j', (text) => {
    expect(forgeTime(text)).toBeNull();
  });

  const at = (iso: string) => new Date(iso);
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [60, '1 minute ago'],
    [59 * 60, '59 minutes ago'],
    [3 * 3600, '3 hours ago'],
    [26 * 3600, '1 day ago'],
    [45 * 86400, '1 month ago'],
    [800 * 86400, '2 years ago'],
    [-30, 'just now'],
  ])('%i s before is %j', (seconds, text) => {
    const now = at('2026-12-15T12:00:00Z');
    expect(relativeTime(new Date(now.getTime() - seconds * 1000), now)).toBe(text);
  });

  it.each([
    ['2026-12-15T10:00:00Z', '2026-12-15T10:00:45Z', '45 s'],
    ['2026-12-15T10:00:00Z', '2026-12-15T10:00:00Z', '0 s'],
    ['2026-12-15T10:00:00Z', '2026-12-15T12:05:09Z', '2 h 5 min'],
  ])('from %s to %s took %j', (started_at, ended_at, took) => {
    expect(duration(row({ id: 9, started_at, ended_at }))).toBe(took);
  });

  it('counts a deployment stuck only past fifteen minutes after it started', () => {
    const running = [row({ id: 10, status: 'Deploying', started_at: '2026-12-15T10:00:00Z' })];
    expect(stuckMinutes(running, at('2026-12-15T10:15:00Z'))).toBeNull();
    expect(stuckMinutes(running, at('2026-12-15T10:42:30Z'))).toBe(42);
    expect(stuckMinutes([row({ id: 11 })], at('2026-12-16T10:00:00Z'))).toBeNull();
    const queued = [row({ id: 12, status: 'queued', started_at: null })];
    expect(stuckMinutes(queued, at('2026-12-16T10:00:00Z'))).toBeNull();
    expect(stuckMinutes(null, at('2026-12-16T10:00:00Z'))).toBeNull();
    expect(inProgress('pending')).toBe(true);
  });
});

describe('the deploy log page with its history', () => {
  const shop: DeployRequest = {
    serverId: 1,
    serverName: 'web',
    siteId: 11,
    siteName: 'shop.test',
    organization: 'acme',
  };
  const site = { serverId: 1, siteId: 11, organization: 'acme' };
  const history = (...deployments: Deployment[]): History => ({ deployments, canReset: true });
  let bridge: FakeBridge;
  let page: DeployLogController;
  let stop: () => void;
  const state = () => page.state();

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge();
    page = createDeployLogController(bridge, () => {});
    stop = page.start();
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('shows the last read at once, then what Forge answers', async () => {
    bridge.emit('deploy-request', shop);
    expect(bridge.calls.slice(1)).toEqual([
      { command: 'cached_deploy_history', args: site },
      { command: 'deploy_history', args: site },
    ]);
    await bridge.resolve('cached_deploy_history', history(row({ id: 1 })));
    expect(state().history?.deployments.map((d) => d.id)).toEqual([1]);
    await bridge.resolve('deploy_history', history(row({ id: 2 }), row({ id: 1 })));
    expect(state().history?.deployments.map((d) => d.id)).toEqual([2, 1]);
  });

  it("drops another site's late answer and reads again when a deployment of the site ends", async () => {
    bridge.emit('deploy-request', shop);
    bridge.emit('deploy-request', { ...shop, siteId: 12, siteName: 'blog.test' });
    await bridge.resolve('deploy_history', history(row({ id: 1 })));
    expect(state().history).toBeNull();
    const reads = () => bridge.commands().filter((c) => c === 'deploy_history').length;
    bridge.emit('deployment-ended', site);
    expect(reads()).toBe(2);
    bridge.emit('deployment-ended', { ...site, siteId: 12 });
    expect(reads()).toBe(3);
  });

  it('shows a chosen log while the live one keeps following, then goes back', async () => {
    bridge.emit('deploy-request', { ...shop, follow: true, deploymentId: 9 });
    await bridge.resolve('deploy_poll', {
      log: 'live 1\n',
      status: 'deploying',
      deployment: { ...row({ id: 9, status: 'deploying' }) },
    });
    expect(state().followedId).toBe(9);
    page.choose(3, '2026-12-15 11:00');
    expect(bridge.calls.at(-1)).toEqual({
      command: 'deployment_log',
      args: { ...site, deploymentId: 3 },
    });
    expect(state().viewing).toEqual({ id: 3, started: '2026-12-15 11:00', log: null });
    await bridge.resolve('deployment_log', 'composer failed\n');
    expect(state().viewing?.log).toBe('composer failed\n');
    // The live deployment goes on being polled and its log kept up to date.
    await vi.advanceTimersByTimeAsync(2000);
    await bridge.resolve('deploy_poll', {
      log: 'live 1\nlive 2\n',
      status: 'deploying',
      deployment: row({ id: 9, status: 'deploying' }),
    });
    expect(state()).toMatchObject({ status: 'deploying', log: 'live 1\nlive 2\n' });
    expect(state().viewing?.id).toBe(3);
    page.backToCurrent();
    expect(state().viewing).toBeNull();
    // The followed one's row is the live view itself.
    page.choose(9, '2026-12-15 12:00');
    expect(state().viewing).toBeNull();
    expect(bridge.commands().filter((c) => c === 'deployment_log')).toHaveLength(1);
  });

  it('shows a refused log in the error box', async () => {
    bridge.emit('deploy-request', shop);
    page.choose(3, '2026-12-15 11:00');
    await bridge.reject(
      'deployment_log',
      'Permission denied: the API token needs the scope site:manage-deploys',
    );
    expect(state().error).toBe(
      'Permission denied: the API token needs the scope site:manage-deploys',
    );
  });

  it('asks before deploying again and never deploys by itself', async () => {
    bridge.emit('deploy-request', { ...shop, follow: true, deploymentId: 9 });
    await bridge.resolve('deploy_poll', { log: 'x', status: 'failed', deployment: null });
    const before = bridge.calls.length;
    page.deployAgain();
    expect(state()).toMatchObject({ status: 'confirming', toConfirm: shop });
    expect(bridge.calls.length).toBe(before);
    page.deploy();
    expect(bridge.calls.at(-1)).toEqual({ command: 'deploy_start', args: site });
  });

  it('resets a stuck state after asking, and shows a refusal', async () => {
    bridge.emit('deploy-request', shop);
    page.askReset(42);
    expect(state().resetAsk).toBe(42);
    page.cancelReset();
    expect(state().resetAsk).toBeNull();
    expect(bridge.commands()).not.toContain('reset_deploy_state');

    page.askReset(42);
    page.confirmReset();
    expect(bridge.calls.at(-1)).toEqual({ command: 'reset_deploy_state', args: site });
    await bridge.resolve('reset_deploy_state', null);
    expect(state().notice).toBe('Forge reset the deployment state of shop.test.');
    expect(bridge.commands().filter((c) => c === 'deploy_history')).toHaveLength(2);

    page.askReset(50);
    page.confirmReset();
    await bridge.reject(
      'reset_deploy_state',
      'Permission denied: the API token needs the scope site:manage-deploys (Forge: This action is unauthorized.)',
    );
    expect(state().error).toBe(
      'Permission denied: the API token needs the scope site:manage-deploys (Forge: This action is unauthorized.)',
    );
    expect(state().notice).toBe('');
    await settle();
  });
});
