import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createSettingsController,
  shownWatchProblems,
  type SettingsController,
} from '../../src/settings/controller';
import type { Preferences, Server, Site } from '../../src/models';
import { FakeBridge } from './fake-bridge';

const servers: Server[] = [{ id: 1, name: 'Production', ip_address: null }];
const sites: Site[] = [
  { id: 10, server_id: 1, name: 'a.test', repository: null, repository_branch: 'main' },
  { id: 11, server_id: 1, name: 'b.test', repository: null, repository_branch: null },
  { id: 12, server_id: 7, name: 'orphan.test', repository: null, repository_branch: null },
];
const prefs: Preferences = {
  selectAll: false,
  selectedSiteIds: [11],
  cachedServers: servers,
  cachedSites: sites,
};

describe('settings page', () => {
  let bridge: FakeBridge;
  let page: SettingsController;
  const state = () => page.state();
  const lastCall = () => bridge.calls.at(-1);

  beforeEach(() => {
    bridge = new FakeBridge();
    page = createSettingsController(bridge, () => {});
  });

  describe('loading', () => {
    it('takes the stored token and the preferences', async () => {
      const loaded = page.load();
      await bridge.resolve('get_token', 'secret');
      await bridge.resolve('get_preferences', prefs);
      await loaded;
      expect(bridge.commands()).toEqual(['get_token', 'get_preferences']);
      expect(state()).toMatchObject({
        tokenText: 'secret',
        tokenSaved: true,
        showAll: false,
        selectedIds: [11],
        servers,
        sites,
      });
    });

    it.each([null, ''])('shows no notice without a stored token (%j)', async (token) => {
      const loaded = page.load();
      await bridge.resolve('get_token', token);
      await bridge.resolve('get_preferences', prefs);
      await loaded;
      expect(state()).toMatchObject({ tokenText: '', tokenSaved: false });
    });

    // The stored state is read over the bridge, which can be slow (a keyring on a busy
    // machine): what the user or a refresh changed meanwhile is newer and stays.
    it.each([
      {
        what: 'a refresh',
        act: async () => {
          const refreshed = page.refresh();
          await bridge.resolve('fetch_servers', [{ id: 2, name: 'Fresh', ip_address: null }]);
          await bridge.resolve('fetch_sites', []);
          await bridge.resolve('refresh_problems', []);
          await refreshed;
        },
        kept: {
          servers: [{ id: 2, name: 'Fresh', ip_address: null }],
          sites: [],
          selectedIds: [11],
        },
      },
      {
        what: 'a selection change',
        act: async () => page.toggleShowAll(),
        kept: { showAll: true, selectedIds: [], servers, sites },
      },
      {
        what: 'the watch switched on',
        act: async () => page.toggleWatch(),
        kept: { watchDeployments: true, showAll: false, selectedIds: [11] },
      },
      {
        what: 'a token typed in',
        act: async () => page.editToken('typed'),
        kept: { tokenText: 'typed', tokenSaved: false, servers },
      },
    ])('keeps $what made before the stored state arrives', async ({ act, kept }) => {
      const loaded = page.load();
      await act();
      await bridge.resolve('get_token', 'secret');
      await bridge.resolve('get_preferences', prefs);
      await loaded;
      expect(state()).toMatchObject(kept);
    });

    it('skips the preferences and only logs when the token cannot be read', async () => {
      const log = vi.spyOn(console, 'error').mockImplementation(() => {});
      const loaded = page.load();
      await bridge.reject('get_token', 'Keychain error: locked');
      await loaded;
      expect(bridge.commands()).toEqual(['get_token']);
      expect(log).toHaveBeenCalledWith('Failed to load state:', 'Keychain error: locked');
      expect(state()).toMatchObject({ servers: [], sites: [], tokenError: '', fetchError: '' });
      log.mockRestore();
    });
  });

  describe('watching deployments started elsewhere', () => {
    it.each([
      { stored: undefined, shown: false },
      { stored: false, shown: false },
      { stored: true, shown: true },
    ])('shows the stored preference ($stored) as $shown', async ({ stored, shown }) => {
      const loaded = page.load();
      await bridge.resolve('get_token', null);
      await bridge.resolve(
        'get_preferences',
        stored === undefined ? prefs : { ...prefs, watch_deployments: stored },
      );
      await loaded;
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
      await bridge.resolve('get_token', null);
      await bridge.resolve('get_preferences', { ...prefs, watch_deployments: true });
    };
    afterEach(() => stop());

    it('asks for them and subscribes on start, beside loading the stored state', async () => {
      await startWatching();
      expect(bridge.commands()).toEqual(['watch_problems', 'get_token', 'get_preferences']);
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

  it('clears the saved notice when the token is edited, but not the error', async () => {
    page.editToken('x');
    const saved = page.save();
    await bridge.reject('set_token', 'Keychain error: denied');
    await saved;
    expect(state().tokenError).toBe('Keychain error: denied');
    page.editToken('xy');
    expect(state()).toMatchObject({
      tokenText: 'xy',
      tokenSaved: false,
      tokenError: 'Keychain error: denied',
    });
  });

  it('saves the token exactly as typed, then refreshes servers and sites', async () => {
    page.editToken('  tok  ');
    const saved = page.save();
    expect(lastCall()).toEqual({ command: 'set_token', args: { token: '  tok  ' } });
    await bridge.resolve('set_token', null);
    expect(state()).toMatchObject({ tokenSaved: true, fetching: true });
    await bridge.resolve('fetch_servers', servers);
    expect(lastCall()?.command).toBe('fetch_sites');
    await bridge.resolve('fetch_sites', sites);
    await bridge.resolve('refresh_problems', []);
    await saved;
    expect(bridge.commands()).toEqual([
      'set_token',
      'fetch_servers',
      'fetch_sites',
      'refresh_problems',
    ]);
    expect(state()).toMatchObject({ servers, sites, fetching: false, fetchError: '' });
  });

  it('lists what it got and names the organizations Forge refused', async () => {
    const refreshed = page.refresh();
    await bridge.resolve('fetch_servers', servers);
    await bridge.resolve('fetch_sites', sites);
    await bridge.resolve('refresh_problems', [
      'Forge refused the organization Zeta: Permission denied: the API token needs the scope server:view',
    ]);
    await refreshed;
    expect(state()).toMatchObject({
      servers,
      sites,
      fetching: false,
      fetchError:
        'Forge refused the organization Zeta: Permission denied: the API token needs the scope server:view',
    });
  });

  it('sends an empty token field as empty text', async () => {
    void page.save();
    expect(lastCall()).toEqual({ command: 'set_token', args: { token: '' } });
  });

  it('runs no refresh after a refused save', async () => {
    const saved = page.save();
    await bridge.reject('set_token', 'Keychain error: denied');
    await saved;
    expect(bridge.commands()).toEqual(['set_token']);
    expect(state()).toMatchObject({ tokenSaved: false, tokenError: 'Keychain error: denied' });
  });

  it('keeps new servers and old sites when fetching sites fails', async () => {
    const loaded = page.load();
    await bridge.resolve('get_token', null);
    await bridge.resolve('get_preferences', { ...prefs, cachedServers: [] });
    await loaded;
    const fresh: Server[] = [...servers, { id: 2, name: 'Staging', ip_address: '10.0.0.2' }];
    const refreshed = page.refresh();
    await bridge.resolve('fetch_servers', fresh);
    await bridge.reject('fetch_sites', 'No servers cached. Refresh servers first.');
    await refreshed;
    expect(state()).toMatchObject({
      servers: fresh,
      sites,
      fetching: false,
      fetchError: 'No servers cached. Refresh servers first.',
    });
  });

  it('clears the previous fetch error when a refresh starts', async () => {
    const first = page.refresh();
    await bridge.reject('fetch_servers', 'Invalid or expired API token');
    await first;
    expect(bridge.commands()).toEqual(['fetch_servers']);
    void page.refresh();
    expect(state()).toMatchObject({ fetching: true, fetchError: '' });
  });

  it('keeps the selection while show all is toggled', async () => {
    const loaded = page.load();
    await bridge.resolve('get_token', null);
    await bridge.resolve('get_preferences', prefs);
    await loaded;
    page.toggleShowAll();
    expect(lastCall()).toEqual({ command: 'set_select_all', args: { selectAll: true } });
    page.toggleShowAll();
    expect(lastCall()).toEqual({ command: 'set_select_all', args: { selectAll: false } });
    expect(state()).toMatchObject({ showAll: false, selectedIds: [11] });
  });

  it('sends each selection change in selection order, without rolling back refusals', async () => {
    for (const id of [12, 10, 11]) page.toggleSite(id);
    expect(lastCall()).toEqual({ command: 'set_selected_sites', args: { siteIds: [12, 10, 11] } });
    page.toggleSite(10);
    expect(lastCall()).toEqual({ command: 'set_selected_sites', args: { siteIds: [12, 11] } });
    await bridge.reject('set_selected_sites', 'Parse error');
    expect(state().selectedIds).toEqual([12, 11]);
  });

  it('selects all cached sites, orphans included, and clears all', async () => {
    const loaded = page.load();
    await bridge.resolve('get_token', null);
    await bridge.resolve('get_preferences', prefs);
    await loaded;
    page.selectAll();
    expect(lastCall()).toEqual({ command: 'set_selected_sites', args: { siteIds: [10, 11, 12] } });
    page.clearAll();
    expect(lastCall()).toEqual({ command: 'set_selected_sites', args: { siteIds: [] } });
    expect(state().selectedIds).toEqual([]);
  });
});
