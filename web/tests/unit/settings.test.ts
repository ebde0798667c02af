import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ADD,
  createSettingsController,
  removalQuestion,
  shownWatchProblems,
  type SettingsController,
} from '../../src/settings/controller';
import type { Account, Accounts, Preferences, Server, Site } from '../../src/models';
import { FakeBridge } from './fake-bridge';

const account = (key: string, name: string, more: Partial<Account> = {}): Account => ({
  key,
  name,
  organizations: [],
  hasToken: true,
  problem: null,
  deploying: [],
  ...more,
});
const ada = account('a1', 'Ada Lovelace', { organizations: ['Acme', 'Zeta'] });
const client = account('a2', 'Client Co', { organizations: ['Client Co'] });
const one: Accounts = { store: 'keyring', accounts: [ada] };
const two: Accounts = { store: 'keyring', accounts: [ada, client] };
const none: Accounts = { store: 'keyring', accounts: [] };

const server = (id: number, key: string, name = `server ${id}`): Server => ({
  id,
  name,
  ip_address: null,
  account: key,
});
const site = (id: number, serverId: number, key: string): Site => ({
  id,
  server_id: serverId,
  name: `site ${id} of ${key}`,
  repository: null,
  repository_branch: null,
  account: key,
});
const servers = [server(1, 'a1', 'Production')];
const sites = [site(10, 1, 'a1'), site(11, 1, 'a1'), site(12, 7, 'a1')];
const prefs: Preferences = {
  selectAll: false,
  selectedSiteIds: [11],
  cachedServers: servers,
  cachedSites: sites,
  accounts: [{ key: 'a1', name: 'Ada Lovelace', selectedSiteIds: [11] }],
};

