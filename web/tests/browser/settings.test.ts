import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { FakeNative, pagesInChromium, screenshot, type Answer } from './harness';

const servers = [
  { id: 1, name: 'Production', ip_address: '203.0.113.10' },
  { id: 2, name: 'Staging', ip_address: null },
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
  { id: 99, server_id: 7, name: 'orphan.example.com', repository: null, repository_branch: null },
];
const prefs = {
  selectAll: false,
  selectedSiteIds: [21],
  cachedServers: servers,
  cachedSites: sites,
};
const quiet: Record<string, Answer> = {
  set_select_all: { value: null },
  set_selected_sites: { value: null },
  set_watch_deployments: { value: null },
};

describe('settings page', () => {
  const chromium = pagesInChromium();
  let context: BrowserContext;
  let page: Page;

  beforeEach(async () => {
    // The dark theme is the pages' own look; the light one has its own checks.
    context = await chromium.browser().newContext({
      viewport: { width: 520, height: 600 },
      colorScheme: 'dark',
    });
    page = await context.newPage();
  });
  afterEach(async () => {
    await context.close();
  });

  const open = async (auto: Record<string, Answer> = quiet, view = 'settings') => {
    const native = await FakeNative.install(page, auto);
    await page.goto(`${chromium.origin()}/index.html?view=${view}`);
    return native;
  };
  const loadWith = async (token: unknown, preferences: unknown = prefs) => {
    const native = await open();
    await native.resolve('get_token', token);
    await native.resolve('get_preferences', preferences);
    await page.getByText(/cached\.$/).waitFor();
    return native;
  };
  const siteBox = (name: string) => page.getByRole('checkbox', { name });
  const lastSelection = async (native: FakeNative) =>
    (await native.invoked('set_selected_sites')).at(-1);

  it('serves the document with its icon and stylesheet, and shows settings without a view', async () => {
    const native = await open(quiet, '');
    await native.resolve('get_token', null);
    await native.resolve('get_preferences', { ...prefs, cachedServers: [], cachedSites: [] });
    await expect(page.title()).resolves.toBe('Quaylight');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    const icon = page.locator('link[rel="icon"]');
    expect(await icon.getAttribute('type')).toBe('image/svg+xml');
    const iconResponse = await page.request.get(
      chromium.origin() + (await icon.getAttribute('href')),
    );
    expect(iconResponse.headers()['content-type']).toBe('image/svg+xml');
    expect(await iconResponse.text()).toContain('<svg');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(
      'rgb(13, 13, 26)',
    );
    expect(await page.evaluate(() => document.body.children.length)).toBe(1);
    await page.getByText('0 servers, 0 sites cached.').waitFor();
    await page.getByText('No sites match your search.').waitFor();
    await page
      .getByText(
        'Generate a token at forge.laravel.com/profile/api with the scopes organization:view, server:view and site:manage-deploys.',
      )
      .waitFor();
    await page.getByText('Connected to Laravel Forge API').waitFor();
    await screenshot(page, 'settings-empty');
  });

  it('loads the stored token and preferences, and hides the notice on typing', async () => {
    await loadWith('stored-token');
    const field = page.getByPlaceholder('Paste your Forge API token');
    expect(await field.getAttribute('type')).toBe('password');
    expect(await field.inputValue()).toBe('stored-token');
    await page.getByText('Token saved to Keychain.').waitFor();
    await page.getByText('2 servers, 4 sites cached.').waitFor();
    expect(await siteBox('blog.example.com').isChecked()).toBe(true);
    expect(await siteBox('shop.example.com').isChecked()).toBe(false);
    expect(await page.getByText('orphan.example.com').count()).toBe(0);
    expect(await page.getByText('(main)').count()).toBe(1);
    await screenshot(page, 'settings-loaded');

    await field.focus();
    expect(await field.evaluate((el) => getComputedStyle(el).borderColor)).toBe('rgb(0, 229, 255)');
    await field.press('x');
    await page.getByText('Token saved to Keychain.').waitFor({ state: 'detached' });
    expect(await field.inputValue()).toBe('stored-tokenx');
  });

  it('keeps Refresh from Forge in place while the stored token arrives', async () => {
    const native = await open();
    const refresh = page.getByRole('button', { name: 'Refresh from Forge' });
    const before = await refresh.boundingBox();
    await native.resolve('get_token', 'stored-token');
    await native.resolve('get_preferences', prefs);
    await page.getByText('Token saved to Keychain.').waitFor();
    expect(await refresh.boundingBox()).toEqual(before);
  });

  it('saves, then refreshes servers and sites, showing the new counts', async () => {
    const native = await loadWith(null, { ...prefs, cachedServers: [], cachedSites: [] });
    await page.getByPlaceholder('Paste your Forge API token').fill('new-token');
    await page.getByRole('button', { name: 'Save' }).click();
    await native.resolve('set_token');
    await page.getByRole('button', { name: 'Fetching from Forge...' }).waitFor();
    expect(await page.getByRole('button', { name: 'Fetching from Forge...' }).isDisabled()).toBe(
      true,
    );
    await screenshot(page, 'settings-fetching');
    await native.resolve('fetch_servers', servers);
    await native.resolve('fetch_sites', sites);
    await native.resolve('refresh_problems', []);
    await page.getByRole('button', { name: 'Refresh from Forge' }).waitFor();
    expect(await native.commands()).toEqual([
      'watch_problems',
      'get_token',
      'get_preferences',
      'set_token',
      'fetch_servers',
      'fetch_sites',
      'refresh_problems',
    ]);
    expect(await native.invoked('set_token')).toEqual([{ token: 'new-token' }]);
    await page.getByText('Token saved to Keychain.').waitFor();
    await page.getByText('2 servers, 4 sites cached.').waitFor();
  });

  it('shows refusals exactly as received', async () => {
    const native = await loadWith(null);
    await page.getByRole('button', { name: 'Save' }).click();
    await native.reject('set_token', 'Keychain error: access denied');
    await page.getByText('Keychain error: access denied', { exact: true }).waitFor();
    expect(await page.getByText(/^Error: /).count()).toBe(0);
    expect(await native.invoked('set_token')).toEqual([{ token: '' }]);

    await page.getByRole('button', { name: 'Refresh from Forge' }).click();
    await native.resolve('fetch_servers', [servers[0]]);
    await native.reject('fetch_sites', 'No API token configured');
    const error = page.getByText('No API token configured', { exact: true });
    await error.waitFor();
    expect(await error.evaluate((el) => getComputedStyle(el).color)).toBe('rgb(255, 23, 68)');
    await page.getByText('1 server, 4 sites cached.').waitFor();
    await screenshot(page, 'settings-errors');
  });

  it('keeps the selection while show all is toggled', async () => {
    const native = await loadWith(null);
    const showAll = page.getByRole('checkbox', { name: 'Show all sites in tray menu' });
    await showAll.click();
    await page.getByPlaceholder('Search sites...').waitFor({ state: 'detached' });
    expect(await page.getByRole('button', { name: 'Select All' }).count()).toBe(0);
    await screenshot(page, 'settings-show-all');
    await showAll.click();
    expect(await siteBox('blog.example.com').isChecked()).toBe(true);
    expect(await native.invoked('set_select_all')).toEqual([
      { selectAll: true },
      { selectAll: false },
    ]);
    expect(await native.invoked('set_selected_sites')).toEqual([]);
  });

  it('watches deployments started elsewhere once the box is ticked, clicking its label', async () => {
    const native = await loadWith(null, { ...prefs, watch_deployments: true });
    const watch = page.getByRole('checkbox', { name: 'Watch deployments started elsewhere' });
    expect(await watch.isChecked()).toBe(true);
    expect(await watch.getAttribute('aria-describedby')).toBe('watch-hint watch-problems');
    await page.getByText('Watch deployments started elsewhere').click();
    expect(await watch.isChecked()).toBe(false);
    await watch.click();
    expect(await watch.isChecked()).toBe(true);
    expect(await native.invoked('set_watch_deployments')).toEqual([
      { watchDeployments: false },
      { watchDeployments: true },
    ]);
    // It is no part of the selection: the picker and show-all stay as they were.
    expect(await native.invoked('set_select_all')).toEqual([]);
    expect(await siteBox('blog.example.com').isChecked()).toBe(true);
    await screenshot(page, 'settings-watch');
  });

  it("lists the watch's problems under its hint, announced and read with the check box", async () => {
    const unauthorized =
      'The watch cannot read deployments of the organization Acme: This action is unauthorized.';
    const waiting = 'The watch is waiting: Forge asked to wait 40 s.';
    const hint =
      'Deployments of the sites in the menu started by a push, the Forge dashboard or a teammate show in the tray and are told when they end.';
    const native = await loadWith(null, { ...prefs, watch_deployments: true });
    const watch = page.getByRole('checkbox', { name: 'Watch deployments started elsewhere' });
    const region = page.locator('#watch-problems');
    const lines = region.locator('p');
    // Subscribed before asking, so that no change falls between the answer and the event.
    const order = (await native.calls())
      .filter((c) => c.event === 'watch-problems' || c.command === 'watch_problems')
      .map((c) => c.kind);
    expect(order).toEqual(['listen', 'invoke']);
    expect(await native.invoked('watch_problems')).toEqual([{}]);

    // The live region is on the page before anything is in it, so that what arrives is read.
    expect(await region.getAttribute('role')).toBe('status');
    expect(await lines.count()).toBe(0);
    await region.evaluate((el) => el.setAttribute('data-present-before', ''));
    await native.resolve('watch_problems', [unauthorized]);
    await lines.first().waitFor();
    await native.emit('watch-problems', [unauthorized, waiting]);
    await lines.nth(1).waitFor();
    expect(await page.locator('[data-present-before] p').allTextContents()).toEqual([
      unauthorized,
      waiting,
    ]);

    // One per line, below the hint, in the error colour, inside the page's width.
    const boxes = await Promise.all(
      [page.locator('#watch-hint'), lines.nth(0), lines.nth(1)].map((l) => l.boundingBox()),
    );
    for (let i = 1; i < boxes.length; i += 1)
      expect(boxes[i]!.y).toBeGreaterThanOrEqual(boxes[i - 1]!.y + boxes[i - 1]!.height);
    expect(await lines.first().evaluate((el) => getComputedStyle(el).color)).toBe(
      'rgb(255, 23, 68)',
    );
    expect(
      await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    ).toBe(true);
    await screenshot(page, 'settings-watch-problems');

    // What the browser gives assistive technology: the region is a polite status, and the
    // check box is described by its hint and its problems.
    const cdp = await context.newCDPSession(page);
    type AxNode = {
      role?: { value: string };
      description?: { value: string };
      properties?: { name: string; value: { value: unknown } }[];
    };
    const axNode = async (selector: string): Promise<AxNode> => {
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', {
        nodeId,
        fetchRelatives: false,
      });
      return nodes[0] as AxNode;
    };
    const regionNode = await axNode('#watch-problems');
    expect(regionNode.role?.value).toBe('status');
    expect(regionNode.properties?.find((p) => p.name === 'live')?.value.value).toBe('polite');
    const description = async () =>
      (await axNode('input[aria-describedby~="watch-problems"]')).description?.value;
    expect(await description()).toBe(`${hint} ${unauthorized} ${waiting}`);

    // Unticked, the watch has nothing to say; ticked again, the problems are back.
    await watch.click();
    await lines.first().waitFor({ state: 'detached' });
    expect(await description()).toBe(hint);
    await watch.click();
    await lines.nth(1).waitFor();
    await native.emit('watch-problems', []);
    await lines.first().waitFor({ state: 'detached' });
    expect(await region.count()).toBe(1);
  });

  it('sends the selection in the order it was made, clicking anywhere on a row', async () => {
    const native = await loadWith(null, { ...prefs, selectedSiteIds: [] });
    await page.getByText('blog.example.com').click();
    await siteBox('shop.example.com').click();
    await siteBox('api.example.com').click();
    expect(await lastSelection(native)).toEqual({ siteIds: [21, 11, 12] });
    await siteBox('shop.example.com').click();
    expect(await lastSelection(native)).toEqual({ siteIds: [21, 12] });
    expect(await siteBox('shop.example.com').isChecked()).toBe(false);
  });

  it('searches by site, repository and server name, and Select All takes every cached site', async () => {
    const native = await loadWith(null);
    const search = page.getByPlaceholder('Search sites...');
    const shownSites = () => page.locator('label:visible span:first-of-type').allTextContents();
    await search.fill('SHOP');
    expect(await shownSites()).toEqual(['shop.example.com']);
    await search.fill('acme/blog');
    expect(await shownSites()).toEqual(['blog.example.com']);
    await search.fill('production');
    expect(await shownSites()).toEqual(['shop.example.com', 'api.example.com']);
    await screenshot(page, 'settings-search');
    await page.getByRole('button', { name: 'Select All' }).click();
    expect(await lastSelection(native)).toEqual({ siteIds: [11, 12, 21, 99] });
    await search.fill('nothing at all');
    await page.getByText('No sites match your search.').waitFor();
    await page.getByRole('button', { name: 'Clear All' }).click();
    expect(await lastSelection(native)).toEqual({ siteIds: [] });
    await search.fill('');
    expect(await shownSites()).toEqual(['shop.example.com', 'api.example.com', 'blog.example.com']);
    expect(await siteBox('blog.example.com').isChecked()).toBe(false);
  });
  it('saves with Enter in the token field and names every field', async () => {
    const native = await loadWith(null, { ...prefs, cachedServers: [], cachedSites: [] });
    const field = page.getByLabel('Forge API Token');
    expect(await field.getAttribute('type')).toBe('password');
    expect(await field.evaluate((el) => el.getAttribute('aria-describedby'))).toBe('token-hint');
    await field.fill('typed-token');
    await field.press('Enter');
    expect(await native.invoked('set_token')).toEqual([{ token: 'typed-token' }]);
    await native.resolve('set_token');
    // The notice lives in a status region, the refusal of a refresh in an alert.
    await page.getByRole('status').getByText('Token saved to Keychain.').waitFor();
    await native.reject('fetch_servers', 'Invalid or expired API token');
    await page.getByRole('alert').getByText('Invalid or expired API token').waitFor();
    expect(await page.getByRole('textbox', { name: 'Search sites' }).count()).toBe(1);
  });

  it('reaches Refresh from Forge before the site list, with a visible focus ring', async () => {
    await loadWith(null);
    await page.getByLabel('Forge API Token').focus();
    const order: string[] = [];
    for (let i = 0; i < 7; i += 1) {
      await page.keyboard.press('Tab');
      order.push(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLInputElement;
          return el.getAttribute('aria-label') ?? (el.labels?.[0] ?? el).textContent?.trim();
        }),
      );
    }
    expect(order).toEqual([
      'Save',
      'Refresh from Forge',
      'Show all sites in tray menu',
      'Watch deployments started elsewhere',
      'Select All',
      'Clear All',
      'Search sites',
    ]);
    await page.getByLabel('Forge API Token').focus();
    await page.keyboard.press('Tab');
    const ring = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.activeElement as Element);
        return [style.outlineStyle, style.outlineWidth, style.outlineColor];
      });
    expect(await ring()).toEqual(['solid', '2px', 'rgb(0, 229, 255)']);
    await screenshot(page, 'settings-focus-ring');
  });

  it("groups each server's check boxes under the server's name", async () => {
    await loadWith(null);
    const production = page.getByRole('group', { name: /^Production\s*203\.0\.113\.10$/ });
    expect(await production.getByRole('checkbox').count()).toBe(2);
    expect(await production.getByRole('checkbox', { name: 'shop.example.com' }).count()).toBe(1);
    const staging = page.getByRole('group', { name: 'Staging' });
    expect(await staging.getByRole('checkbox', { name: 'blog.example.com' }).count()).toBe(1);
    // One organization: no organization headings, exactly as before.
    expect(await page.locator('h3').count()).toBe(0);
  });

  it('shows a heading per organization when the servers span several', async () => {
    const withOrgs = [
      { ...servers[0], organization_slug: 'acme', organization_name: 'Acme Corp' },
      { ...servers[1], organization_slug: 'side', organization_name: 'Side Project' },
      {
        id: 3,
        name: 'Edge',
        ip_address: null,
        organization_slug: 'acme',
        organization_name: 'Acme Corp',
      },
    ];
    const withSites = [
      ...sites,
      { id: 31, server_id: 3, name: 'cdn.example.com', repository: null, repository_branch: null },
    ];
    await loadWith(null, { ...prefs, cachedServers: withOrgs, cachedSites: withSites });
    expect(await page.locator('h3').allTextContents()).toEqual(['Acme Corp', 'Side Project']);
    const order = await page
      .locator('h3, [role="group"] > div[id^="server-"]')
      .evaluateAll((els) => els.map((el) => el.firstChild?.textContent));
    expect(order).toEqual(['Acme Corp', 'Production', 'Edge', 'Side Project', 'Staging']);
    await screenshot(page, 'settings-organizations');
    await page.getByRole('textbox', { name: 'Search sites' }).fill('blog');
    expect(await page.locator('h3:visible').allTextContents()).toEqual(['Side Project']);
    await page.getByRole('textbox', { name: 'Search sites' }).fill('nothing');
    expect(await page.locator('h3:visible').count()).toBe(0);
  });
});
