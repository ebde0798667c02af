import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeployLogController, type DeployLogController } from '../../src/deploy/controller';
import {
  badges,
  commitSummary,
  placeholder,
  showsInfoLine,
  type DeployState,
} from '../../src/deploy/state';
import type { DeployRequest } from '../../src/models';
import { FakeBridge, settle } from './fake-bridge';

const blog: DeployRequest = {
  serverId: 1,
  serverName: 'Production',
  siteId: 10,
  siteName: 'blog.test',
};
const shop: DeployRequest = {
  serverId: 2,
  serverName: 'Staging',
  siteId: 20,
  siteName: 'shop.test',
};

describe('commit summary', () => {
  it.each([
    [
      { commit_hash: 'abcdef1234', commit_author: 'Ada', commit_message: 'Fix it' },
      'abcdef1 - Ada - Fix it',
    ],
    [{ commit_hash: 'abc', commit_author: null, commit_message: null }, 'abc'],
    [
      { commit_hash: 'abcdef1234', commit_author: '', commit_message: 'First\nSecond\nThird' },
      'abcdef1 - First',
    ],
    [
      { commit_hash: 'abcdef1234', commit_author: null, commit_message: 'Message' },
      'abcdef1 - Message',
    ],
    [{ commit_hash: null, commit_author: 'Ada', commit_message: '\nbody' }, 'Ada - '],
    [{ commit_hash: '', commit_author: '', commit_message: '' }, ''],
    [{ commit_hash: null, commit_author: null, commit_message: null }, ''],
  ])('%j gives %j', (deployment, summary) => {
    expect(commitSummary(deployment)).toBe(summary);
  });
});

describe('badges and placeholders', () => {
  it.each([
    ['idle', 'Idle', '#333', '#888'],
    ['confirming', 'Confirm', '#1a237e', '#82b1ff'],
    ['deploying', 'Deploying...', '#0d3b66', '#00e5ff'],
    ['finished', 'Success', '#1b5e20', '#69f0ae'],
    ['failed', 'Failed', '#b71c1c', '#ff8a80'],
  ] as const)('%s', (status, label, background, color) => {
    expect(badges[status]).toEqual({ label, background, color });
  });

  const state = (status: DeployState['status'], log = ''): DeployState => ({
    status,
    log,
    toConfirm: null,
    deployed: blog,
    error: '',
    summary: '',
  });

  it.each([
    ['idle', '', 'Waiting for a deploy... Click a site in the tray menu to begin.'],
    ['deploying', '', 'Deployment started, waiting for output...'],
    ['deploying', 'output', null],
    ['finished', '', null],
    ['failed', '', null],
    ['confirming', '', null],
  ] as const)('%s with log %j shows %j', (status, log, text) => {
    expect(placeholder(state(status, log))).toBe(text);
  });

  it('shows the info line only while deploying or after it', () => {
    expect(
      ['idle', 'confirming', 'deploying', 'finished', 'failed'].map((s) =>
        showsInfoLine(state(s as DeployState['status'])),
      ),
    ).toEqual([false, false, true, true, true]);
    expect(showsInfoLine({ ...state('deploying'), deployed: null })).toBe(false);
  });
});

