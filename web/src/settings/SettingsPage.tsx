import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { Account } from '../models';
import {
  ADD,
  createSettingsController,
  initialSettingsState,
  removalQuestion,
  shownWatchProblems,
  type Mode,
  type SettingsController,
  type SettingsState,
} from './controller';
import { countLine, shownLists } from './picker';
import { SitePicker } from './SitePicker';

export const TOKEN_PAGE = 'forge.laravel.com/profile/api';

interface Shared {
  c: SettingsController;
  state: SettingsState;
}

// Always on the page, so that a text that appears later is announced.
const Alert = ({ text }: { text?: string }) => (
  <div role="alert">{text && <p class="error">{text}</p>}</div>
);

// A form of the accounts section: a field bound to the open editor's text, or the question
// asked before a removal; Enter in the field does what the button does. One that can be
// cancelled was opened by a button: focus moves into it, and back to that button when it closes
// with focus inside.
function InlineForm({
  c,
  state,
  cancel,
  question,
  label,
  type = 'password',
  hint,
}: Shared & { cancel?: boolean; question?: string; label?: string; type?: string; hint?: string }) {
  const form = useRef<HTMLFormElement>(null);
  useLayoutEffect(() => {
    const element = form.current!;
    const opener = document.activeElement as HTMLElement | null;
    if (!cancel) return;
    (element.firstElementChild as HTMLElement).focus();
    return () => {
      if (element.contains(document.activeElement)) opener?.focus();
    };
  }, []);
  return (
    <form
      ref={form}
      class="inline"
      onSubmit={(event) => {
        event.preventDefault();
        void c.submit();
      }}
      onKeyDown={(event) => cancel && event.key === 'Escape' && c.cancel()}
    >
      {question ? (
        <p tabIndex={-1}>{question}</p>
      ) : (
        <input
          type={type}
          class="field"
          aria-label={label}
          aria-describedby={hint}
          placeholder={type === 'password' ? 'Paste your Forge API token' : undefined}
          autoComplete="off"
          spellcheck={false}
          value={state.draft}
          onInput={(event) => c.edit(event.currentTarget.value)}
        />
      )}
      <button type="submit" class="primary">
        {question ? 'Remove' : 'Save'}
      </button>
      {cancel && (
        <button type="button" class="secondary" onClick={() => c.cancel()}>
          Cancel
        </button>
      )}
    </form>
  );
}

// The token field of a new account: the only thing of the section while there is none.
function TokenForm({ c, state, cancel }: Shared & { cancel?: boolean }) {
  return (
    <>
      <p id="token-hint" class="hint">
        Generate a token at {TOKEN_PAGE} with the scopes organization:view, server:view and
        site:manage-deploys.
      </p>
      <InlineForm c={c} state={state} cancel={cancel} label="Forge API token" hint="token-hint" />
      {/* The line keeps its room while empty, so that nothing below moves when it shows. */}
      <div role="status" class="slot">
        {state.tokenSaved && <p class="ok">Token saved to {state.store}.</p>}
      </div>
      <Alert text={state.errors[ADD]} />
    </>
  );
}

function AccountRow({ c, state, account }: Shared & { account: Account }) {
  const { key, name, problem } = account;
  const mode = state.editing?.key === key ? state.editing.mode : null;
  const action = (label: string, to: Mode) => (
    <button class="secondary" aria-label={`${label}: ${name}`} onClick={() => c.open(key, to)}>
      {label}
    </button>
  );
  return (
    <li class="account" aria-label={name}>
      <strong>{name}</strong>
      <p class="hint">{account.organizations.join(', ')}</p>
      <p role="status" class={problem ? 'error' : account.hasToken ? 'ok' : 'hint'}>
        {problem ??
          (account.hasToken ? `Token saved to ${state.store}.` : `No token in the ${state.store}.`)}
      </p>
      <div class="buttons">
        {action('Rename', 'rename')}
        {action('Replace Token', 'replace')}
        {action('Remove', 'remove')}
      </div>
      {mode && (
        <InlineForm
          key={mode}
          c={c}
          state={state}
          cancel
          question={mode === 'remove' ? removalQuestion(account, state.store) : undefined}
          label={`New ${mode === 'rename' ? 'name' : 'token'} for ${name}`}
          type={mode === 'rename' ? 'text' : 'password'}
        />
      )}
      <Alert text={state.errors[key]} />
    </li>
  );
}

export function SettingsPage({ bridge }: { bridge: Bridge }) {
  const [state, setState] = useState(initialSettingsState);
  const c = useMemo(() => createSettingsController(bridge, setState), [bridge]);

  useEffect(() => c.start(), [c]);

  const { accounts } = state;
  const shown = useMemo(
    () =>
      shownLists(
        accounts.map((a) => a.key),
        state.servers,
        state.sites,
      ),
    [accounts, state.servers, state.sites],
  );
  const names = useMemo(
    () => (accounts.length > 1 ? new Map(accounts.map((a) => [a.key, a.name])) : undefined),
    [accounts],
  );
  const watchProblems = shownWatchProblems(state);

  return (
    <div class="settings">
      <h1>Quaylight Settings</h1>
      <p class="hint subtitle">Connected to Laravel Forge API</p>

      <section>
        <h2 id="accounts-heading">Forge Accounts</h2>
        {accounts.length === 0 ? (
          <TokenForm c={c} state={state} />
        ) : (
          <>
            <ul aria-labelledby="accounts-heading">
              {accounts.map((account) => (
                <AccountRow key={account.key} c={c} state={state} account={account} />
              ))}
            </ul>
            <button class="secondary" onClick={() => c.open(ADD, 'add')}>
              Add Account
            </button>
            {state.editing?.mode === 'add' && <TokenForm c={c} state={state} cancel />}
          </>
        )}
      </section>

      {/* Before the site list, so that the keyboard reaches it without passing every site. */}
      <section>
        <h2>Servers &amp; Sites</h2>
        <button class="primary" disabled={state.fetching} onClick={() => void c.refresh()}>
          {state.fetching ? 'Fetching from Forge...' : 'Refresh from Forge'}
        </button>
        <Alert text={state.errors['']} />
        <p role="status" class="hint count">
          {countLine(shown.servers.length, shown.sites.length)}
        </p>
      </section>

      <section>
        <h2>Menu Visibility</h2>
        <label class="check">
          <input type="checkbox" checked={state.showAll} onChange={() => c.toggleShowAll()} />
          Show all sites in tray menu
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={state.watchDeployments}
            aria-describedby="watch-hint watch-problems"
            onChange={() => c.toggleWatch()}
          />
          Watch deployments started elsewhere
        </label>
        <div class="watch">
          <p id="watch-hint" class="hint">
            Deployments of the sites in the menu started by a push, the Forge dashboard or a
            teammate show in the tray and are told when they end.
          </p>
          {/* Always present, so that a problem that appears later is announced. */}
          <div id="watch-problems" role="status">
            {watchProblems.map((problem, index) => (
              <p key={index} class="error">
                {problem}
              </p>
            ))}
          </div>
        </div>
        {!state.showAll && (
          <>
            <div class="buttons select">
              <button class="secondary" onClick={() => c.selectAll()}>
                Select All
              </button>
              <button class="secondary" onClick={() => c.clearAll()}>
                Clear All
              </button>
            </div>
            <SitePicker
              servers={shown.servers}
              sites={shown.sites}
              selected={state.selected}
              names={names}
              onToggle={c.toggleSite}
            />
          </>
        )}
      </section>
    </div>
  );
}
