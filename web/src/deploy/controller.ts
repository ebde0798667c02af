import type { Bridge } from '../bridge';
import type { DeployPollResult, DeployRequest } from '../models';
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

  const receive = (request: DeployRequest) => {
    round += 1;
    stopTimer();
    if (request.follow === true) {
      set(showFollowed(current, request));
      startPolling(request, round, true);
      return;
    }
    set(receiveRequest(current, request));
  };

  return {
    state: () => current,

    start() {
      let disposed = false;
      let unlisten: (() => void) | null = null;
      bridge.invoke('take_pending_deploy').then(
        (request) => {
          if (!disposed && request != null) receive(request as DeployRequest);
        },
        () => {},
      );
      bridge
        .listen('deploy-request', (payload) => {
          if (!disposed && payload != null) receive(payload as DeployRequest);
        })
        .then(
          (stop) => {
            if (disposed) stop();
            else unlisten = stop;
          },
          () => {},
        );
      return () => {
        disposed = true;
        round += 1;
        stopTimer();
        unlisten?.();
      };
    },

    receive,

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
  };
}
