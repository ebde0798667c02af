import type { JSX } from 'preact';

type Style = JSX.CSSProperties;

// The colours are the stylesheet's properties, so that both palettes apply.
export const textField: Style = {
  padding: '8px 12px',
  background: 'var(--surface)',
  border: '1px solid var(--control-border)',
  borderRadius: 6,
  color: 'var(--text)',
  fontSize: 13,
  outline: 'none',
};

export const primaryButton: Style = {
  padding: '8px 16px',
  background: 'var(--accent)',
  color: 'var(--on-accent)',
  border: 'none',
  borderRadius: 6,
  fontWeight: 600,
  fontSize: 13,
  cursor: 'pointer',
};

export const secondaryButton: Style = {
  padding: '6px 12px',
  background: 'transparent',
  color: 'var(--accent-text)',
  border: '1px solid var(--accent-border)',
  borderRadius: 6,
  fontSize: 12,
  cursor: 'pointer',
};

export const sectionHeading: Style = {
  fontSize: 13,
  fontWeight: 600,
  textTransform: 'uppercase',
  letterSpacing: '1px',
  color: 'var(--text-muted)',
  marginBottom: 12,
};

export const errorLine: Style = { color: 'var(--error-text)', fontSize: 12, marginTop: 6 };

// One line of status text under a control, with its height kept while it says nothing.
export const statusSlot: Style = { fontSize: 12, lineHeight: '18px', minHeight: 18, marginTop: 6 };

// A check box with its label, the whole row clickable.
export const checkRow: Style = {
  display: 'flex',
  alignItems: 'center',
  gap: 8,
  fontSize: 14,
  color: 'var(--text)',
  cursor: 'pointer',
};
