import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { splitLines } from './chunks';
import { createDeployLogController } from './controller';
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

  const toConfirm = state.status === 'confirming' ? state.toConfirm : null;

  // A confirmation takes the focus on Cancel, so that a stray Enter never deploys. Both run
  // right after the render, before anything else can reach the new confirmation.
  useLayoutEffect(() => {
    if (toConfirm) cancelButton.current?.focus();
  }, [toConfirm]);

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

  return (
    <div
      style={{
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        padding: 16,
        overflow: 'hidden',
      }}
    >
      <div
        style={{
          display: 'flex',
          justifyContent: 'space-between',
          alignItems: 'center',
          marginBottom: 8,
          flexShrink: 0,
        }}
      >
        <h1 style={{ fontSize: 16, fontWeight: 700, color: 'var(--accent-text)', margin: 0 }}>
          Deploy Log
        </h1>
        <span
          data-testid="badge"
          role="status"
          style={{
            display: 'inline-block',
            padding: '3px 10px',
            borderRadius: 12,
            fontSize: 11,
            fontWeight: 600,
            background: badge.background,
            color: badge.color,
          }}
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
          role="group"
          aria-labelledby="confirm-question"
          aria-describedby="confirm-detail"
          style={{
            background: 'var(--surface)',
            border: '1px solid var(--surface-border)',
            borderRadius: 8,
            padding: 16,
            marginBottom: 12,
            flexShrink: 0,
          }}
        >
          <p id="confirm-question" style={{ color: 'var(--text)', fontSize: 14, marginBottom: 4 }}>
            {'Deploy '}
            <strong style={{ color: 'var(--accent-text)' }}>{toConfirm.siteName}</strong>
            {' on '}
            <strong>{toConfirm.serverName}</strong>?
          </p>
          <p
            id="confirm-detail"
            style={{ color: 'var(--text-muted)', fontSize: 12, marginBottom: 12 }}
          >
            This will trigger a deployment via Laravel Forge.
          </p>
          <div style={{ display: 'flex', gap: 8 }}>
            <button
              type="button"
              ref={cancelButton}
              onClick={() => {
                controller.cancel();
                pane.current?.focus();
              }}
              style={{
                padding: '6px 16px',
                background: 'transparent',
                border: '1px solid var(--control-border)',
                borderRadius: 6,
                color: 'var(--button-quiet-text)',
                fontSize: 13,
                cursor: 'pointer',
              }}
            >
              Cancel
            </button>
            <button
              type="button"
              onClick={() => {
                controller.deploy();
                pane.current?.focus();
              }}
              style={{
                padding: '6px 16px',
                background: 'var(--accent)',
                border: 'none',
                borderRadius: 6,
                color: 'var(--on-accent)',
                fontWeight: 600,
                fontSize: 13,
                cursor: 'pointer',
              }}
            >
              Deploy
            </button>
          </div>
        </div>
      )}

      <div style={{ position: 'relative', flex: '1 1 0', minHeight: 0, display: 'flex' }}>
        <div
          data-testid="log"
          ref={pane}
          role="log"
          aria-label="Deployment log"
          tabIndex={0}
          onScroll={onScroll}
          style={{
            flex: '1 1 0',
            minHeight: 0,
            overflowY: 'auto',
            overflowX: 'hidden',
            background: 'var(--log-bg)',
            border: '1px solid var(--log-border)',
            borderRadius: 8,
            padding: 12,
            fontFamily: 'monospace',
            fontSize: 12,
            lineHeight: 1.7,
            color: 'var(--text)',
            whiteSpace: 'pre-wrap',
            wordBreak: 'break-word',
            overflowWrap: 'anywhere',
          }}
        >
          {waiting !== null && (
            <span style={{ color: 'var(--text-faint)', fontStyle: 'italic' }}>{waiting}</span>
          )}
          <LogText log={state.log} />
          <div aria-hidden="true" />
        </div>
        {readingAbove && (
          <button
            type="button"
            onClick={jumpToEnd}
            style={{
              position: 'absolute',
              right: 16,
              bottom: 10,
              padding: '4px 10px',
              background: 'var(--surface)',
              border: '1px solid var(--control-border)',
              borderRadius: 12,
              color: 'var(--accent-text)',
              fontSize: 11,
              fontWeight: 600,
              cursor: 'pointer',
            }}
          >
            Jump to end ↓
          </button>
        )}
      </div>

      <div role="alert" style={{ flexShrink: 0 }}>
        {state.error !== '' && (
          <div
            style={{
              marginTop: 8,
              padding: 8,
              background: 'var(--error-box-bg)',
              border: '1px solid var(--error-box-border)',
              borderRadius: 6,
            }}
          >
            <pre
              data-testid="error"
              style={{
                color: 'var(--error-box-text)',
                fontSize: 12,
                fontFamily: 'monospace',
                margin: 0,
                whiteSpace: 'pre-wrap',
                wordBreak: 'break-word',
              }}
            >
              {state.error}
            </pre>
          </div>
        )}
      </div>
    </div>
  );
}
