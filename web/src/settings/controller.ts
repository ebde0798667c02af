import type { Bridge } from '../bridge';
import type { Account, Accounts, Preferences, Server, Site } from '../models';
import { allSiteIds, toggleSelection } from './picker';

// What an inline editor of the accounts section does.
export type Mode = 'add' | 'rename' | 'replace' | 'remove';

// The key of the token field that adds an account, in the places that take an account's key.
export const ADD = '+';

const commands: Record<Mode, string> = {
  add: 'add_account',
  rename: 'rename_account',
  replace: 'replace_token',
  remove: 'remove_account',
};

export interface SettingsState {
  // The word for the secret store, as the user knows it.
  store: string;
  accounts: Account[];
  // The one inline editor open: the account's key (ADD for a new account) and what it does.
  editing: { key: string; mode: Mode } | null;
  // The text of the open editor's field, or of the token field while there is no account.
  draft: string;
  // A new account's token was saved (the notice under the token field).
  tokenSaved: boolean;
  // The failure of the last action or refresh, by account key: ADD for the token field, and ''
  // for a refresh with no account at all.
  errors: Record<string, string>;
  showAll: boolean;
  watchDeployments: boolean;
  // The selected site ids of each account, by key, in selection order.
  selected: Record<string, number[]>;
  // Every account's cached servers and sites.
  servers: Server[];
  sites: Site[];
  fetching: boolean;
  // What keeps the watch from seeing deployments, one sentence each, as the core words them.
  watchProblems: string[];
}

export const initialSettingsState: SettingsState = {
  store: 'keyring',
  accounts: [],
  editing: null,
  draft: '',
  tokenSaved: false,
  errors: {},
  showAll: false,
  watchDeployments: false,
  selected: {},
  servers: [],
  sites: [],
  fetching: false,
  watchProblems: [],
};

// The watch's problems are shown only while the watch is on; the core keeps them either way.
export function shownWatchProblems(state: SettingsState): string[] {
  return state.watchDeployments ? state.watchProblems : [];
}

// The question asked before an account is removed: it names the deployments still followed.
export function removalQuestion({ name, deploying }: Account, store: string): string {
  return (
    `Remove ${name}? Its token is deleted from the ${store}.` +
    (deploying.length > 0
      ? ` Deployments still running will no longer be followed: ${deploying.join(', ')}.`
      : '')
  );
}

// A list of sentences from the core, or null for anything else.
function sentences(value: unknown): string[] | null {
  return Array.isArray(value) ? value.filter((item) => typeof item === 'string') : null;
}

export interface SettingsController {
  state(): SettingsState;
  // Subscribes to the watch's problems, asks for them and loads the stored state; returns the
  // tear-down.
  start(): () => void;
  load(): Promise<void>;
  // Opens an inline editor (closing any other): the name field starts with the name, the
  // token fields empty.
  open(key: string, mode: Mode): void;
  cancel(): void;
  edit(text: string): void;
  // Carries out the open editor, or adds the token field's account when none is open.
  submit(): Promise<void>;
  // Refreshes the given accounts (all by default) side by side, then reloads the stored state.
  refresh(keys?: string[]): Promise<void>;
  toggleShowAll(): void;
  toggleWatch(): void;
  toggleSite(site: Site): void;
  selectAll(): void;
  clearAll(): void;
}

