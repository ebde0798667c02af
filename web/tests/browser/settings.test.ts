import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { FakeNative, pagesInChromium, screenshot, twoAccounts, type Answer } from './harness';

const servers = [
  { id: 1, name: 'Production', ip_address: '203.0.113.10', account: 'a1' },
  { id: 2, name: 'Staging', ip_address: null, account: 'a1' },
];
const sites = [
  {
    id: 11,
    server_id: 1,
    name: 'shop.example.com',
    repository: 'acme/shop',
    repository_branch: 'main',
    account: 'a1',
  },
  {
    id: 12,
    server_id: 1,
    name: 'api.example.com',
    repository: 'acme/api',
    repository_branch: null,
    account: 'a1',
  },
  {
    id: 21,
    server_id: 2,
    name: 'blog.example.com',
    repository: 'acme/blog',
    repository_branch: 'develop',
    account: 'a1',
  },
  {
    id: 99,
    server_id: 7,
    name: 'orphan.example.com',
    repository: null,
    repository_branch: null,
    account: 'a1',
  },
];
const prefs = {
  selectAll: false,
  selectedSiteIds: [21],
  accounts: [{ key: 'a1', name: 'Ada Lovelace', ownTokenItem: false, selectedSiteIds: [21] }],
  cachedServers: servers,
  cachedSites: sites,
};
const ada = {
  key: 'a1',
  name: 'Ada Lovelace',
  organizations: ['Acme', 'Zeta'],
  hasToken: true,
  problem: null,
  deploying: [],
};
const oneAccount = { store: 'keyring', accounts: [ada] };
const noAccount = { store: 'keyring', accounts: [] };
const empty = { ...prefs, accounts: [], cachedServers: [], cachedSites: [] };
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
  const loadWith = async (accounts: unknown, preferences: unknown = prefs) => {
    const native = await open();
    await native.resolve('get_accounts', accounts);
    await native.resolve('get_preferences', preferences);
    await page.getByText(/cached\.$/).waitFor();
    return native;
  };
  const siteBox = (name: string) => page.getByRole('checkbox', { name });
  const lastSelection = async (native: FakeNative) =>
    (await native.invoked('set_selected_sites')).at(-1);

  it('serves the document with its icon and stylesheet, and shows settings without a view', async () => {
    const native = await open(quiet, '');
    await native.resolve('get_accounts', noAccount);
    await native.resolve('get_preferences', empty);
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
    // With no account the section holds only the token field of a first one.
    expect(await page.getByRole('heading', { level: 2 }).first().textContent()).toBe(
      'Forge Accounts',
    );
    expect(await page.getByRole('heading', { name: 'FORGE ACCOUNTS' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Add Account' }).count()).toBe(0);
    await screenshot(page, 'settings-empty');
  });

  it('shows each account with its organizations and status, and the cached lists', async () => {
    const refused = { ...ada, key: 'a2', name: 'Client Co', organizations: ['Client Co'] };
    const accounts = [
      ada,
      { ...refused, problem: 'Permission denied: the API token needs the scope server:view' },
      { ...refused, key: 'a3', name: 'Old Login', organizations: [], hasToken: false },
    ];
    await loadWith({ store: 'keyring', accounts });
    const row = (name: string) => page.getByRole('listitem', { name });
    expect(await page.getByRole('list', { name: 'Forge Accounts' }).count()).toBe(1);
    expect(await row('Ada Lovelace').locator('p').allTextContents()).toEqual([
      'Acme, Zeta',
      'Token saved to keyring.',
    ]);
    const denied = row('Client Co').getByRole('status');
    expect(await denied.textContent()).toBe(
      'Permission denied: the API token needs the scope server:view',
    );
    expect(await denied.evaluate((el) => getComputedStyle(el).color)).toBe('rgb(255, 23, 68)');
    expect(await row('Old Login').getByRole('status').textContent()).toBe(
      'No token in the keyring.',
    );
    for (const name of ['Rename', 'Replace Token', 'Remove'])
      expect(await page.getByRole('button', { name: `${name}: Old Login` }).count()).toBe(1);
    expect(await page.getByPlaceholder('Paste your Forge API token').count()).toBe(0);
    await page.getByText('2 servers, 4 sites cached.').waitFor();
    expect(await siteBox('blog.example.com').isChecked()).toBe(true);
    expect(await siteBox('shop.example.com').isChecked()).toBe(false);
    expect(await page.getByText('orphan.example.com').count()).toBe(0);
    expect(await page.getByText('(main)').count()).toBe(1);
    await screenshot(page, 'settings-loaded');
  });

  it('keeps Refresh from Forge in place when the saved notice shows', async () => {
    const native = await loadWith(noAccount, empty);
    const refresh = page.getByRole('button', { name: 'Refresh from Forge' });
    const before = await refresh.boundingBox();
    await page.getByPlaceholder('Paste your Forge API token').fill('new-token');
    await page.getByRole('button', { name: 'Save' }).click();
    await native.resolve('add_account', { key: 'a1' });
    await page.getByText('Token saved to keyring.').waitFor();
    const after = await page.getByRole('button', { name: 'Fetching from Forge...' }).boundingBox();
    expect(after?.y).toBe(before?.y);
  });

  it('adds the first account, then refreshes it and lists it', async () => {
    const native = await loadWith(noAccount, empty);
    const field = page.getByPlaceholder('Paste your Forge API token');
    await field.fill('new-token');
    await page.getByRole('button', { name: 'Save' }).click();
    expect(await native.invoked('add_account')).toEqual([{ token: 'new-token' }]);
    await native.resolve('add_account', { key: 'a1' });
    await page.getByRole('button', { name: 'Fetching from Forge...' }).waitFor();
    expect(await page.getByRole('button', { name: 'Fetching from Forge...' }).isDisabled()).toBe(
      true,
    );
    await page.getByRole('status').getByText('Token saved to keyring.').waitFor();
    await screenshot(page, 'settings-fetching');
    await native.resolve('fetch_servers', servers);
    await native.resolve('fetch_sites', sites);
    await native.resolve('refresh_problems', []);
    await page.getByText('2 servers, 4 sites cached.').waitFor();
    await native.resolve('get_accounts', oneAccount);
    await native.resolve('get_preferences', prefs);
    await page.getByRole('button', { name: 'Refresh from Forge' }).waitFor();
    expect(await native.commands()).toEqual([
      'watch_problems',
      'get_accounts',
      'get_preferences',
      'add_account',
      'fetch_servers',
      'fetch_sites',
      'refresh_problems',
      'get_accounts',
      'get_preferences',
    ]);
    expect(await native.invoked('fetch_sites')).toEqual([{ account: 'a1' }]);
    await page.getByRole('listitem', { name: 'Ada Lovelace' }).waitFor();
    expect(await page.getByPlaceholder('Paste your Forge API token').count()).toBe(0);
  });

  it('shows refusals exactly as received', async () => {
    const native = await loadWith(noAccount, { ...prefs, accounts: [] });
    await page.getByRole('button', { name: 'Save' }).click();
    await native.reject('add_account', 'Keyring error: access denied');
    await page
      .getByRole('alert')
      .getByText('Keyring error: access denied', { exact: true })
      .waitFor();
    expect(await page.getByText(/^Error: /).count()).toBe(0);
    expect(await native.invoked('add_account')).toEqual([{ token: '' }]);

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
    const native = await loadWith(oneAccount);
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
    const native = await loadWith(oneAccount, { ...prefs, watch_deployments: true });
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
    const native = await loadWith(oneAccount, { ...prefs, watch_deployments: true });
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
    const native = await loadWith(oneAccount, {
      ...prefs,
      accounts: [{ ...prefs.accounts[0], selectedSiteIds: [] }],
    });
    await page.getByText('blog.example.com').click();
    await siteBox('shop.example.com').click();
    await siteBox('api.example.com').click();
    expect(await lastSelection(native)).toEqual({ siteIds: [21, 11, 12], account: 'a1' });
    await siteBox('shop.example.com').click();
    expect(await lastSelection(native)).toEqual({ siteIds: [21, 12], account: 'a1' });
    expect(await siteBox('shop.example.com').isChecked()).toBe(false);
  });

  it('searches by site, repository and server name, and Select All takes every cached site', async () => {
    const native = await loadWith(oneAccount);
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
    expect(await lastSelection(native)).toEqual({ siteIds: [11, 12, 21, 99], account: 'a1' });
    await search.fill('nothing at all');
    await page.getByText('No sites match your search.').waitFor();
    await page.getByRole('button', { name: 'Clear All' }).click();
    expect(await lastSelection(native)).toEqual({ siteIds: [], account: 'a1' });
    await search.fill('');
    expect(await shownSites()).toEqual(['shop.example.com', 'api.example.com', 'blog.example.com']);
    expect(await siteBox('blog.example.com').isChecked()).toBe(false);
  });
  it('saves with Enter in the token field and names every field', async () => {
    const native = await loadWith(noAccount, empty);
    const field = page.getByLabel('Forge API token', { exact: true });
    expect(await field.getAttribute('type')).toBe('password');
    expect(await field.evaluate((el) => el.getAttribute('aria-describedby'))).toBe('token-hint');
    await field.fill('typed-token');
    await field.press('Enter');
    expect(await native.invoked('add_account')).toEqual([{ token: 'typed-token' }]);
    await native.resolve('add_account', { key: 'a1' });
    // The notice lives in a status region, the refusal of a refresh in an alert.
    await page.getByRole('status').getByText('Token saved to keyring.').waitFor();
    await native.reject('fetch_servers', 'Invalid or expired API token');
    await native.resolve('get_accounts', oneAccount);
    await native.resolve('get_preferences', prefs);
    // The refusal is the new account's, shown on its row.
    await page
      .getByRole('listitem', { name: 'Ada Lovelace' })
      .getByRole('alert')
      .getByText('Invalid or expired API token')
      .waitFor();
    expect(await page.getByRole('textbox', { name: 'Search sites' }).count()).toBe(1);
  });

  it('reaches Refresh from Forge before the site list, with a visible focus ring', async () => {
    await loadWith(noAccount);
    await page.getByLabel('Forge API token', { exact: true }).focus();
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
    await page.getByLabel('Forge API token', { exact: true }).focus();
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
    await loadWith(oneAccount);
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
        account: 'a1',
      },
    ];
    const withSites = [
      ...sites,
      {
        id: 31,
        server_id: 3,
        name: 'cdn.example.com',
        repository: null,
        repository_branch: null,
        account: 'a1',
      },
    ];
    await loadWith(oneAccount, { ...prefs, cachedServers: withOrgs, cachedSites: withSites });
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

describe('settings page with two accounts', () => {
  const chromium = pagesInChromium();
  const { accounts, preferences } = twoAccounts;

  const open = async (colorScheme: 'dark' | 'light') => {
    const context = await chromium
      .browser()
      .newContext({ viewport: { width: 520, height: 1150 }, colorScheme });
    const page = await context.newPage();
    const native = await FakeNative.install(page, quiet);
    await page.goto(`${chromium.origin()}/index.html?view=settings`);
    await native.resolve('get_accounts', accounts);
    await native.resolve('get_preferences', preferences);
    await page.getByText('3 servers, 3 sites cached.').waitFor();
    return { context, page, native };
  };

  it.each([
    ['dark', 'settings-accounts'],
    ['light', 'settings-accounts-light'],
  ] as const)(
    'lists both accounts and their sites by account, a shared organization once (%s)',
    async (scheme, shot) => {
      const { context, page, native } = await open(scheme);
      const rows = page.getByRole('listitem');
      expect(await rows.locator('strong').allTextContents()).toEqual(['Ada Lovelace', 'Client Co']);
      expect(
        await page.getByRole('listitem', { name: 'Client Co' }).getByRole('status').textContent(),
      ).toBe('Invalid or expired API token');
      // Organizations in the accounts' order; "Shared" only under the first account.
      expect(await page.locator('h3').allTextContents()).toEqual(['Acme', 'Shared', 'Client Co']);
      const group = (name: RegExp) => page.getByRole('group', { name });
      expect(await group(/^Production.*Ada Lovelace$/).count()).toBe(1);
      expect(await group(/^Shared box.*Ada Lovelace$/).count()).toBe(1);
      expect(await group(/^client_web.*Client Co$/).count()).toBe(1);
      expect(await group(/Shared box.*Client Co/).count()).toBe(0);
      // The first account's site 31 is selected, the second account's equal id is not shown.
      expect(await page.getByRole('checkbox', { name: 'shared.example.com' }).isChecked()).toBe(
        true,
      );
      // Site 11 of each account: ticking the second account's leaves the first's alone.
      await page.getByRole('checkbox', { name: 'client.example.com' }).click();
      expect(await page.getByRole('checkbox', { name: 'shop.example.com' }).isChecked()).toBe(
        false,
      );
      expect(await native.invoked('set_selected_sites')).toEqual([
        { siteIds: [11], account: 'a2' },
      ]);
      await page.getByRole('button', { name: 'Remove: Client Co' }).click();
      await page
        .getByText('Deployments still running will no longer be followed', { exact: false })
        .waitFor();
      await page.mouse.move(0, 0);
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, shot);
      await context.close();
    },
  );

  it('adds, renames and removes accounts with the keyboard alone', async () => {
    const { context, page, native } = await open('dark');
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return el.getAttribute('aria-label') ?? el.textContent;
      });
    const tabTo = async (name: string) => {
      for (let i = 0; i < 20 && (await focused()) !== name; i += 1)
        await page.keyboard.press('Tab');
      expect(await focused()).toBe(name);
    };
    const reload = async (list = accounts.accounts) => {
      await native.answer('get_accounts', { value: { ...accounts, accounts: list } });
      await native.answer('get_preferences', { value: preferences });
    };

    // Add: the field takes focus; Enter saves, and the new account is refreshed and listed.
    await page.locator('body').focus();
    await tabTo('Add Account');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('Forge API token');
    await page.keyboard.type('third-token');
    await page.keyboard.press('Enter');
    expect(await native.invoked('add_account')).toEqual([{ token: 'third-token' }]);
    await native.resolve('add_account', { key: 'a3' });
    for (const command of ['fetch_servers', 'fetch_sites', 'refresh_problems'])
      await native.resolve(command, []);
    const third = { ...accounts.accounts[0], key: 'a3', name: 'Third', organizations: [] };
    await reload([...accounts.accounts, third]);
    await page.getByRole('listitem', { name: 'Third' }).waitFor();
    expect(await native.invoked('fetch_servers')).toEqual([{ account: 'a3' }]);
    // The field closed and gave focus back to its button.
    expect(await page.getByLabel('Forge API token', { exact: true }).count()).toBe(0);
    expect(await focused()).toBe('Add Account');

    // Rename: the field opens with the name; Escape gives focus back, Enter saves.
    await tabTo('Rename: Client Co');
    await page.keyboard.press('Enter');
    const name = page.getByLabel('New name for Client Co');
    expect(await focused()).toBe('New name for Client Co');
    expect(await name.inputValue()).toBe('Client Co');
    await page.keyboard.press('Escape');
    expect(await name.count()).toBe(0);
    expect(await focused()).toBe('Rename: Client Co');
    await page.keyboard.press('Enter');
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type('Client');
    await page.keyboard.press('Enter');
    expect(await native.invoked('rename_account')).toEqual([{ account: 'a2', name: 'Client' }]);
    await native.resolve('rename_account');
    const renamed = { ...accounts.accounts[1], name: 'Client' };
    await reload([accounts.accounts[0], renamed, third]);
    await page.getByRole('listitem', { name: 'Client' }).waitFor();

    // Remove: the question is read first and names what is still deploying; then the
    // confirming button removes.
    await tabTo('Remove: Client');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe(
      'Remove Client? Its token is deleted from the keyring. Deployments still running will no longer be followed: client.example.com, shared.example.com.',
    );
    expect(await native.invoked('remove_account')).toEqual([]);
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Remove');
    await page.keyboard.press('Enter');
    expect(await native.invoked('remove_account')).toEqual([{ account: 'a2' }]);
    await native.resolve('remove_account');
    await reload([accounts.accounts[0], third]);
    await page.getByRole('listitem', { name: 'Client' }).waitFor({ state: 'detached' });
    expect(await page.getByRole('listitem').count()).toBe(2);
    await context.close();
  });
});
