import type { JSX } from 'preact';

type Style = JSX.CSSProperties;

export const ACCENT = '#00e5ff';

export const textField: Style = {
  padding: '8px 12px',
  background: '#1a1a2e',
  border: '1px solid #333',
  borderRadius: 6,
  color: '#e0e0e0',
  fontSize: 13,
  outline: 'none',
};

export const primaryButton: Style = {
  padding: '8px 16px',
  background: ACCENT,
  color: '#0a0a1a',
  border: 'none',
  borderRadius: 6,
  fontWeight: 600,
  fontSize: 13,
  cursor: 'pointer',
};

export const secondaryButton: Style = {
  padding: '6px 12px',
  background: 'transparent',
  color: ACCENT,
  border: `1px solid ${ACCENT}33`,
  borderRadius: 6,
  fontSize: 12,
  cursor: 'pointer',
};

export const sectionHeading: Style = {
  fontSize: 13,
  fontWeight: 600,
  textTransform: 'uppercase',
  letterSpacing: '1px',
  color: '#888',
  marginBottom: 12,
};

export const errorLine: Style = { color: '#ff1744', fontSize: 12, marginTop: 6 };