describe('deploy log page', () => {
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

  const tick = async (ms = 2000) => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  };
  const confirmAndStart = async (request = blog) => {
    bridge.emit('deploy-request', request);
    page.deploy();
    await bridge.resolve('deploy_start', null);
  };
  const polls = () => bridge.calls.filter((call) => call.command === 'deploy_poll');

  it('starts idle and asks once for the pending request', () => {
    expect(state().status).toBe('idle');
    expect(bridge.commands()).toEqual(['take_pending_deploy']);
    expect(bridge.handlers.get('deploy-request')).toHaveLength(1);
  });

  it('confirms a request taken at start', async () => {
    await bridge.resolve('take_pending_deploy', blog);
    expect(state()).toMatchObject({ status: 'confirming', toConfirm: blog });
  });

  it.each([null, undefined])('stays idle when nothing is pending (%s)', async (value) => {
    await bridge.resolve('take_pending_deploy', value);
    expect(state().status).toBe('idle');
  });

  it('stays idle when taking the request fails, and still hears the event', async () => {
    await bridge.reject('take_pending_deploy', 'boom');
    expect(state()).toMatchObject({ status: 'idle', error: '' });
    bridge.emit('deploy-request', shop);
    expect(state()).toMatchObject({ status: 'confirming', toConfirm: shop });
  });

  it('shows one confirmation when the same request comes both ways', async () => {
    bridge.emit('deploy-request', blog);
    const first = state();
    await bridge.resolve('take_pending_deploy', blog);
    expect(state()).toEqual(first);
  });

  it('returns to idle on cancel without calling anything', () => {
    bridge.emit('deploy-request', blog);
    page.cancel();
    expect(state()).toMatchObject({ status: 'idle', toConfirm: null, log: '' });
    expect(bridge.commands()).toEqual(['take_pending_deploy']);
  });

  it('deploys the confirmed request and polls every 2000 ms, not at once', async () => {
    bridge.emit('deploy-request', blog);
    page.deploy();
    expect(state()).toMatchObject({ status: 'deploying', deployed: blog, toConfirm: null });
    expect(bridge.calls.at(-1)).toEqual({
      command: 'deploy_start',
      args: { serverId: 1, siteId: 10 },
    });
    await tick(5000);
    expect(polls()).toHaveLength(0);
    await bridge.resolve('deploy_start', { ok: true });
    await tick(1999);
    expect(polls()).toHaveLength(0);
    await tick(1);
    expect(polls()).toEqual([{ command: 'deploy_poll', args: { serverId: 1, siteId: 10 } }]);
    await tick();
    expect(polls()).toHaveLength(2);
  });

  it('does nothing on deploy without a request to confirm', () => {
    page.deploy();
    expect(state().status).toBe('idle');
    expect(bridge.commands()).toEqual(['take_pending_deploy']);
  });

  it('replaces the log, updates the summary, and keeps polling on "unknown"', async () => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'one\n',
      status: 'deploying',
      deployment: { commit_hash: '0123456789', commit_author: 'Ada', commit_message: 'Ship\nmore' },
    });
    expect(state()).toMatchObject({
      status: 'deploying',
      log: 'one\n',
      summary: '0123456 - Ada - Ship',
    });
    await tick();
    await bridge.resolve('deploy_poll', { log: 'one\ntwo\n', status: 'unknown', deployment: null });
    expect(state()).toMatchObject({
      status: 'deploying',
      log: 'one\ntwo\n',
      summary: '0123456 - Ada - Ship',
    });
    await tick();
    expect(polls()).toHaveLength(3);
  });

  it.each(['finished', 'failed'] as const)('stops polling on "%s"', async (status) => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'done',
      status,
      deployment: { commit_hash: null, commit_author: null, commit_message: null },
    });
    expect(state()).toMatchObject({ status, log: 'done', summary: '', error: '' });
    await tick(10000);
    expect(polls()).toHaveLength(1);
  });

  it('fails and stops polling when a poll is refused, keeping the log', async () => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', { log: 'partial', status: 'deploying', deployment: null });
    await tick();
    await bridge.reject('deploy_poll', 'Server error: 500');
    expect(state()).toMatchObject({ status: 'failed', error: 'Server error: 500', log: 'partial' });
    await tick(10000);
    expect(polls()).toHaveLength(2);
  });

  it('fails without polling when the start is refused', async () => {
    bridge.emit('deploy-request', blog);
    page.deploy();
    await bridge.reject('deploy_start', 'No API token configured');
    expect(state()).toMatchObject({
      status: 'failed',
      error: 'No API token configured',
      deployed: blog,
    });
    await tick(10000);
    expect(polls()).toHaveLength(0);
  });

  it('stops following a deployment when a new request arrives', async () => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'old',
      status: 'deploying',
      deployment: { commit_hash: 'abcdef0', commit_author: null, commit_message: null },
    });
    await tick();
    bridge.emit('deploy-request', shop);
    expect(state()).toMatchObject({
      status: 'confirming',
      toConfirm: shop,
      deployed: blog,
      log: '',
      summary: '',
      error: '',
    });
    // The answer of the poll that was still outstanding belongs to the abandoned deployment.
    await bridge.resolve('deploy_poll', { log: 'late', status: 'finished', deployment: null });
    expect(state()).toMatchObject({ status: 'confirming', log: '' });
    await tick(10000);
    expect(polls()).toHaveLength(2);
  });

  it('clears the error only with the next request', async () => {
    await confirmAndStart();
    await tick();
    await bridge.reject('deploy_poll', 'Network error: reset');
    expect(state().error).toBe('Network error: reset');
    bridge.emit('deploy-request', shop);
    expect(state().error).toBe('');
  });

  it('does not start polling for a deployment abandoned before its start answered', async () => {
    bridge.emit('deploy-request', blog);
    page.deploy();
    bridge.emit('deploy-request', shop);
    await bridge.resolve('deploy_start', null);
    await tick(10000);
    expect(polls()).toHaveLength(0);
    expect(state()).toMatchObject({ status: 'confirming', toConfirm: shop });
  });

  it('stops the timer and unsubscribes on tear-down', async () => {
    await confirmAndStart();
    stop();
    await tick(10000);
    expect(polls()).toHaveLength(0);
    expect(bridge.unlistened).toEqual(['deploy-request']);
    stop = () => {};
  });
});
