import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { splitLines } from './chunks';
import { createDeployLogController } from './controller';
import { badges, initialDeployState, placeholder, showsInfoLine } from './state';

const ACCENT = '#00e5ff';
const LINES_PER_CHUNK = 50;
const LINE_HEIGHT_PX = 12 * 1.7;

// The log as plain text in blocks of lines: the browser lays out only the blocks near the
// visible part, so that replacing a log of megabytes stays quick.
function LogText({ log }: { log: string }) {
  const chunks = useMemo(() => splitLines(log, LINES_PER_CHUNK), [log]);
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

export function DeployLogPage({ bridge }: { bridge: Bridge }) {
  const [state, setState] = useState(initialDeployState);
  const controller = useMemo(() => createDeployLogController(bridge, setState), [bridge]);
  const endOfLog = useRef<HTMLDivElement>(null);
  const shownLog = useRef(state.log);

  useEffect(() => controller.start(), [controller]);

  // Only a changed log scrolls: a poll that brings the same text leaves the user's scroll alone.
  useEffect(() => {
    if (shownLog.current === state.log) return;
    shownLog.current = state.log;
    endOfLog.current?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }, [state.log]);

  const badge = badges[state.status];
  const waiting = placeholder(state);
  const deployed = state.deployed;
  const toConfirm = state.status === 'confirming' ? state.toConfirm : null;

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
        <h1 style={{ fontSize: 16, fontWeight: 700, color: ACCENT, margin: 0 }}>Deploy Log</h1>
        <span
          data-testid="badge"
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
          style={{ fontSize: 12, color: '#888', marginBottom: 8, flexShrink: 0 }}
        >
          <span style={{ color: '#ccc' }}>{deployed.siteName}</span>
          {' on '}
          <span style={{ color: '#ccc' }}>{deployed.serverName}</span>
          {state.summary !== '' && (
            <span style={{ marginLeft: 8, color: '#555' }}>{state.summary}</span>
          )}
        </div>
      )}

      {toConfirm && (
        <div
          style={{
            background: '#1a1a2e',
            border: '1px solid #333',
            borderRadius: 8,
            padding: 16,
            marginBottom: 12,
            flexShrink: 0,
          }}
        >
          <p style={{ color: '#e0e0e0', fontSize: 14, marginBottom: 4 }}>
            {'Deploy '}
            <strong style={{ color: ACCENT }}>{toConfirm.siteName}</strong>
            {' on '}
            <strong>{toConfirm.serverName}</strong>?
          </p>
          <p style={{ color: '#888', fontSize: 12, marginBottom: 12 }}>
            This will trigger a deployment via Laravel Forge.
          </p>
          <div style={{ display: 'flex', gap: 8 }}>
            <button
              type="button"
              onClick={() => controller.cancel()}
              style={{
                padding: '6px 16px',
                background: 'transparent',
                border: '1px solid #555',
                borderRadius: 6,
                color: '#aaa',
                fontSize: 13,
                cursor: 'pointer',
              }}
            >
              Cancel
            </button>
            <button
              type="button"
              onClick={() => controller.deploy()}
              style={{
                padding: '6px 16px',
                background: ACCENT,
                border: 'none',
                borderRadius: 6,
                color: '#0a0a1a',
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

      <div
        data-testid="log"
        style={{
          flex: '1 1 0',
          minHeight: 0,
          overflowY: 'auto',
          overflowX: 'hidden',
          background: '#0a0a1a',
          border: '1px solid #1a1a2e',
          borderRadius: 8,
          padding: 12,
          fontFamily: 'monospace',
          fontSize: 12,
          lineHeight: 1.7,
          color: '#e0e0e0',
          whiteSpace: 'pre-wrap',
          wordBreak: 'break-word',
          overflowWrap: 'anywhere',
        }}
      >
        {waiting !== null && <span style={{ color: '#555', fontStyle: 'italic' }}>{waiting}</span>}
        <LogText log={state.log} />
        <div ref={endOfLog} />
      </div>

      {state.error !== '' && (
        <div
          style={{
            marginTop: 8,
            padding: 8,
            background: '#1a0000',
            border: '1px solid #b71c1c',
            borderRadius: 6,
            flexShrink: 0,
          }}
        >
          <pre
            data-testid="error"
            style={{
              color: '#ff8a80',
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
  );
}
