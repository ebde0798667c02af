import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeployLogController, type DeployLogController } from '../../src/deploy/controller';
import {
  applyPoll,
  badges,
  commitSummary,
  initialDeployState,
  overwriteCarriageReturns,
  placeholder,
  showsInfoLine,
  waitNotice,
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
  // The colours themselves live in the stylesheet, where the contrast test checks them.
  it.each([
    ['idle', 'Idle'],
    ['confirming', 'Confirm'],
    ['deploying', 'Deploying...'],
    ['finished', 'Success'],
    ['failed', 'Failed'],
    ['cancelled', 'Cancelled'],
  ] as const)('%s', (status, label) => {
    expect(badges[status]).toEqual({
      label,
      background: `var(--badge-${status}-bg)`,
      color: `var(--badge-${status}-text)`,
    });
  });

  const state = (status: DeployState['status'], log = ''): DeployState => ({
    ...initialDeployState,
    status,
    log,
    deployed: blog,
  });

  it.each([
    ['idle', '', 'Waiting for a deploy... Click a site in the tray menu to begin.'],
    ['deploying', '', 'Deployment started, waiting for output...'],
    ['deploying', 'output', null],
    ['finished', '', null],
    ['failed', '', null],
    ['cancelled', '', null],
    ['confirming', '', null],
  ] as const)('%s with log %j shows %j', (status, log, text) => {
    expect(placeholder(state(status, log))).toBe(text);
  });

  it('shows the info line only while deploying or after it', () => {
    expect(
      ['idle', 'confirming', 'deploying', 'finished', 'failed', 'cancelled'].map((s) =>
        showsInfoLine(state(s as DeployState['status'])),
      ),
    ).toEqual([false, false, true, true, true, true]);
    expect(showsInfoLine({ ...state('deploying'), deployed: null })).toBe(false);
  });
});

describe('carriage returns', () => {
  it.each([
    ['no carriage return', 'one\ntwo\n', 'one\ntwo\n'],
    [
      'progress on one line',
      'Building 0%\rBuilding 18%\rBuilding 100%\nDone\n',
      'Building 100%\nDone\n',
    ],
    ['CRLF keeps the line', 'one\r\ntwo\r\n', 'one\ntwo\n'],
    ['progress then CRLF', 'a 1%\ra 2%\r\nb\n', 'a 2%\nb\n'],
    ['a shorter text replaces a longer one', 'Downloading 100%\rok\n', 'ok\n'],
    ['a trailing carriage return at the end', 'x\nBuilding 18%\r', 'x\nBuilding 18%'],
    ['several before the line feed', 'kept\r\r\n', 'kept\n'],
    ['a lone carriage return leaves an empty line', '\r', ''],
    ['per line, not across lines', 'a\rb\nc\n\rd', 'b\nc\nd'],
  ])('%s', (_, log, shown) => {
    expect(overwriteCarriageReturns(log)).toBe(shown);
  });
});

