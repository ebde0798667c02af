import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { FakeNative, pagesInChromium, screenshot, twoAccounts, pageShown } from './harness';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const servers = [
  {
    id: 1,
    name: 'Production',
    ip_address: '203.0.113.10',
    organization_slug: 'acme',
    organization_name: 'Acme Corp',
  },
  {
    id: 2,
    name: 'Staging',
    ip_address: null,
    organization_slug: 'side',
    organization_name: 'Side Project',
  },
];
const sites = [
  {
    id: 11,
    server_id: 1,
    name: 'shop.example.com',
    repository: 'acme/shop',
    repository_branch: 'main',
  },
  {
    id: 12,
    server_id: 1,
    name: 'api.example.com',
    repository: 'acme/api',
    repository_branch: null,
  },
  {
    id: 21,
    server_id: 2,
    name: 'blog.example.com',
    repository: 'acme/blog',
    repository_branch: 'develop',
  },
];
const blog = { serverId: 1, serverName: 'Production', siteId: 11, siteName: 'shop.example.com' };
const deployment = {
  id: 7,
  status: 'deploying',
  commit_hash: '9f8e7d6c5b4a',
  commit_author: 'Ada Lovelace',
  commit_message: 'Ship the new checkout',
};

interface Finding {
  id: string;
  impact: string | null;
  nodes: string[];
}

// Every finding of axe that is serious or critical, with the elements it names.
async function seriousFindings(page: Page): Promise<Finding[]> {
  await page.addScriptTag({ path: axePath });
  const violations = await page.evaluate(async () => {
    const axe = (window as any).axe;
    const results = await axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n: any) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  });
  return (violations as Finding[]).filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

