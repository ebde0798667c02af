import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { splitLines } from './chunks';
import { createDeployLogController } from './controller';
import { inProgress, stuckMinutes } from './history';
import { HistoryList } from './HistoryList';
import {
  badges,
  initialDeployState,
  overwriteCarriageReturns,
  placeholder,
  showsInfoLine,
  waitNotice,
} from './state';

const LINES_PER_CHUNK = 50;
const LINE_HEIGHT_PX = 12 * 1.7;
// Within this distance of the bottom the reader counts as being at the end of the log.
const AT_END_SLACK_PX = 24;

// The log as plain text in blocks of lines: the browser lays out only the blocks near the
// visible part, so that replacing a log of megabytes stays quick.
function LogText({ log }: { log: string }) {
  const chunks = useMemo(() => splitLines(overwriteCarriageReturns(log), LINES_PER_CHUNK), [log]);
  return (
    <>
      {chunks.map((chunk, index) => (
        <div
          key={index}
          style={{
            contentVisibility: 'auto',
            containIntrinsicSize: `auto ${Math.ceil(LINES_PER_CHUNK * LINE_HEIGHT_PX)}px`,
          }}
        >
          {chunk}
        </div>
      ))}
    </>
  );
}

function atEnd(pane: HTMLElement): boolean {
  return pane.scrollHeight - pane.scrollTop - pane.clientHeight <= AT_END_SLACK_PX;
}