// Every change is applied locally first and then sent; a refused selection or show-all change
// is not rolled back, since the page is only a mirror of what native keeps.
export function createSettingsController(
  bridge: Bridge,
  onChange: (state: SettingsState) => void,
): SettingsController {
  let current = initialSettingsState;
  // What the user or a refresh changed while a load was reading the stored state, one set per
  // running load: the stored values that arrive later are older and must not overwrite them.
  const loads = new Set<Set<string>>();
  const changed = (what: string) => loads.forEach((load) => load.add(what));
  const update = (patch: Partial<SettingsState>) => {
    current = { ...current, ...patch };
    onChange(current);
  };
  const fail = (key: string, text: string) =>
    update({ errors: { ...current.errors, [key]: text } });
  // The accounts by key; '' stands for the first one when there is none yet.
  const keys = () => (current.accounts.length > 0 ? current.accounts.map((a) => a.key) : ['']);
  const withAccount = (key: string, args: Record<string, unknown> = {}) =>
    key ? { ...args, account: key } : args;

  const select = (key: string, ids: number[]) => {
    changed('selection');
    update({ selected: { ...current.selected, [key]: ids } });
    bridge.invoke('set_selected_sites', withAccount(key, { siteIds: ids })).catch(() => {});
  };

  // One account's servers, then its sites, then the organizations Forge refused it; each list
  // replaces that account's part as it arrives, and a failure is that account's alone.
  const refreshAccount = async (key: string) => {
    const args = withAccount(key);
    // Without any account the first one's lists are all there is.
    const others = <T extends { account?: string }>(list: T[]) =>
      key ? list.filter((item) => item.account !== key) : [];
    fail(key, '');
    try {
      const servers = (await bridge.invoke('fetch_servers', args)) as Server[];
      changed('lists');
      update({ servers: [...others(current.servers), ...servers] });
      const sites = (await bridge.invoke('fetch_sites', args)) as Site[];
      update({ sites: [...others(current.sites), ...sites] });
      const problems = await bridge.invoke('refresh_problems', args).catch(() => []);
      if (Array.isArray(problems) && problems.length > 0) fail(key, problems.join('\n'));
    } catch (reason) {
      fail(key, String(reason));
    }
  };

  const load = async () => {
    const since = new Set<string>();
    loads.add(since);
    try {
      const { store, accounts } = (await bridge.invoke('get_accounts')) as Accounts;
      update({ store, accounts });
      const prefs = (await bridge.invoke('get_preferences')) as Preferences;
      update({
        ...(since.has('selection')
          ? {}
          : {
              showAll: prefs.selectAll,
              // A core that keeps no accounts yet has the one selection.
              selected: prefs.accounts
                ? Object.fromEntries(prefs.accounts.map((a) => [a.key, a.selectedSiteIds]))
                : { [accounts[0]?.key ?? '']: prefs.selectedSiteIds },
            }),
        ...(since.has('lists') ? {} : { servers: prefs.cachedServers, sites: prefs.cachedSites }),
        ...(since.has('watch') ? {} : { watchDeployments: prefs.watch_deployments === true }),
      });
    } catch (reason) {
      console.error('Failed to load state:', reason);
    }
    loads.delete(since);
  };

  const refresh = async (list = keys()) => {
    update({ fetching: true });
    await Promise.all(list.map(refreshAccount));
    // A first refresh names a new account, and the lists come back in the accounts' order.
    await load();
    update({ fetching: false });
  };

  const controller: SettingsController = {
    state: () => current,

    start() {
      let disposed = false;
      // Once an event has arrived, the answer to the first question is no newer than it: the
      // core sends an event after every change, so an answer that arrives later is dropped.
      let heard = false;
      let unlisten: (() => void) | null = null;
      // The subscription is posted before the question, so that no change falls between them.
      bridge
        .listen('watch-problems', (payload) => {
          const problems = sentences(payload);
          if (disposed || problems === null) return;
          heard = true;
          update({ watchProblems: problems });
        })
        .then(
          (stop) => {
            if (disposed) stop();
            else unlisten = stop;
          },
          () => {},
        );
      bridge.invoke('watch_problems').then(
        (answer) => {
          const problems = sentences(answer);
          if (!disposed && !heard && problems !== null) update({ watchProblems: problems });
        },
        () => {},
      );
      void load();
      return () => {
        disposed = true;
        unlisten?.();
      };
    },

    load,

    open(key, mode) {
      const account = current.accounts.find((a) => a.key === key);
      update({
        editing: { key, mode },
        draft: mode === 'rename' ? (account?.name ?? '') : '',
        tokenSaved: false,
      });
    },

    cancel() {
      update({ editing: null, draft: '' });
    },

    edit(text) {
      update({ draft: text, tokenSaved: false });
    },

    async submit() {
      const { key, mode } = current.editing ?? { key: ADD, mode: 'add' };
      const text = current.draft;
      const args = key === ADD ? {} : withAccount(key);
      if (mode === 'rename') args.name = text;
      else if (mode !== 'remove') args.token = text;
      fail(key, '');
      let answer: unknown;
      try {
        answer = await bridge.invoke(commands[mode], args);
      } catch (reason) {
        fail(key, String(reason));
        return;
      }
      update({ editing: null, draft: '', tokenSaved: mode === 'add' });
      if (mode === 'add') await refresh([(answer as { key: string }).key]);
      else if (mode === 'replace') await refresh([key]);
      else await load();
    },

    refresh,

    toggleShowAll() {
      const showAll = !current.showAll;
      changed('selection');
      update({ showAll });
      bridge.invoke('set_select_all', { selectAll: showAll }).catch(() => {});
    },

    toggleWatch() {
      const watchDeployments = !current.watchDeployments;
      changed('watch');
      update({ watchDeployments });
      bridge.invoke('set_watch_deployments', { watchDeployments }).catch(() => {});
    },

    toggleSite({ account = '', id }) {
      select(account, toggleSelection(current.selected[account] ?? [], id));
    },

    selectAll() {
      for (const key of keys())
        select(key, allSiteIds(current.sites.filter((site) => site.account === key)));
    },

    clearAll() {
      for (const key of keys()) select(key, []);
    },
  };
  return controller;
}
