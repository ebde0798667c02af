import type { Bridge } from '../bridge';
import type { Preferences, Server, Site } from '../models';
import { allSiteIds, toggleSelection } from './picker';

export interface SettingsState {
  tokenText: string;
  tokenSaved: boolean;
  tokenError: string;
  showAll: boolean;
  watchDeployments: boolean;
  selectedIds: number[];
  servers: Server[];
  sites: Site[];
  fetching: boolean;
  fetchError: string;
  // What keeps the watch from seeing deployments, one sentence each, as the core words them.
  watchProblems: string[];
}

export const initialSettingsState: SettingsState = {
  tokenText: '',
  tokenSaved: false,
  tokenError: '',
  showAll: false,
  watchDeployments: false,
  selectedIds: [],
  servers: [],
  sites: [],
  fetching: false,
  fetchError: '',
  watchProblems: [],
};

// The watch's problems are shown only while the watch is on; the core keeps them either way.
export function shownWatchProblems(state: SettingsState): string[] {
  return state.watchDeployments ? state.watchProblems : [];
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
  editToken(text: string): void;
  save(): Promise<void>;
  refresh(): Promise<void>;
  toggleShowAll(): void;
  toggleWatch(): void;
  toggleSite(id: number): void;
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
  // What the user or a refresh changed while the stored state was still being read: the
  // stored values that arrive later are older and must not overwrite them.
  const changedBeforeLoad = { token: false, selection: false, lists: false, watch: false };
  const update = (patch: Partial<SettingsState>) => {
    current = { ...current, ...patch };
    onChange(current);
  };
  const sendSelection = (ids: number[]) => {
    changedBeforeLoad.selection = true;
    update({ selectedIds: ids });
    bridge.invoke('set_selected_sites', { siteIds: ids }).catch(() => {});
  };

  const refresh = async () => {
    update({ fetching: true, fetchError: '' });
    try {
      const servers = (await bridge.invoke('fetch_servers')) as Server[];
      changedBeforeLoad.lists = true;
      update({ servers });
      const sites = (await bridge.invoke('fetch_sites')) as Site[];
      update({ sites });
      // Organizations Forge refused are left out of the lists and named here.
      const problems = await bridge.invoke('refresh_problems').catch(() => []);
      if (Array.isArray(problems) && problems.length > 0)
        update({ fetchError: problems.map(String).join('\n') });
    } catch (reason) {
      update({ fetchError: String(reason) });
    }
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
      void controller.load();
      return () => {
        disposed = true;
        unlisten?.();
      };
    },

    async load() {
      try {
        const token = await bridge.invoke('get_token');
        if (typeof token === 'string' && token !== '' && !changedBeforeLoad.token)
          update({ tokenText: token, tokenSaved: true });
        const prefs = (await bridge.invoke('get_preferences')) as Preferences;
        update({
          ...(changedBeforeLoad.selection
            ? {}
            : { showAll: prefs.selectAll, selectedIds: prefs.selectedSiteIds }),
          ...(changedBeforeLoad.lists
            ? {}
            : { servers: prefs.cachedServers, sites: prefs.cachedSites }),
          ...(changedBeforeLoad.watch
            ? {}
            : { watchDeployments: prefs.watch_deployments === true }),
        });
      } catch (reason) {
        console.error('Failed to load state:', reason);
      }
    },

    editToken(text) {
      changedBeforeLoad.token = true;
      update({ tokenText: text, tokenSaved: false });
    },

    async save() {
      update({ tokenError: '' });
      try {
        await bridge.invoke('set_token', { token: current.tokenText });
      } catch (reason) {
        update({ tokenError: String(reason) });
        return;
      }
      update({ tokenSaved: true });
      await refresh();
    },

    refresh,

    toggleShowAll() {
      const showAll = !current.showAll;
      changedBeforeLoad.selection = true;
      update({ showAll });
      bridge.invoke('set_select_all', { selectAll: showAll }).catch(() => {});
    },

    toggleWatch() {
      const watchDeployments = !current.watchDeployments;
      changedBeforeLoad.watch = true;
      update({ watchDeployments });
      bridge.invoke('set_watch_deployments', { watchDeployments }).catch(() => {});
    },

    toggleSite(id) {
      sendSelection(toggleSelection(current.selectedIds, id));
    },

    selectAll() {
      sendSelection(allSiteIds(current.sites));
    },

    clearAll() {
      sendSelection([]);
    },
  };
  return controller;
}