export function DeployLogPage({ bridge }: { bridge: Bridge }) {
  const [state, setState] = useState(initialDeployState);
  const controller = useMemo(() => createDeployLogController(bridge, setState), [bridge]);
  const pane = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const shownLog = useRef(state.log);
  // Whether new output keeps the view at the end: true until the reader scrolls up, and again
  // once they come back down.
  const following = useRef(true);
  const [readingAbove, setReadingAbove] = useState(false);

  useEffect(() => controller.start(), [controller]);

  // The clock the relative times and the stuck state are read against.
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const tick = setInterval(() => setNow(new Date()), 30000);
    return () => clearInterval(tick);
  }, []);
  const resetCancel = useRef<HTMLButtonElement>(null);

  const toConfirm = state.status === 'confirming' ? state.toConfirm : null;

  // A confirmation takes the focus on Cancel, so that a stray Enter never deploys. Both run
  // right after the render, before anything else can reach the new confirmation.
  useLayoutEffect(() => {
    if (toConfirm) cancelButton.current?.focus();
  }, [toConfirm]);
  useLayoutEffect(() => {
    if (state.resetAsk !== null) resetCancel.current?.focus();
  }, [state.resetAsk]);

  useLayoutEffect(() => {
    if (!toConfirm) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      controller.cancel();
      pane.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [toConfirm, controller]);

  const scrollToEnd = () => {
    const element = pane.current;
    if (element) element.scrollTop = element.scrollHeight;
  };

  // Only a changed log moves the view, and only while the reader is at the end.
  useLayoutEffect(() => {
    if (shownLog.current === state.log) return;
    shownLog.current = state.log;
    if (state.log === '') {
      following.current = true;
      setReadingAbove(false);
      return;
    }
    if (following.current) scrollToEnd();
    else setReadingAbove(true);
  }, [state.log]);

  const onScroll = () => {
    const element = pane.current;
    if (!element) return;
    following.current = atEnd(element);
    setReadingAbove(!following.current && element.scrollHeight > element.clientHeight);
  };

  const jumpToEnd = () => {
    following.current = true;
    setReadingAbove(false);
    scrollToEnd();
    pane.current?.focus();
  };

  const badge = badges[state.status];
  const waiting = placeholder(state);
  const deployed = state.deployed;
  const notice = waitNotice(state);
  const { site, history, viewing } = state;
  const deployments = history?.deployments ?? [];
  const stuck = history?.canReset ? stuckMinutes(deployments, now) : null;
  const idle =
    site !== null &&
    state.status !== 'deploying' &&
    !toConfirm &&
    !inProgress(deployments[0]?.status);

  return (
    <div class="page">
      <div class="head">
        <h1>Deploy Log</h1>
        <span
          data-testid="badge"
          role="status"
          class="badge"
          style={{ background: badge.background, color: badge.color }}
        >
          {badge.label}
        </span>
      </div>

      {showsInfoLine(state) && deployed && (
        <div
          data-testid="info"
          style={{ fontSize: 12, color: 'var(--text-muted)', marginBottom: 8, flexShrink: 0 }}
        >
          <span style={{ color: 'var(--text-name)' }}>{deployed.siteName}</span>
          {' on '}
          <span style={{ color: 'var(--text-name)' }}>{deployed.serverName}</span>
          {state.summary !== '' && (
            <span style={{ marginLeft: 8, color: 'var(--text-faint)' }}>{state.summary}</span>
          )}
          {state.forgeWord !== '' && (
            <span data-testid="forge-word" style={{ marginLeft: 8 }}>
              Forge status: {state.forgeWord}
            </span>
          )}
          <span data-testid="wait-notice" role="status" style={{ marginLeft: notice ? 8 : 0 }}>
            {notice}
          </span>
        </div>
      )}

      {toConfirm && (
        <div
          class="box confirm"
          role="group"
          aria-labelledby="confirm-question"
          aria-describedby="confirm-detail"
        >
          <p id="confirm-question">
            {'Deploy '}
            <strong class="site">{toConfirm.siteName}</strong>
            {' on '}
            <strong>{toConfirm.serverName}</strong>?
          </p>
          <p id="confirm-detail">This will trigger a deployment via Laravel Forge.</p>
          <div class="buttons">
            <button
              type="button"
              class="quiet"
              ref={cancelButton}
              onClick={() => {
                controller.cancel();
                pane.current?.focus();
              }}
            >
              Cancel
            </button>
            <button
              type="button"
              class="main"
              onClick={() => {
                controller.deploy();
                pane.current?.focus();
              }}
            >
              Deploy
            </button>
          </div>
        </div>
      )}

      {site && state.resetAsk !== null && (
        <div class="box" role="group" aria-labelledby="reset-question">
          <p id="reset-question">
            Forge still shows a deployment of {site.siteName} running after {state.resetAsk}{' '}
            minutes. Reset its state at Forge?
          </p>
          <div class="buttons">
            <button type="button" class="quiet" ref={resetCancel} onClick={controller.cancelReset}>
              Cancel
            </button>
            <button type="button" class="main" onClick={controller.confirmReset}>
              Reset
            </button>
          </div>
        </div>
      )}

      {(idle || stuck !== null || state.notice !== '') && (
        <div class="buttons actions">
          {idle && (
            <button type="button" class="quiet" onClick={controller.deployAgain}>
              Deploy Again
            </button>
          )}
          {stuck !== null && state.resetAsk === null && (
            <button type="button" class="quiet" onClick={() => controller.askReset(stuck)}>
              Reset Deployment State
            </button>
          )}
          <span role="status">{state.notice}</span>
        </div>
      )}

      {viewing && (
        <div class="buttons actions">
          <h2 id="viewing-title">Log of the deployment of {viewing.started}</h2>
          <button type="button" class="quiet" onClick={controller.backToCurrent}>
            Back to Current
          </button>
        </div>
      )}

      <div class="pane-wrap">
        <div
          data-testid="log"
          ref={pane}
          role="log"
          aria-label={viewing ? undefined : 'Deployment log'}
          aria-labelledby={viewing ? 'viewing-title' : undefined}
          tabIndex={0}
          onScroll={onScroll}
          class="pane"
        >
          {viewing ? (
            <LogText log={viewing.log ?? ''} />
          ) : (
            <>
              {waiting !== null && <span class="waiting">{waiting}</span>}
              <LogText log={state.log} />
            </>
          )}
          <div aria-hidden="true" />
        </div>
        {readingAbove && (
          <button type="button" onClick={jumpToEnd} class="jump">
            Jump to end ↓
          </button>
        )}
      </div>

      {site && deployments.length > 0 && (
        <section class="past">
          <h2 id="history-title">History</h2>
          <HistoryList
            deployments={deployments}
            followedId={state.followedId}
            viewingId={viewing?.id ?? null}
            now={now}
            onChoose={controller.choose}
          />
        </section>
      )}

      <div role="alert" style={{ flexShrink: 0 }}>
        {state.error !== '' && (
          <div class="error-box">
            <pre data-testid="error">{state.error}</pre>
          </div>
        )}
      </div>
    </div>
  );
}