describe('settings page', () => {
  let bridge: FakeBridge;
  let page: SettingsController;
  const state = () => page.state();
  const lastCall = () => bridge.calls.at(-1);
  const loadWith = async (accounts: Accounts = one, preferences: Preferences = prefs) => {
    const loaded = page.load();
    await bridge.resolve('get_accounts', accounts);
    await bridge.resolve('get_preferences', preferences);
    await loaded;
  };
  // Answers one account's refresh; a text rejects the servers.
  const refreshOf = async (servers: Server[] | string, sites: Site[] = [], problems = []) => {
    if (typeof servers === 'string') return bridge.reject('fetch_servers', servers);
    await bridge.resolve('fetch_servers', servers);
    await bridge.resolve('fetch_sites', sites);
    await bridge.resolve('refresh_problems', problems);
  };

  beforeEach(() => {
    bridge = new FakeBridge();
    page = createSettingsController(bridge, () => {});
  });

  describe('loading', () => {
    it('takes the accounts, the store word and the preferences', async () => {
      await loadWith({ ...one, store: 'Keychain' });
      expect(bridge.commands()).toEqual(['get_accounts', 'get_preferences']);
      expect(state()).toMatchObject({
        store: 'Keychain',
        accounts: [ada],
        showAll: false,
        selected: { a1: [11] },
        servers,
        sites,
      });
    });

    // The stored state is read over the bridge, which can be slow (a keyring on a busy
    // machine): what the user or a refresh changed meanwhile is newer and stays.
    it.each([
      {
        what: 'a refresh',
        act: async () => {
          void page.refresh();
          await refreshOf([server(2, 'a1', 'Fresh')]);
        },
        kept: { servers: [server(2, 'a1', 'Fresh')], sites: [], selected: { a1: [11] } },
      },
      {
        what: 'a selection change',
        act: async () => page.toggleShowAll(),
        kept: { showAll: true, selected: {}, servers, sites },
      },
      {
        what: 'the watch switched on',
        act: async () => page.toggleWatch(),
        kept: { watchDeployments: true, showAll: false, selected: { a1: [11] } },
      },
    ])('keeps $what made before the stored state arrives', async ({ act, kept }) => {
      const loaded = page.load();
      await act();
      await bridge.resolve('get_accounts', one);
      await bridge.resolve('get_preferences', prefs);
      await loaded;
      expect(state()).toMatchObject(kept);
    });

    it('skips the preferences and only logs when the accounts cannot be read', async () => {
      const log = vi.spyOn(console, 'error').mockImplementation(() => {});
      const loaded = page.load();
      await bridge.reject('get_accounts', 'Keyring error: locked');
      await loaded;
      expect(bridge.commands()).toEqual(['get_accounts']);
      expect(log).toHaveBeenCalledWith('Failed to load state:', 'Keyring error: locked');
      expect(state()).toMatchObject({ accounts: [], servers: [], sites: [], errors: {} });
      log.mockRestore();
    });
  });

  describe('watching deployments started elsewhere', () => {
    it.each([
      { stored: undefined, shown: false },
      { stored: false, shown: false },
      { stored: true, shown: true },
    ])('shows the stored preference ($stored) as $shown', async ({ stored, shown }) => {
      await loadWith(one, stored === undefined ? prefs : { ...prefs, watch_deployments: stored });
      expect(state().watchDeployments).toBe(shown);
    });

    it('sends each change at once and keeps it when it is refused', async () => {
      page.toggleWatch();
      expect(state().watchDeployments).toBe(true);
      expect(lastCall()).toEqual({
        command: 'set_watch_deployments',
        args: { watchDeployments: true },
      });
      await bridge.reject('set_watch_deployments', 'Internal error');
      expect(state().watchDeployments).toBe(true);
      page.toggleWatch();
      expect(lastCall()).toEqual({
        command: 'set_watch_deployments',
        args: { watchDeployments: false },
      });
      // The selection is left alone.
      expect(bridge.commands()).not.toContain('set_select_all');
    });
  });

  describe("the watch's problems", () => {
    const unauthorized =
      'The watch cannot read deployments of the organization Acme: This action is unauthorized.';
    const waiting = 'The watch is waiting: Forge asked to wait 40 s.';
    let stop = () => {};
    const shown = () => shownWatchProblems(state());
    const startWatching = async () => {
      stop = page.start();
      await bridge.resolve('get_accounts', one);
      await bridge.resolve('get_preferences', { ...prefs, watch_deployments: true });
    };
    afterEach(() => stop());

    it('asks for them and subscribes on start, beside loading the stored state', async () => {
      await startWatching();
      expect(bridge.commands()).toEqual(['watch_problems', 'get_accounts', 'get_preferences']);
      expect(bridge.handlers.get('watch-problems')).toHaveLength(1);
      expect(bridge.calls[0].args).toEqual({});
    });

    const answer = (value: unknown) => () => bridge.resolve('watch_problems', value);
    it.each([
      {
        what: 'two problems',
        reply: answer([unauthorized, waiting]),
        kept: [unauthorized, waiting],
      },
      { what: 'none', reply: answer([]), kept: [] },
      { what: 'entries that are not text', reply: answer([waiting, 40, null]), kept: [waiting] },
      { what: 'something else than a list', reply: answer({ problems: [waiting] }), kept: [] },
      {
        what: 'a refusal',
        reply: () => bridge.reject('watch_problems', 'Unknown command: watch_problems'),
        kept: [],
      },
    ])('shows $what answered at start', async ({ reply, kept }) => {
      await startWatching();
      await reply();
      expect(shown()).toEqual(kept);
    });

    it('shows what each event carries, down to none', async () => {
      await startWatching();
      await bridge.resolve('watch_problems', [unauthorized]);
      bridge.emit('watch-problems', [unauthorized, waiting]);
      expect(shown()).toEqual([unauthorized, waiting]);
      // A payload that is no list leaves them as they were.
      bridge.emit('watch-problems', null);
      expect(shown()).toEqual([unauthorized, waiting]);
      bridge.emit('watch-problems', []);
      expect(shown()).toEqual([]);
    });

    it('keeps an event over an answer that arrives after it', async () => {
      await startWatching();
      bridge.emit('watch-problems', [waiting]);
      await bridge.resolve('watch_problems', [unauthorized]);
      expect(shown()).toEqual([waiting]);
    });

    it('hides them while the box is unticked and shows them again once it is ticked', async () => {
      await startWatching();
      await bridge.resolve('watch_problems', [waiting]);
      page.toggleWatch();
      expect(state().watchDeployments).toBe(false);
      expect(shown()).toEqual([]);
      page.toggleWatch();
      expect(shown()).toEqual([waiting]);
    });

    it('unsubscribes on tear-down and drops a late answer', async () => {
      await startWatching();
      stop();
      stop = () => {};
      expect(bridge.unlistened).toEqual(['watch-problems']);
      await bridge.resolve('watch_problems', [waiting]);
      bridge.emit('watch-problems', [unauthorized]);
      expect(shown()).toEqual([]);
    });
  });

  describe('accounts', () => {
    it('adds the first account from the token field exactly as typed, then refreshes it', async () => {
      await loadWith(none, { ...prefs, accounts: [], cachedServers: [], cachedSites: [] });
      page.edit('  tok  ');
      const saved = page.submit();
      expect(lastCall()).toEqual({ command: 'add_account', args: { token: '  tok  ' } });
      await bridge.resolve('add_account', { key: 'a1' });
      expect(state()).toMatchObject({ tokenSaved: true, fetching: true, draft: '' });
      await refreshOf(servers, sites);
      expect(bridge.calls.slice(3)).toEqual([
        { command: 'fetch_servers', args: { account: 'a1' } },
        { command: 'fetch_sites', args: { account: 'a1' } },
        { command: 'refresh_problems', args: { account: 'a1' } },
        { command: 'get_accounts', args: {} },
      ]);
      // The reload names the new account and ends the refresh.
      await bridge.resolve('get_accounts', one);
      await bridge.resolve('get_preferences', prefs);
      await saved;
      expect(state()).toMatchObject({ accounts: [ada], servers, sites, fetching: false });
      // Typing again hides the notice.
      page.edit('x');
      expect(state().tokenSaved).toBe(false);
    });

    // Each refusal is shown where the action was asked for, the editor stays open with what
    // was typed, and nothing follows it: nothing is added, refreshed or reloaded.
    it.each([
      {
        what: 'a token already saved, from the empty section',
        accounts: none,
        open: () => page.edit('tok'),
        command: 'add_account',
        args: { token: 'tok' },
        error: 'This token is already saved as Ada Lovelace.',
        where: ADD,
      },
      {
        what: 'a token already saved, from Add Account',
        accounts: one,
        open: () => (page.open(ADD, 'add'), page.edit('tok')),
        command: 'add_account',
        args: { token: 'tok' },
        error: 'This token is already saved as Ada Lovelace.',
        where: ADD,
      },
      {
        what: 'an empty name',
        accounts: two,
        open: () => (page.open('a2', 'rename'), page.edit('')),
        command: 'rename_account',
        args: { account: 'a2', name: '' },
        error: 'Enter a name for the account.',
        where: 'a2',
      },
      {
        what: "another account's token as a replacement",
        accounts: two,
        open: () => (page.open('a2', 'replace'), page.edit('tok')),
        command: 'replace_token',
        args: { account: 'a2', token: 'tok' },
        error: 'This token is already saved as Ada Lovelace.',
        where: 'a2',
      },
      {
        what: 'a keyring that cannot delete',
        accounts: two,
        open: () => page.open('a1', 'remove'),
        command: 'remove_account',
        args: { account: 'a1' },
        error: 'Keyring error: locked',
        where: 'a1',
      },
    ])('shows the refusal of $what on its own place', async (row) => {
      await loadWith(row.accounts);
      row.open();
      const before = { editing: state().editing, draft: state().draft };
      const done = page.submit();
      expect(lastCall()).toEqual({ command: row.command, args: row.args });
      await bridge.reject(row.command, row.error);
      await done;
      expect(state().errors).toEqual({ [row.where]: row.error });
      expect(state()).toMatchObject({ ...before, accounts: row.accounts.accounts });
      expect(bridge.commands().slice(2)).toEqual([row.command]);
    });

    it('opens one editor at a time: the name prefilled, the token fields empty', async () => {
      await loadWith(two);
      page.open('a2', 'rename');
      expect(state()).toMatchObject({ editing: { key: 'a2', mode: 'rename' }, draft: 'Client Co' });
      page.edit('Client');
      page.open('a1', 'replace');
      expect(state()).toMatchObject({ editing: { key: 'a1', mode: 'replace' }, draft: '' });
      page.cancel();
      expect(state().editing).toBeNull();
      expect(bridge.commands()).toEqual(['get_accounts', 'get_preferences']);
    });

    it('renames, then reloads the accounts', async () => {
      await loadWith(two);
      page.open('a2', 'rename');
      page.edit('Client');
      const done = page.submit();
      await bridge.resolve('rename_account', null);
      expect(state().editing).toBeNull();
      const renamed = { ...two, accounts: [ada, { ...client, name: 'Client' }] };
      await bridge.resolve('get_accounts', renamed);
      await bridge.resolve('get_preferences', prefs);
      await done;
      expect(bridge.commands().slice(2)).toEqual([
        'rename_account',
        'get_accounts',
        'get_preferences',
      ]);
      expect(state().accounts[1].name).toBe('Client');
    });

    it('refreshes only the account whose token was replaced', async () => {
      await loadWith(two);
      page.open('a2', 'replace');
      page.edit('new');
      void page.submit();
      await bridge.resolve('replace_token', null);
      await refreshOf([server(5, 'a2')]);
      expect(bridge.calls.slice(2)).toEqual([
        { command: 'replace_token', args: { account: 'a2', token: 'new' } },
        { command: 'fetch_servers', args: { account: 'a2' } },
        { command: 'fetch_sites', args: { account: 'a2' } },
        { command: 'refresh_problems', args: { account: 'a2' } },
        { command: 'get_accounts', args: {} },
      ]);
    });

    it('names the deployments still running before removing, and removes only when confirmed', async () => {
      const busy = { ...client, deploying: ['shop.test', 'blog.test'] };
      await loadWith({ store: 'keyring', accounts: [ada, busy] });
      page.open('a2', 'remove');
      expect(removalQuestion(busy, state().store)).toBe(
        'Remove Client Co? Its token is deleted from the keyring. Deployments still running will no longer be followed: shop.test, blog.test.',
      );
      expect(removalQuestion(ada, 'Keychain')).toBe(
        'Remove Ada Lovelace? Its token is deleted from the Keychain.',
      );
      expect(bridge.commands()).not.toContain('remove_account');
      const done = page.submit();
      expect(lastCall()).toEqual({ command: 'remove_account', args: { account: 'a2' } });
      await bridge.resolve('remove_account', null);
      await bridge.resolve('get_accounts', one);
      await bridge.resolve('get_preferences', prefs);
      await done;
      expect(state()).toMatchObject({ accounts: [ada], editing: null, selected: { a1: [11] } });
    });
  });

  describe('refresh', () => {
    it("refreshes every account side by side; one account's failure stays on its row", async () => {
      await loadWith(two);
      const refreshed = page.refresh();
      expect(state().fetching).toBe(true);
      // Both accounts ask at once, before either answers.
      expect(bridge.calls.slice(2)).toEqual([
        { command: 'fetch_servers', args: { account: 'a1' } },
        { command: 'fetch_servers', args: { account: 'a2' } },
      ]);
      await bridge.resolve('fetch_servers', [server(1, 'a1')]);
      await bridge.reject('fetch_servers', 'Invalid or expired API token');
      await bridge.resolve('fetch_sites', [site(10, 1, 'a1')]);
      await bridge.resolve('refresh_problems', []);
      expect(state()).toMatchObject({
        servers: [server(1, 'a1')],
        sites: [site(10, 1, 'a1')],
        errors: { a1: '', a2: 'Invalid or expired API token' },
      });
      await bridge.resolve('get_accounts', two);
      await bridge.resolve('get_preferences', { ...prefs, cachedServers: [server(1, 'a1')] });
      await refreshed;
      expect(state().fetching).toBe(false);
      // The next refresh starts clean.
      void page.refresh();
      expect(state().errors).toEqual({ a1: '', a2: '' });
    });

    it("replaces one account's lists and keeps the other's", async () => {
      const mixed = [server(1, 'a1'), server(1, 'a2')];
      await loadWith(two, { ...prefs, cachedServers: mixed, cachedSites: [site(10, 1, 'a2')] });
      void page.refresh(['a1']);
      await refreshOf([server(3, 'a1')], [site(30, 3, 'a1')]);
      expect(state().servers).toEqual([server(1, 'a2'), server(3, 'a1')]);
      expect(state().sites).toEqual([site(10, 1, 'a2'), site(30, 3, 'a1')]);
    });

    it('names the organizations Forge refused on their account', async () => {
      await loadWith(one);
      void page.refresh();
      const refused =
        'Forge refused the organization Zeta: Permission denied: the API token needs the scope server:view';
      await bridge.resolve('fetch_servers', servers);
      await bridge.resolve('fetch_sites', sites);
      await bridge.resolve('refresh_problems', [refused]);
      expect(state().errors).toEqual({ a1: refused });
    });

    it('keeps new servers and old sites when fetching sites fails', async () => {
      await loadWith(one, { ...prefs, cachedServers: [] });
      const fresh = [...servers, server(2, 'a1', 'Staging')];
      void page.refresh();
      await bridge.resolve('fetch_servers', fresh);
      await bridge.reject('fetch_sites', 'No servers cached. Refresh servers first.');
      expect(state()).toMatchObject({
        servers: fresh,
        sites,
        errors: { a1: 'No servers cached. Refresh servers first.' },
      });
    });

    it('asks for the first account without naming one while there is none', async () => {
      await loadWith(none);
      void page.refresh();
      await bridge.reject('fetch_servers', 'No API token configured');
      expect(bridge.calls[2]).toEqual({ command: 'fetch_servers', args: {} });
      expect(state().errors).toEqual({ '': 'No API token configured' });
    });
  });

  describe('selection', () => {
    // Both accounts have a site 10 on a server 1: only the account tells them apart.
    const twoSites = [site(10, 1, 'a1'), site(11, 1, 'a1'), site(10, 1, 'a2')];
    const loadTwo = () =>
      loadWith(two, {
        ...prefs,
        cachedServers: [server(1, 'a1'), server(1, 'a2')],
        cachedSites: twoSites,
        accounts: [
          { key: 'a1', name: 'Ada Lovelace', selectedSiteIds: [11] },
          { key: 'a2', name: 'Client Co', selectedSiteIds: [] },
        ],
      });
    const selections = () =>
      bridge.calls.filter((call) => call.command === 'set_selected_sites').map((call) => call.args);

    it("sends the toggled site's account with that account's list only", async () => {
      await loadTwo();
      page.toggleSite(twoSites[2]);
      page.toggleSite(twoSites[0]);
      page.toggleSite(twoSites[2]);
      expect(selections()).toEqual([
        { siteIds: [10], account: 'a2' },
        { siteIds: [11, 10], account: 'a1' },
        { siteIds: [], account: 'a2' },
      ]);
      expect(state().selected).toEqual({ a1: [11, 10], a2: [] });
    });

    it('selects and clears all with one call per account', async () => {
      await loadTwo();
      page.selectAll();
      page.clearAll();
      expect(selections()).toEqual([
        { siteIds: [10, 11], account: 'a1' },
        { siteIds: [10], account: 'a2' },
        { siteIds: [], account: 'a1' },
        { siteIds: [], account: 'a2' },
      ]);
    });

    it('keeps each change in selection order, without rolling back refusals', async () => {
      await loadWith(one, { ...prefs, accounts: [{ ...prefs.accounts![0], selectedSiteIds: [] }] });
      for (const ticked of [sites[2], sites[0], sites[1]]) page.toggleSite(ticked);
      page.toggleSite(sites[0]);
      expect(lastCall()).toEqual({
        command: 'set_selected_sites',
        args: { siteIds: [12, 11], account: 'a1' },
      });
      await bridge.reject('set_selected_sites', 'Parse error');
      expect(state().selected).toEqual({ a1: [12, 11] });
    });

    it('keeps the selection while show all is toggled', async () => {
      await loadWith();
      page.toggleShowAll();
      expect(lastCall()).toEqual({ command: 'set_select_all', args: { selectAll: true } });
      page.toggleShowAll();
      expect(lastCall()).toEqual({ command: 'set_select_all', args: { selectAll: false } });
      expect(state()).toMatchObject({ showAll: false, selected: { a1: [11] } });
    });
  });
});
