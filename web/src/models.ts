// The JSON forms of the native records, limited to the fields the pages read.

export interface Server {
  id: number;
  name: string;
  ip_address: string | null;
}

export interface Site {
  id: number;
  server_id: number;
  name: string;
  repository: string | null;
  repository_branch: string | null;
}

export interface Preferences {
  selectAll: boolean;
  selectedSiteIds: number[];
  cachedServers: Server[];
  cachedSites: Site[];
}

export interface DeployRequest {
  serverId: number;
  serverName: string;
  siteId: number;
  siteName: string;
}

export interface Deployment {
  commit_hash: string | null;
  commit_author: string | null;
  commit_message: string | null;
}

export type PollStatus = 'deploying' | 'finished' | 'failed' | 'unknown';

export interface DeployPollResult {
  log: string;
  status: PollStatus;
  deployment: Deployment | null;
}
