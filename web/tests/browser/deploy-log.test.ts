import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { FakeNative, launchChromium, screenshot, servePages } from './harness';

const blog = { serverId: 1, serverName: 'Production', siteId: 10, siteName: 'blog.example.com' };
const shop = { serverId: 2, serverName: 'Staging', siteId: 20, siteName: 'shop.example.com' };
const deployment = {
  id: 7,
  commit_hash: '9f8e7d6c5b4a',
  commit_author: 'Ada Lovelace',
  commit_message: 'Ship the new checkout\n\nLonger description',
};

describe('deploy log page', () => {
  let browser: Browser;
  let server: Awaited<ReturnType<typeof servePages>>;
  let context: BrowserContext;
  let page: Page;
  let native: FakeNative;

  beforeAll(async () => {
    server = await servePages();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  beforeEach(async () => {
    context = await browser.newContext({ viewport: { width: 600, height: 450 } });
    page = await context.newPage();
    // A paused clock: timers fire only when a test advances it.
    await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2025-01-01T00:00:01Z'));
    native = await FakeNative.install(page);
    await page.goto(`${server.origin}/index.html?view=deploy-log`);
    await advance(100);
  });
  afterEach(async () => {
    await context.close();
  });

  async function advance(ms: number) {
    await page.clock.runFor(ms);
  }
  const badge = () => page.getByTestId('badge');
  const logPane = () => page.getByTestId('log');
  const polls = async () => (await native.invoked('deploy_poll')).length;
  const badgeLooks = (el: Element) => {
    const style = getComputedStyle(el);
    return [el.textContent, style.backgroundColor, style.color];
  };
  async function startDeploy(request = blog) {
    await native.resolve('take_pending_deploy', request);
    await page.getByRole('button', { name: 'Deploy' }).click();
    await native.resolve('deploy_start', { ok: true });
  }

  it('waits idle when nothing is pending and subscribes to requests', async () => {
    await native.resolve('take_pending_deploy', null);
    expect(await badge().evaluate(badgeLooks)).toEqual([
      'Idle',
      'rgb(51, 51, 51)',
      'rgb(136, 136, 136)',
    ]);
    await page
      .getByText('Waiting for a deploy... Click a site in the tray menu to begin.')
      .waitFor();
    expect((await native.calls()).filter((c) => c.kind === 'listen')).toEqual([
      { kind: 'listen', event: 'deploy-request' },
    ]);
    expect(
      await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight),
    ).toBe(true);
    await screenshot(page, 'deploy-idle');
  });

  it('confirms a request taken at start; Cancel returns to idle without a call', async () => {
    await native.resolve('take_pending_deploy', blog);
    await page.getByText('This will trigger a deployment via Laravel Forge.').waitFor();
    expect(await page.locator('p', { hasText: 'Deploy ' }).first().textContent()).toBe(
      'Deploy blog.example.com on Production?',
    );
    expect(await badge().evaluate(badgeLooks)).toEqual([
      'Confirm',
      'rgb(26, 35, 126)',
      'rgb(130, 177, 255)',
    ]);
    expect(await page.getByTestId('info').count()).toBe(0);
    await screenshot(page, 'deploy-confirm');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Waiting for a deploy...', { exact: false }).waitFor();
    expect(await badge().textContent()).toBe('Idle');
    expect(await native.commands()).toEqual(['take_pending_deploy']);
  });

  it('shows one confirmation for the same request from the event and from the start', async () => {
    await native.emit('deploy-request', blog);
    await native.resolve('take_pending_deploy', blog);
    expect(await page.getByRole('button', { name: 'Deploy' }).count()).toBe(1);
    expect(await page.getByText('This will trigger a deployment via Laravel Forge.').count()).toBe(
      1,
    );
  });

  it('deploys, polls every 2000 ms and shows the log, the summary and the badge', async () => {
    await native.resolve('take_pending_deploy', blog);
    await page.getByRole('button', { name: 'Deploy' }).click();
    expect(await native.invoked('deploy_start')).toEqual([{ serverId: 1, siteId: 10 }]);
    await page.getByText('Deployment started, waiting for output...').waitFor();
    expect(await badge().evaluate(badgeLooks)).toEqual([
      'Deploying...',
      'rgb(13, 59, 102)',
      'rgb(0, 229, 255)',
    ]);
    expect(await page.getByTestId('info').textContent()).toBe('blog.example.com on Production');
    await native.resolve('deploy_start', { ok: true });
    await advance(1999);
    expect(await polls()).toBe(0);
    await advance(1);
    expect(await native.invoked('deploy_poll')).toEqual([{ serverId: 1, siteId: 10 }]);

    const log = Array.from({ length: 80 }, (_, i) => `Step ${i + 1}: <b>not markup</b>`).join('\n');
    await native.resolve('deploy_poll', { log, status: 'deploying', deployment });
    await page.getByText('Step 80: <b>not markup</b>').waitFor();
    expect(await page.locator('b').count()).toBe(0);
    expect(await page.getByTestId('info').textContent()).toBe(
      'blog.example.com on Production9f8e7d6 - Ada Lovelace - Ship the new checkout',
    );
    await advance(1000);
    // Smooth scrolling runs on the compositor's real time, not on the page's paused clock.
    const paneScrolledToEnd = () =>
      page.waitForFunction(() => {
        const pane = document.querySelector('[data-testid="log"]');
        const marker = pane?.lastElementChild;
        if (!pane || !marker || pane.scrollTop === 0) return false;
        const paneBox = pane.getBoundingClientRect();
        const markerBox = marker.getBoundingClientRect();
        return markerBox.top >= paneBox.top && markerBox.bottom <= paneBox.bottom;
      });
    await paneScrolledToEnd();
    await screenshot(page, 'deploy-running');

    // The same text again leaves the user's scroll position alone.
    await logPane().evaluate((el) => el.scrollTo({ top: 0 }));
    await advance(1000);
    await native.resolve('deploy_poll', { log, status: 'unknown', deployment: null });
    await advance(1000);
    await page.waitForTimeout(500);
    expect(await logPane().evaluate((el) => el.scrollTop)).toBe(0);
    expect(await badge().textContent()).toBe('Deploying...');

    await advance(1000);
    expect(await polls()).toBe(3);
    await native.resolve('deploy_poll', { log: `${log}\nDone.`, status: 'finished', deployment });
    await page.getByText('Success').waitFor();
    expect(await badge().evaluate(badgeLooks)).toEqual([
      'Success',
      'rgb(27, 94, 32)',
      'rgb(105, 240, 174)',
    ]);
    await advance(1000);
    await paneScrolledToEnd();
    await screenshot(page, 'deploy-finished');
    await advance(10000);
    expect(await polls()).toBe(3);
  });

  it('shows a refused start and does not poll', async () => {
    await native.resolve('take_pending_deploy', blog);
    await page.getByRole('button', { name: 'Deploy' }).click();
    await native.reject('deploy_start', 'Invalid or expired API token');
    await page.getByTestId('error').waitFor();
    expect(await page.getByTestId('error').textContent()).toBe('Invalid or expired API token');
    expect(await badge().evaluate(badgeLooks)).toEqual([
      'Failed',
      'rgb(183, 28, 28)',
      'rgb(255, 138, 128)',
    ]);
    expect(await logPane().textContent()).toBe('');
    await screenshot(page, 'deploy-start-refused');
    await advance(10000);
    expect(await polls()).toBe(0);
  });

  it('stops polling when a poll is refused, keeping the log', async () => {
    await startDeploy();
    await advance(2000);
    await native.resolve('deploy_poll', {
      log: 'Cloning...\n',
      status: 'deploying',
      deployment: null,
    });
    await advance(2000);
    await native.reject('deploy_poll', 'Network error: connection reset');
    await page.getByText('Network error: connection reset').waitFor();
    expect(await logPane().textContent()).toBe('Cloning...\n');
    expect(await badge().textContent()).toBe('Failed');
    // The error box stays inside the window even with a long log.
    const box = await page.getByTestId('error').boundingBox();
    expect(box && box.y + box.height <= 450).toBe(true);
    await screenshot(page, 'deploy-poll-refused');
    await advance(10000);
    expect(await polls()).toBe(2);
  });

  it('starts over when a new request arrives while polling', async () => {
    await startDeploy();
    await advance(2000);
    await native.resolve('deploy_poll', { log: 'old output', status: 'deploying', deployment });
    await page.getByText('old output').waitFor();
    await native.emit('deploy-request', shop);
    await page.getByText('This will trigger a deployment via Laravel Forge.').waitFor();
    expect(await logPane().textContent()).toBe('');
    expect(await page.getByTestId('info').count()).toBe(0);
    expect(await badge().textContent()).toBe('Confirm');
    await advance(10000);
    expect(await polls()).toBe(1);
    await screenshot(page, 'deploy-new-request');
  });

  it('replaces a 2 MB log as plain text', async () => {
    await startDeploy();
    await advance(2000);
    const line = 'x'.repeat(99);
    const big = Array.from(
      { length: 20000 },
      (_, i) => `${String(i).padStart(6, '0')} ${line}`,
    ).join('\n');
    await native.resolve('deploy_poll', { log: big, status: 'deploying', deployment: null });
    await page.getByText('019999', { exact: false }).waitFor();
    expect(await logPane().evaluate((el) => el.textContent?.length)).toBe(big.length);
  });
});
