import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { FakeNative, openDeployLogPaused, pagesInChromium, screenshot } from './harness';

const blog = { serverId: 1, serverName: 'Production', siteId: 10, siteName: 'blog.example.com' };
const shop = { serverId: 2, serverName: 'Staging', siteId: 20, siteName: 'shop.example.com' };
const deployment = {
  id: 7,
  commit_hash: '9f8e7d6c5b4a',
  commit_author: 'Ada Lovelace',
  commit_message: 'Ship the new checkout\n\nLonger description',
};

// The commands the page sent besides reading the site's history.
async function deployCommands(native: FakeNative): Promise<string[]> {
  return (await native.commands()).filter((c) => !c.endsWith('deploy_history'));
}

describe('deploy log page', () => {
  const chromium = pagesInChromium();
  let context: BrowserContext;
  let page: Page;
  let native: FakeNative;

  beforeEach(async () => {
    ({ context, page, native } = await openDeployLogPaused(chromium.browser(), chromium.origin()));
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
      'rgb(155, 155, 155)',
    ]);
    await page
      .getByText('Waiting for a deploy... Click a site in the tray menu to begin.')
      .waitFor();
    expect((await native.calls()).filter((c) => c.kind === 'listen')).toEqual([
      { kind: 'listen', event: 'deploy-request' },
      { kind: 'listen', event: 'deployment-ended' },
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
    expect(await deployCommands(native)).toEqual(['take_pending_deploy']);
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
    // The pane reaches its end on a later frame, which the paused clock does not drive.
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
    // The reader is still higher up: new output leaves the view there and offers the way down.
    await page.getByText('Done.').waitFor();
    expect(await logPane().evaluate((el) => el.scrollTop)).toBe(0);
    await page.getByRole('button', { name: 'Jump to end' }).click();
    await paneScrolledToEnd();
    expect(await page.getByRole('button', { name: 'Jump to end' }).count()).toBe(0);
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
      'rgb(129, 20, 20)',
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
    expect(box && box.y + box.height <= 560).toBe(true);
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

describe('deploy log page: keyboard, live regions and deployment states', () => {
  const chromium = pagesInChromium();
  let context: BrowserContext;
  let page: Page;
  let native: FakeNative;

  beforeEach(async () => {
    ({ context, page, native } = await openDeployLogPaused(chromium.browser(), chromium.origin()));
  });
  afterEach(async () => {
    await context.close();
  });

  const logPane = () => page.getByRole('log', { name: 'Deployment log' });
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el
        ? `${el.tagName}:${el.getAttribute('role') ?? ''}:${el.textContent?.slice(0, 20)}`
        : '';
    });
  const polls = async () => (await native.invoked('deploy_poll')).length;
  async function deployAndPoll(result: Record<string, unknown>) {
    await native.resolve('take_pending_deploy', blog);
    await page.getByRole('button', { name: 'Deploy' }).click();
    await native.resolve('deploy_start', { ok: true });
    await page.clock.runFor(2000);
    await native.resolve('deploy_poll', result);
  }

  it('moves the focus to Cancel, so that Enter cancels; Escape cancels too', async () => {
    await native.resolve('take_pending_deploy', blog);
    await page.getByText('This will trigger a deployment via Laravel Forge.').waitFor();
    expect(await focused()).toBe('BUTTON::Cancel');
    expect(
      await page.getByRole('group', { name: 'Deploy blog.example.com on Production?' }).count(),
    ).toBe(1);
    await page.keyboard.press('Enter');
    await page.getByText('Waiting for a deploy...', { exact: false }).waitFor();
    expect(await deployCommands(native)).toEqual(['take_pending_deploy']);

    await native.emit('deploy-request', shop);
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    expect(await focused()).toBe('BUTTON::Cancel');
    await page.keyboard.press('Escape');
    await page.getByText('Waiting for a deploy...', { exact: false }).waitFor();
    expect(await page.locator('[data-testid="badge"]').textContent()).toBe('Idle');
    expect(await deployCommands(native)).toEqual(['take_pending_deploy']);
    // Escape with nothing to confirm does nothing.
    await page.keyboard.press('Escape');
    expect(await deployCommands(native)).toEqual(['take_pending_deploy']);

    await native.emit('deploy-request', shop);
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('BUTTON::Deploy');
    await page.keyboard.press('Enter');
    expect(await native.invoked('deploy_start')).toEqual([{ serverId: 2, siteId: 20 }]);
  });

  it('takes the focus in the log pane and scrolls it with the keys, with a visible ring', async () => {
    const log = Array.from({ length: 200 }, (_, i) => `line ${i + 1}`).join('\n');
    await deployAndPoll({ log, status: 'deploying', deployment: null });
    await page.getByText('line 200').waitFor();
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Tab');
    expect(await focused()).toMatch(/^DIV:log:/);
    const ring = await logPane().evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor];
    });
    expect(ring).toEqual(['solid', '2px', 'rgb(0, 229, 255)']);
    const top = () => logPane().evaluate((el) => el.scrollTop);
    const bottom = await logPane().evaluate((el) => el.scrollHeight - el.clientHeight);
    expect(await top()).toBeGreaterThanOrEqual(bottom - 1);
    await page.keyboard.press('Home');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="log"]')?.scrollTop === 0,
    );
    // Key scrolling is animated; a key pressed while the previous scroll still runs may be
    // taken into it, so the page is pressed until the view has moved.
    await expect
      .poll(async () => {
        await page.keyboard.press('PageDown');
        return top();
      })
      .toBeGreaterThan(100);
    await page.getByRole('button', { name: 'Jump to end' }).waitFor();
    // End too may be taken into the last PageDown's scroll on a loaded machine.
    await expect
      .poll(async () => {
        await page.keyboard.press('End');
        return logPane().evaluate((el) => el.scrollTop >= el.scrollHeight - el.clientHeight - 1);
      })
      .toBe(true);
    await page.getByRole('button', { name: 'Jump to end' }).waitFor({ state: 'detached' });
  });

  it('follows new output while at the end and stays put while the reader is higher up', async () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n');
    await deployAndPoll({ log: lines(100), status: 'deploying', deployment: null });
    await page.getByText('line 100').waitFor();
    const atEnd = () =>
      logPane().evaluate((el) => el.scrollTop >= el.scrollHeight - el.clientHeight - 1);
    expect(await atEnd()).toBe(true);
    await page.clock.runFor(2000);
    await native.resolve('deploy_poll', { log: lines(150), status: 'deploying', deployment: null });
    await page.getByText('line 150').waitFor();
    expect(await atEnd()).toBe(true);
    expect(await page.getByRole('button', { name: 'Jump to end' }).count()).toBe(0);

    await logPane().evaluate((el) => el.scrollTo({ top: 200 }));
    await page.getByRole('button', { name: 'Jump to end' }).waitFor();
    await page.clock.runFor(2000);
    await native.resolve('deploy_poll', { log: lines(180), status: 'deploying', deployment: null });
    await page.getByText('line 180').waitFor();
    expect(await logPane().evaluate((el) => el.scrollTop)).toBe(200);
    await screenshot(page, 'deploy-reading-above');
    await page.getByRole('button', { name: 'Jump to end' }).click();
    expect(await atEnd()).toBe(true);
    expect(await focused()).toMatch(/^DIV:log:/);
  });

  it('announces the badge and the error through live regions', async () => {
    expect(await page.locator('[role="status"] >> text=Idle').count()).toBe(1);
    await native.resolve('take_pending_deploy', blog);
    await page.getByRole('button', { name: 'Deploy' }).click();
    await native.reject('deploy_start', 'Invalid or expired API token');
    const alert = page.getByRole('alert');
    await alert.getByText('Invalid or expired API token').waitFor();
    expect(await page.locator('[role="status"][data-testid="badge"]').textContent()).toBe('Failed');
  });

  it('ends in Cancelled, showing the badge and polling no more', async () => {
    await deployAndPoll({
      log: 'Cloning...\n',
      status: 'cancelled',
      deployment: { ...deployment, status: 'cancelled' },
    });
    await page.locator('[data-testid="badge"]', { hasText: 'Cancelled' }).waitFor();
    expect(
      await page.locator('[data-testid="badge"]').evaluate((el) => {
        const style = getComputedStyle(el);
        return [style.backgroundColor, style.color];
      }),
    ).toEqual(['rgb(78, 52, 46)', 'rgb(255, 204, 128)']);
    expect(await page.getByTestId('info').textContent()).toBe(
      'blog.example.com on Production9f8e7d6 - Ada Lovelace - Ship the new checkout',
    );
    await screenshot(page, 'deploy-cancelled');
    await page.clock.runFor(10000);
    expect(await polls()).toBe(1);
  });

  it("shows Forge's own word while the status is unknown, and keeps polling", async () => {
    await deployAndPoll({
      log: '',
      status: 'unknown',
      deployment: { ...deployment, status: 'paused-by-forge' },
    });
    await page.getByTestId('forge-word').waitFor();
    expect(await page.getByTestId('forge-word').textContent()).toBe(
      'Forge status: paused-by-forge',
    );
    expect(await page.locator('[data-testid="badge"]').textContent()).toBe('Deploying...');
    await page.clock.runFor(2000);
    expect(await polls()).toBe(2);
    await native.resolve('deploy_poll', { log: '', status: 'deploying', deployment });
    await page.getByTestId('forge-word').waitFor({ state: 'detached' });
  });

  it('keeps the log while Forge asks to wait, says for how long, and clears the notice after', async () => {
    await deployAndPoll({ log: 'step 1\n', status: 'deploying', deployment: null });
    await page.getByText('step 1').waitFor();
    await page.clock.runFor(2000);
    await native.resolve('deploy_poll', {
      log: 'step 1\n',
      status: 'deploying',
      deployment: null,
      retry_after: 25,
    });
    const notice = page.getByTestId('wait-notice');
    await notice.getByText('Forge asked to wait 25 s before the next check.').waitFor();
    expect(await notice.getAttribute('role')).toBe('status');
    expect(await logPane().textContent()).toBe('step 1\n');
    expect(await page.getByRole('alert').textContent()).toBe('');
    await screenshot(page, 'deploy-rate-limited');
    await page.clock.runFor(2000);
    await native.resolve('deploy_poll', {
      log: 'step 1\nstep 2\n',
      status: 'deploying',
      deployment: null,
      retry_after: null,
    });
    await page.getByText('step 2').waitFor();
    expect(await notice.textContent()).toBe('');
  });

  it('renders carriage returns as a terminal does', async () => {
    await deployAndPoll({
      log: 'Building assets 0%\rBuilding assets 18%\rBuilding assets 100%\nWindows line\r\nDone 1/3\rDone 3/3\r',
      status: 'deploying',
      deployment: null,
    });
    await page.getByText('Windows line').waitFor();
    expect(await logPane().innerText()).toBe('Building assets 100%\nWindows line\nDone 3/3');
  });

  it('shows the waiting placeholder while a queued deployment has no output yet', async () => {
    await deployAndPoll({
      log: '',
      status: 'deploying',
      deployment: { ...deployment, status: 'queued' },
    });
    await page.getByTestId('info').getByText('9f8e7d6', { exact: false }).waitFor();
    expect(await logPane().textContent()).toBe('Deployment started, waiting for output...');
    expect(await page.getByRole('alert').textContent()).toBe('');
  });
});
