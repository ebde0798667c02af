import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { createSettingsController, initialSettingsState, shownWatchProblems } from './controller';
import { countLine } from './picker';
import { SitePicker } from './SitePicker';
import {
  checkRow,
  errorLine,
  primaryButton,
  secondaryButton,
  sectionHeading,
  statusSlot,
  textField,
} from './styles';

export const TOKEN_PAGE = 'forge.laravel.com/profile/api';

export function SettingsPage({ bridge }: { bridge: Bridge }) {
  const [state, setState] = useState(initialSettingsState);
  const controller = useMemo(() => createSettingsController(bridge, setState), [bridge]);

  useEffect(() => controller.start(), [controller]);

  const watchProblems = shownWatchProblems(state);

  return (
    <div style={{ padding: 24, maxWidth: 480, margin: '0 auto' }}>
      <h1
        style={{
          fontSize: 20,
          fontWeight: 700,
          color: 'var(--accent-text)',
          letterSpacing: '0.5px',
          marginBottom: 4,
        }}
      >
        Quaylight Settings
      </h1>
      <p style={{ color: 'var(--text-faint)', fontSize: 12, marginBottom: 24 }}>
        Connected to Laravel Forge API
      </p>

      <section style={{ marginBottom: 32 }}>
        <h2 id="token-heading" style={sectionHeading}>
          Forge API Token
        </h2>
        <p id="token-hint" style={{ color: 'var(--text-faint)', fontSize: 12, marginBottom: 8 }}>
          Generate a token at {TOKEN_PAGE} with the scopes organization:view, server:view and
          site:manage-deploys.
        </p>
        {/* A form, so that Enter in the field saves as the button does. */}
        <form
          style={{ display: 'flex', gap: 8 }}
          onSubmit={(event) => {
            event.preventDefault();
            void controller.save();
          }}
        >
          <input
            type="password"
            placeholder="Paste your Forge API token"
            aria-labelledby="token-heading"
            aria-describedby="token-hint"
            autoComplete="off"
            spellcheck={false}
            value={state.tokenText}
            onInput={(event) => controller.editToken(event.currentTarget.value)}
            style={{ ...textField, flex: 1, minWidth: 0 }}
          />
          <button type="submit" style={primaryButton}>
            Save
          </button>
        </form>
        {/* The line keeps its room while empty: the stored token arrives a moment after the
            page shows, and nothing below may move under a click on its way. */}
        <div role="status" style={statusSlot}>
          {state.tokenSaved && (
            <p style={{ color: 'var(--success-text)' }}>Token saved to Keychain.</p>
          )}
        </div>
        <div role="alert">
          {state.tokenError !== '' && <p style={errorLine}>{state.tokenError}</p>}
        </div>
      </section>

      {/* Before the site list, so that the keyboard reaches it without passing every site. */}
      <section style={{ marginBottom: 32 }}>
        <h2 style={sectionHeading}>Servers &amp; Sites</h2>
        <button
          type="button"
          style={primaryButton}
          disabled={state.fetching}
          onClick={() => void controller.refresh()}
        >
          {state.fetching ? 'Fetching from Forge...' : 'Refresh from Forge'}
        </button>
        <div role="alert">
          {state.fetchError !== '' && <p style={errorLine}>{state.fetchError}</p>}
        </div>
        <p role="status" style={{ color: 'var(--text-faint)', fontSize: 12, marginTop: 8 }}>
          {countLine(state.servers.length, state.sites.length)}
        </p>
      </section>

      <section>
        <h2 style={sectionHeading}>Menu Visibility</h2>
        <label style={{ ...checkRow, marginBottom: 16 }}>
          <input
            type="checkbox"
            checked={state.showAll}
            onChange={() => controller.toggleShowAll()}
            style={{ accentColor: 'var(--accent)' }}
          />
          Show all sites in tray menu
        </label>
        <label style={checkRow}>
          <input
            type="checkbox"
            checked={state.watchDeployments}
            aria-describedby="watch-hint watch-problems"
            onChange={() => controller.toggleWatch()}
            style={{ accentColor: 'var(--accent)' }}
          />
          Watch deployments started elsewhere
        </label>
        <div style={{ marginBottom: 16 }}>
          <p id="watch-hint" style={{ color: 'var(--text-faint)', fontSize: 12, marginTop: 4 }}>
            Deployments of the sites in the menu started by a push, the Forge dashboard or a
            teammate show in the tray and are told when they end.
          </p>
          {/* Always present, so that a problem that appears later is announced. */}
          <div id="watch-problems" role="status">
            {watchProblems.map((problem, index) => (
              <p key={index} style={{ ...errorLine, overflowWrap: 'anywhere' }}>
                {problem}
              </p>
            ))}
          </div>
        </div>
        {!state.showAll && (
          <>
            <div style={{ display: 'flex', gap: 8, marginBottom: 12 }}>
              <button type="button" style={secondaryButton} onClick={() => controller.selectAll()}>
                Select All
              </button>
              <button type="button" style={secondaryButton} onClick={() => controller.clearAll()}>
                Clear All
              </button>
            </div>
            <SitePicker
              servers={state.servers}
              sites={state.sites}
              selectedIds={state.selectedIds}
              onToggle={controller.toggleSite}
            />
          </>
        )}
      </section>
    </div>
  );
}