describe('poll results', () => {
  const deploying: DeployState = { ...initialDeployState, status: 'deploying', deployed: blog };
  const withWord = (status: string | null) => ({
    commit_hash: null,
    commit_author: null,
    commit_message: null,
    status,
  });

  it.each([
    ['deploying', 'deploying'],
    ['unknown', 'deploying'],
    ['finished', 'finished'],
    ['failed', 'failed'],
    ['cancelled', 'cancelled'],
  ] as const)('status %s leaves the page %s', (status, shown) => {
    expect(applyPoll(deploying, { log: '', status, deployment: null }).status).toBe(shown);
  });

  it("shows Forge's own word only while the status is unknown", () => {
    let next = applyPoll(deploying, { log: '', status: 'unknown', deployment: withWord('paused') });
    expect(next.forgeWord).toBe('paused');
    // A result without a deployment keeps the word seen last.
    next = applyPoll(next, { log: '', status: 'unknown', deployment: null });
    expect(next.forgeWord).toBe('paused');
    next = applyPoll(next, { log: '', status: 'deploying', deployment: withWord('deploying') });
    expect(next.forgeWord).toBe('');
  });

  it.each([
    [30, 30, 'Forge asked to wait 30 s before the next check.'],
    [1, 1, 'Forge asked to wait 1 s before the next check.'],
    [2.2, 3, 'Forge asked to wait 3 s before the next check.'],
    [null, null, ''],
    [undefined, null, ''],
    [0, null, ''],
  ])('retry_after %j gives the notice %j', (retryAfter, seconds, notice) => {
    const next = applyPoll(deploying, {
      log: 'kept',
      status: 'deploying',
      deployment: null,
      retry_after: retryAfter,
    });
    expect(next).toMatchObject({ retryAfter: seconds, log: 'kept', status: 'deploying' });
    expect(waitNotice(next)).toBe(notice);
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
    // Only the site's history is read: nothing deploys or polls.
    expect(bridge.commands()).toEqual([
      'take_pending_deploy',
      'cached_deploy_history',
      'deploy_history',
    ]);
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

  it("names the request's organization to deploy_start and deploy_poll", async () => {
    const zeta = { ...blog, organization: 'zeta' };
    await confirmAndStart(zeta);
    expect(bridge.calls.find((call) => call.command === 'deploy_start')?.args).toEqual({
      serverId: 1,
      siteId: 10,
      organization: 'zeta',
    });
    await tick();
    expect(polls()).toEqual([
      { command: 'deploy_poll', args: { serverId: 1, siteId: 10, organization: 'zeta' } },
    ]);
  });

  it('shows a followed deployment at once, without a confirmation or a new start', async () => {
    const followed = { ...blog, organization: 'acme', follow: true };
    await bridge.resolve('take_pending_deploy', followed);
    expect(state()).toMatchObject({ status: 'deploying', deployed: followed, toConfirm: null });
    expect(polls()).toEqual([
      { command: 'deploy_poll', args: { serverId: 1, siteId: 10, organization: 'acme' } },
    ]);
    await bridge.resolve('deploy_poll', {
      log: 'Done\n',
      status: 'finished',
      deployment: null,
      retry_after: null,
    });
    expect(state()).toMatchObject({ status: 'finished', log: 'Done\n' });
    await tick(10000);
    expect(polls()).toHaveLength(1);
    expect(bridge.commands()).not.toContain('deploy_start');
  });

  describe('poll arguments', () => {
    const site = { serverId: 1, siteId: 10 };
    it.each([
      {
        what: 'a followed request names its deployment',
        request: { ...blog, follow: true, deploymentId: 4711 },
        args: { ...site, deploymentId: 4711 },
      },
      {
        what: 'beside the organization',
        request: { ...blog, organization: 'acme', follow: true, deploymentId: 4711 },
        args: { ...site, organization: 'acme', deploymentId: 4711 },
      },
      {
        what: 'a followed request without one names only the site',
        request: { ...blog, organization: 'acme', follow: true },
        args: { ...site, organization: 'acme' },
      },
      {
        what: 'an id that is no whole number is left out',
        request: { ...blog, follow: true, deploymentId: '4711' as unknown as number },
        args: site,
      },
    ])('$what', async ({ request, args }) => {
      bridge.emit('deploy-request', request);
      await tick();
      expect(polls().map((call) => call.args)).toEqual([args, args]);
      expect(bridge.commands()).not.toContain('deploy_start');
    });

    // The deployment a confirmed request starts is the site's newest: its id is never sent.
    it('a confirmed request polls by site even when it carries an id', async () => {
      await confirmAndStart({ ...blog, deploymentId: 4711 });
      await tick();
      expect(
        bridge.calls.filter(
          (call) => call.command.startsWith('deploy_') && call.command !== 'deploy_history',
        ),
      ).toEqual([
        { command: 'deploy_start', args: site },
        { command: 'deploy_poll', args: site },
      ]);
    });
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

  it.each(['finished', 'failed', 'cancelled'] as const)('stops polling on "%s"', async (status) => {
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

  it('keeps the log through a wait Forge asked for, then clears the notice', async () => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', { log: 'step 1\n', status: 'deploying', deployment: null });
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'step 1\n',
      status: 'deploying',
      deployment: null,
      retry_after: 20,
    });
    expect(state()).toMatchObject({
      status: 'deploying',
      log: 'step 1\n',
      retryAfter: 20,
      error: '',
    });
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'step 1\nstep 2\n',
      status: 'deploying',
      deployment: null,
      retry_after: null,
    });
    expect(state()).toMatchObject({ log: 'step 1\nstep 2\n', retryAfter: null });
    expect(polls()).toHaveLength(3);
  });

  it('shows a revoked token once and stops polling', async () => {
    await confirmAndStart();
    await tick();
    await bridge.resolve('deploy_poll', {
      log: 'partial',
      status: 'deploying',
      deployment: null,
      retry_after: 5,
    });
    await tick();
    await bridge.reject('deploy_poll', 'Invalid or expired API token');
    expect(state()).toMatchObject({
      status: 'failed',
      error: 'Invalid or expired API token',
      log: 'partial',
      retryAfter: null,
    });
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
    expect(bridge.unlistened).toEqual(['deploy-request', 'deployment-ended']);
    stop = () => {};
  });
});