describe.each(['dark', 'light'] as const)('%s theme', (theme) => {
  const chromium = pagesInChromium();

  async function open(view: string, width: number, height: number) {
    const context = await chromium
      .browser()
      .newContext({ viewport: { width, height }, colorScheme: theme });
    const page = await context.newPage();
    const native = await FakeNative.install(page, {
      set_select_all: { value: null },
      set_selected_sites: { value: null },
    });
    await page.goto(`${chromium.origin()}/index.html?view=${view}`);
    await pageShown(page);
    return { context, page, native };
  }

  it('the Settings page has no serious finding, with notices and errors showing', async () => {
    const { context, page, native } = await open('settings', 520, 600);
    await native.resolve('get_accounts', { store: 'keyring', accounts: [] });
    await native.resolve('get_preferences', {
      selectAll: false,
      selectedSiteIds: [21],
      cachedServers: servers,
      cachedSites: sites,
      watch_deployments: true,
    });
    await native.resolve('watch_problems', [
      'The watch cannot read deployments of the organization Acme Corp: This action is unauthorized.',
    ]);
    await page.getByText('This action is unauthorized.', { exact: false }).waitFor();
    await page.getByText('2 servers, 3 sites cached.').waitFor();
    await page.getByRole('button', { name: 'Save' }).click();
    await native.reject('add_account', 'This token is already saved as Ada Lovelace.');
    await page.getByRole('button', { name: 'Refresh from Forge' }).click();
    await native.reject('fetch_servers', 'No API token configured');
    await page.getByText('No API token configured').waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-settings`);
    await context.close();
  });

  it('the accounts of the Settings page have no serious finding, with editors and errors open', async () => {
    const { context, page, native } = await open('settings', 520, 900);
    await native.resolve('get_accounts', twoAccounts.accounts);
    await native.resolve('get_preferences', twoAccounts.preferences);
    await page.getByText('3 servers, 3 sites cached.').waitFor();
    // The first account's Rename failed, the second asks before it is removed, and a third
    // account is being added.
    await page.getByRole('button', { name: 'Rename: Ada Lovelace' }).click();
    await page.getByLabel('New name for Ada Lovelace').fill('');
    await page.getByLabel('New name for Ada Lovelace').press('Enter');
    await native.reject('rename_account', 'Enter a name for the account.');
    await page.getByText('Enter a name for the account.').waitFor();
    // Away from the buttons: the pointer's hover look is no resting state.
    await page.mouse.move(0, 0);
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-settings-accounts`);
    for (const open of ['Remove: Client Co', 'Replace Token: Client Co', 'Add Account']) {
      await page.getByRole('button', { name: open }).click();
      await page.mouse.move(0, 0);
      expect(await seriousFindings(page), open).toEqual([]);
    }
    await context.close();
  });

  it('the Deploy Log page has no serious finding while confirming, following and failing', async () => {
    const { context, page, native } = await open('deploy-log', 600, 560);
    await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
    await native.resolve('take_pending_deploy', blog);
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-deploy-confirm`);

    await page.getByRole('button', { name: 'Deploy' }).click();
    await native.resolve('deploy_start', { ok: true });
    await page.clock.runFor(2000);
    const log = Array.from({ length: 60 }, (_, i) => `Step ${i + 1}: running`).join('\n');
    await native.resolve('deploy_poll', {
      log,
      status: 'deploying',
      deployment,
      retry_after: 12,
    });
    await page.getByText('Step 60: running').waitFor();
    await page.getByTestId('log').evaluate((el) => el.scrollTo({ top: 0 }));
    await page.getByRole('button', { name: 'Jump to end' }).waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-deploy-running`);

    await page.clock.runFor(2000);
    await native.reject('deploy_poll', 'Invalid or expired API token');
    await page.getByTestId('error').waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-deploy-failed`);
    await context.close();
  });

  it('the Deploy Log page has no serious finding with its history, a chosen log and a stuck state', async () => {
    const { context, page, native } = await open('deploy-log', 600, 560);
    await page.clock.install({ time: new Date('2026-12-15T12:00:00Z') });
    await native.resolve('take_pending_deploy', { ...blog, follow: true, deploymentId: 9 });
    await native.resolve('cached_deploy_history', null);
    const at = (minutes: number) => new Date(Date.UTC(2026, 11, 15, 12, -minutes)).toISOString();
    await native.resolve('deploy_history', {
      canReset: true,
      deployments: [
        { ...deployment, id: 9, status: 'deploying', started_at: at(42), ended_at: null },
        { ...deployment, id: 8, status: 'failed', started_at: at(180), ended_at: at(179) },
        { ...deployment, id: 6, status: 'queued', started_at: null, ended_at: null },
        { ...deployment, id: 5, status: 'cancelled', started_at: at(2000), ended_at: at(1999) },
        {
          ...deployment,
          id: 4,
          status: 'mystery',
          commit_hash: null,
          commit_message: null,
          commit_author: null,
          started_at: at(4000),
          ended_at: at(3990),
        },
        { ...deployment, id: 3, status: 'finished', started_at: at(9000), ended_at: at(8998) },
      ],
    });
    await native.resolve('deploy_poll', {
      log: 'Building\n',
      status: 'deploying',
      deployment: { ...deployment, id: 9 },
    });
    const list = page.getByRole('listbox', { name: 'History' });
    await list.waitFor();
    await page.getByRole('button', { name: 'Reset Deployment State' }).waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-deploy-history`);

    await list.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await native.resolve(
      'deployment_log',
      'Running composer install...\nERROR: composer install failed\n',
    );
    await page.getByText('ERROR: composer install failed').waitFor();
    await page.getByRole('button', { name: 'Back to Current' }).waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, `theme-${theme}-deploy-history-log`);

    await page.getByRole('button', { name: 'Reset Deployment State' }).click();
    await page.getByText(/running after \d+ minutes\. Reset its state at Forge\?/).waitFor();
    expect(await seriousFindings(page)).toEqual([]);
    await context.close();
  });

  it('draws check boxes clearly checked or not', async () => {
    const { context, page, native } = await open('settings', 520, 600);
    await native.resolve('get_accounts', { store: 'keyring', accounts: [] });
    await native.resolve('get_preferences', {
      selectAll: false,
      selectedSiteIds: [11],
      cachedServers: servers,
      cachedSites: sites,
    });
    await page.getByText('shop.example.com').waitFor();
    const look = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll<HTMLInputElement>('input[type=checkbox]')];
      const root = getComputedStyle(document.documentElement);
      const probe = (value: string) => {
        const el = document.createElement('div');
        el.style.background = value;
        document.body.append(el);
        const colour = getComputedStyle(el).backgroundColor;
        el.remove();
        return colour;
      };
      const surface = probe(root.getPropertyValue('--surface'));
      const accent = probe(root.getPropertyValue('--accent'));
      return boxes.map((box) => {
        const style = getComputedStyle(box);
        const tick = getComputedStyle(box, '::before').content;
        return [
          box.checked,
          style.backgroundColor === (box.checked ? accent : surface),
          tick !== 'none',
        ];
      });
    });
    expect(look.length).toBeGreaterThan(2);
    for (const [checked, drawn, ticked] of look) {
      expect(drawn).toBe(true);
      expect(ticked).toBe(checked);
    }
    expect(look.some(([checked]) => checked)).toBe(true);
    expect(look.some(([checked]) => !checked)).toBe(true);
    await context.close();
  });

  it('follows the theme with its palette, colour scheme and system font', async () => {
    const { context, page, native } = await open('settings', 520, 600);
    await native.resolve('get_accounts', { store: 'keyring', accounts: [] });
    const looks = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      return [root.colorScheme, body.backgroundColor, body.fontFamily.split(',')[0]];
    });
    expect(looks).toEqual([
      theme,
      theme === 'dark' ? 'rgb(13, 13, 26)' : 'rgb(244, 245, 250)',
      'system-ui',
    ]);
    // The check itself sees faint text: the old subtitle grey on the old page colour.
    await page.evaluate(() => {
      const faint = document.createElement('p');
      faint.textContent = 'Faint text';
      faint.style.cssText = 'color: #555; background: #0d0d1a';
      document.body.append(faint);
    });
    expect((await seriousFindings(page)).map((finding) => finding.id)).toContain('color-contrast');
    await context.close();
  });
});
