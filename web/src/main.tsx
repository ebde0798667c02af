import { render } from 'preact';
import { bridge } from './bridge';
import './styles.css';

// Each window loads only its own page: the shared part (Preact, the bridge) is this script, and
// each page is a script of its own, fetched from the program's own assets.
const view = new URLSearchParams(window.location.search).get('view');
const root = document.getElementById('root');
if (root) {
  if (view === 'deploy-log') {
    void import('./deploy/DeployLogPage').then(({ DeployLogPage }) =>
      render(<DeployLogPage bridge={bridge} />, root),
    );
  } else {
    void import('./settings/SettingsPage').then(({ SettingsPage }) =>
      render(<SettingsPage bridge={bridge} />, root),
    );
  }
}
