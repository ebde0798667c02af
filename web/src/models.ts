// The JSON forms of the native records, limited to the fields the pages read.

export interface Server {
  id: number;
  name: string;
  ip_address: string | null;
  // Absent in preferences written before organizations existed; null for a legacy API base.
  organization_slug?: string | null;
  organization_name?: string | null;
  // The key of the user's Forge account the server was listed for.
  account?: string;
}

export interface Site {
  id: number;
  server_id: number;
  name: string;
  repository: string | null;
  repository_branch: string | null;
  account?: string;
}

export interface Preferences {
  selectAll: boolean;
  selectedSiteIds: number[];
  cachedServers: Server[];
  cachedSites: Site[];
  // Added later: a record stored before it has none, which means off.
  watch_deployments?: boolean;
  // Each account's own selection; `selectedSiteIds` is the first account's.
  accounts?: { key: string; name: string; selectedSiteIds: number[] }[];
}

// One of the user's Forge accounts as `get_accounts` describes it.
export interface Account {
  key: string;
  name: string;
  organizations: string[];
  hasToken: boolean;
  // Why Forge refuses the token, as the core words it; null while it is accepted.
  problem: string | null;
  // The sites whose deployments the program follows for this account.
  deploying: string[];
}

export interface Accounts {
  // What the user knows the secret store as ("keyring", "Keychain").
  store: string;
  accounts: Account[];
}

export interface DeployRequest {
  serverId: number;
  serverName: string;
  siteId: number;
  siteName: string;
  // The site's organization, handed back with deploy_start and deploy_poll (server ids are
  // unique only within one organization).
  organization?: string;
  // The user's Forge account the site belongs to (its key), handed back the same way.
  account?: string;
  // A deployment the program already follows (the click on its notification): shown, not
  // confirmed again.
  follow?: boolean;
  // The deployment a notification was about: a followed request polls that very deployment
  // rather than the site's newest one.
  deploymentId?: number;
}

export interface Deployment {
  id?: number;
  // Forge's own status word, verbatim.
  status?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  commit_hash: string | null;
  commit_author: string | null;
  commit_message: string | null;
}

// A site's last deployments, newest first, and whether Forge's API can reset a stuck state.
export interface History {
  deployments: Deployment[];
  canReset: boolean;
}

export type PollStatus = 'deploying' | 'finished' | 'failed' | 'cancelled' | 'unknown';

export interface DeployPollResult {
  log: string;
  status: PollStatus;
  deployment: Deployment | null;
  // Seconds Forge asked the program to wait; null (or absent) normally.
  retry_after?: number | null;
}
