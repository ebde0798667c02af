import type { Bridge } from '../bridge';
import type { DeployPollResult, DeployRequest, History } from '../models';
import {
  applyPoll,
  beginDeploy,
  cancel,
  failWith,
  initialDeployState,
  isFinal,
  receiveRequest,
  showFollowed,
  type DeployState,
} from './state';

export const POLL_INTERVAL_MS = 2000;

export interface Timers {
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const browserTimers: Timers = {
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface DeployLogController {
  state(): DeployState;
  // Takes the pending request and subscribes to new ones; returns the tear-down.
  start(): () => void;
  receive(request: DeployRequest): void;
  cancel(): void;
  deploy(): void;
  // A past deployment's log in place of the live one, and back.
  choose(id: number, started: string): void;
  backToCurrent(): void;
  // The same confirmation as the site's menu entry.
  deployAgain(): void;
  askReset(minutes: number): void;
  cancelReset(): void;
  confirmReset(): void;
}

// The site a command names: its ids, and its organization and account when the request
// carries them.
function siteArgs(request: DeployRequest): Record<string, unknown> {
  const { serverId, siteId, organization, account } = request;
  return {
    serverId,
    siteId,
    ...(typeof organization === 'string' ? { organization } : {}),
    ...(typeof account === 'string' ? { account } : {}),
  };
}

// What a poll names: the site, and for a followed request the very deployment it is about, so
// that a notification about an older deployment shows that one's log even after a newer one
// started.
function pollArgs(request: DeployRequest): Record<string, unknown> {
  const { deploymentId } = request;
  return request.follow === true && Number.isSafeInteger(deploymentId)
    ? { ...siteArgs(request), deploymentId }
    : siteArgs(request);
}

export function createDeployLogController(
  bridge: Bridge,
  onChange: (state: DeployState) => void,
  timers: Timers = browserTimers,
): DeployLogController {
  let current = initialDeployState;
  let timer: unknown = null;
  // Bumped whenever a new request or a cancel makes earlier work obsolete: answers of a
  // deploy_start or deploy_poll from an earlier round are dropped, so a late answer can neither
  // start polling for an abandoned deployment nor overwrite a confirmation on screen.
  let round = 0;

  const set = (next: DeployState) => {
    current = next;
    onChange(current);
  };
  const stopTimer = () => {
    if (timer !== null) {
      timers.clearInterval(timer);
      timer = null;
    }
  };

  const startPolling = (request: DeployRequest, myRound: number, now = false) => {
    stopTimer();
    const args = pollArgs(request);
    const pollOnce = () => {
      bridge.invoke('deploy_poll', args).then(
        (result) => {
          if (myRound !== round || current.status !== 'deploying') return;
          const poll = result as DeployPollResult;
          set(applyPoll(current, poll));
          if (isFinal(poll.status)) stopTimer();
        },
        (reason) => {
          if (myRound !== round || current.status !== 'deploying') return;
          stopTimer();
          set(failWith(current, String(reason)));
        },
      );
    };
    timer = timers.setInterval(pollOnce, POLL_INTERVAL_MS);
    if (now) pollOnce();
  };

  const sameSite = (a: DeployRequest | null, b: DeployRequest | null) =>
    a?.serverId === b?.serverId &&
    a?.siteId === b?.siteId &&
    a?.organization === b?.organization &&
    a?.account === b?.account;
  const fail = (reason: unknown) => set({ ...current, error: String(reason) });

  // The site's history: the last read at once, then Forge's. An answer for a site the page no
  // longer shows is dropped.
  const loadHistory = () => {
    const site = current.site;
    if (!site) return;
    const args = siteArgs(site);
    const apply = (history: unknown) => {
      if (history != null && sameSite(site, current.site))
        set({ ...current, history: history as History });
    };
    bridge.invoke('cached_deploy_history', args).then(apply, () => {});
    bridge.invoke('deploy_history', args).then(apply, (reason) => {
      if (sameSite(site, current.site)) fail(reason);
    });
  };

  const receive = (request: DeployRequest, load = true) => {
    round += 1;
    stopTimer();
    if (request.follow === true) {
      set(showFollowed(current, request));
      startPolling(request, round, true);
    } else {
      set(receiveRequest(current, request));
    }
    if (load) loadHistory();
  };

  return {
    state: () => current,

    start() {
      let disposed = false;
      bridge.invoke('take_pending_deploy').then(
        (request) => {
          if (!disposed && request != null) receive(request as DeployRequest);
        },
        () => {},
      );
      const unlisteners: (() => void)[] = [];
      const subscribe = (event: string, handler: (payload: unknown) => void) =>
        bridge
          .listen(event, (payload) => {
            if (!disposed && payload != null) handler(payload);
          })
          .then(
            (stop) => {
              if (disposed) stop();
              else unlisteners.push(stop);
            },
            () => {},
          );
      subscribe('deploy-request', (payload) => receive(payload as DeployRequest));
      // A deployment of the shown site ended: its history has changed.
      subscribe('deployment-ended', (payload) => {
        if (sameSite(payload as DeployRequest, current.site)) loadHistory();
      });
      return () => {
        disposed = true;
        round += 1;
        stopTimer();
        unlisteners.forEach((stop) => stop());
      };
    },

    receive: (request) => receive(request),

    cancel() {
      round += 1;
      set(cancel(current));
    },

    deploy() {
      const request = current.toConfirm;
      if (!request) return;
      const myRound = ++round;
      set(beginDeploy(current));
      bridge.invoke('deploy_start', siteArgs(request)).then(
        () => {
          if (myRound === round) startPolling(request, myRound);
        },
        (reason) => {
          if (myRound === round) set(failWith(current, String(reason)));
        },
      );
    },

    choose(id, started) {
      const site = current.site;
      if (!site) return;
      if (id === current.followedId) {
        set({ ...current, viewing: null });
        return;
      }
      set({ ...current, viewing: { id, started, log: null } });
      bridge.invoke('deployment_log', { ...siteArgs(site), deploymentId: id }).then(
        (log) => {
          if (current.viewing?.id === id)
            set({ ...current, viewing: { id, started, log: String(log) } });
        },
        (reason) => {
          if (current.viewing?.id === id) fail(reason);
        },
      );
    },

    backToCurrent() {
      set({ ...current, viewing: null });
    },

    deployAgain() {
      const site = current.site;
      if (!site) return;
      // The site as the menu names it: neither followed nor tied to a deployment.
      const { follow, deploymentId, ...again } = site;
      receive(again, false);
    },

    askReset(minutes) {
      set({ ...current, resetAsk: minutes, notice: '', error: '' });
    },

    cancelReset() {
      set({ ...current, resetAsk: null });
    },

    confirmReset() {
      const site = current.site;
      if (!site) return;
      set({ ...current, resetAsk: null });
      bridge.invoke('reset_deploy_state', siteArgs(site)).then(
        () => {
          if (!sameSite(site, current.site)) return;
          set({ ...current, notice: `Forge reset the deployment state of ${site.siteName}.` });
          loadHistory();
        },
        (reason) => {
          if (sameSite(site, current.site)) fail(reason);
        },
      );
    },
  };
}
