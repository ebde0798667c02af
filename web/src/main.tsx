import { render } from 'preact';
import { bridge } from './bridge';
import { DeployLogPage } from './deploy/DeployLogPage';
import { SettingsPage } from './settings/SettingsPage';
import './styles.css';

const view = new URLSearchParams(window.location.search).get('view');
const root = document.getElementById('root');
if (root) {
  render(
    view === 'deploy-log' ? <DeployLogPage bridge={bridge} /> : <SettingsPage bridge={bridge} />,
    root,
  );
}
