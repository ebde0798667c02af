import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const pagesDir = resolve(process.env.QUAYLIGHT_PAGES_DIR ?? join(webDir, 'dist'));
export const resultsDir = join(webDir, 'test-results');

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

// Serves the built pages the way the native side does: unknown paths get the document.
export async function servePages(): Promise<{ origin: string; close(): Promise<void> }> {
  if (!existsSync(join(pagesDir, 'index.html'))) throw new Error(`no built pages in ${pagesDir}`);
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    let file = normalize(join(pagesDir, path));
    if (!file.startsWith(pagesDir + sep) || !existsSync(file) || !statSync(file).isFile()) {
      file = join(pagesDir, 'index.html');
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'text/html' });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The built pages served and one Chromium for the tests of the calling `describe` block: both
// start before its first test and close after its last.
export function pagesInChromium(): { browser(): Browser; origin(): string } {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof servePages>> | undefined;
  beforeAll(async () => {
    server = await servePages();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    browser: () => browser!,
    origin: () => server!.origin,
  };
}

// Each page is a script of its own, loaded after the document: waits until it has drawn. Polled
// from here, since a paused clock also holds the page's own timers.
export async function pageShown(page: Page): Promise<void> {
  for (let tries = 0; tries < 400; tries += 1) {
    const drawn = await page.evaluate(
      () => (document.getElementById('root')?.childElementCount ?? 0) > 0,
    );
    if (drawn) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  throw new Error('the page never drew');
}

// The Deploy Log in a new dark context (the pages' own look) with a paused clock: timers fire
// only when a test advances it. The page has run its first 100 ms.
export async function openDeployLogPaused(
  browser: Browser,
  origin: string,
): Promise<{ context: BrowserContext; page: Page; native: FakeNative }> {
  const context = await browser.newContext({
    viewport: { width: 600, height: 560 },
    colorScheme: 'dark',
  });
  const page = await context.newPage();
  await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2025-01-01T00:00:01Z'));
  const native = await FakeNative.install(page);
  await page.goto(`${origin}/index.html?view=deploy-log`);
  await pageShown(page);
  await page.clock.runFor(100);
  return { context, page, native };
}

export type Answer = { value: unknown } | { error: string };

// The fake native end, installed before any page script runs. Calls whose command has an
// automatic answer settle at once; the others wait until the test answers them.
function installFakeNative(auto: Record<string, Answer>) {
  type Pending = { resolve(value: unknown): void; reject(reason: unknown): void };
  const state = {
    calls: [] as { kind: string; command?: string; args?: unknown; event?: string }[],
    pending: {} as Record<string, Pending[]>,
  };
  const settle = (answer: Answer, pending: Pending) => {
    if ('error' in answer) pending.reject(new Error(answer.error));
    else pending.resolve(answer.value);
  };
  (window as unknown as { __fake: unknown }).__fake = {
    state,
    outstanding: (command: string) => state.pending[command]?.length ?? 0,
    answer(command: string, answer: Answer) {
      const next = state.pending[command]?.shift();
      if (!next) throw new Error(`no outstanding ${command}`);
      settle(answer, next);
    },
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      quaylight: {
        postMessage(message: { kind: string; command?: string; args?: unknown; event?: string }) {
          state.calls.push(JSON.parse(JSON.stringify(message)));
          if (message.kind !== 'invoke') return Promise.resolve(null);
          const command = message.command as string;
          return new Promise((resolve, reject) => {
            const pending = { resolve, reject };
            if (auto[command]) settle(auto[command], pending);
            else (state.pending[command] ??= []).push(pending);
          });
        },
      },
    },
  };
}

export class FakeNative {
  constructor(readonly page: Page) {}

  static async install(page: Page, auto: Record<string, Answer> = {}): Promise<FakeNative> {
    await page.addInitScript(installFakeNative, auto);
    return new FakeNative(page);
  }

  calls(): Promise<{ kind: string; command?: string; args?: unknown; event?: string }[]> {
    return this.page.evaluate(() => (window as any).__fake.state.calls);
  }

  async commands(): Promise<string[]> {
    return (await this.calls()).filter((c) => c.kind === 'invoke').map((c) => c.command as string);
  }

  async invoked(command: string): Promise<unknown[]> {
    return (await this.calls()).filter((c) => c.command === command).map((c) => c.args);
  }

  // Waits for the page to call `command`, then answers the oldest outstanding call.
  async answer(command: string, answer: Answer): Promise<void> {
    await this.page.waitForFunction(
      (name) => (window as any).__fake.outstanding(name) > 0,
      command,
    );
    await this.page.evaluate(([name, reply]) => (window as any).__fake.answer(name, reply), [
      command,
      answer,
    ] as const);
  }

  resolve(command: string, value: unknown = null): Promise<void> {
    return this.answer(command, { value });
  }

  reject(command: string, error: string): Promise<void> {
    return this.answer(command, { error });
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([name, data]) => (window as any).__quaylight_event(name, data), [
      event,
      payload,
    ] as const);
  }
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(resultsDir, { recursive: true });
  await page.screenshot({ path: join(resultsDir, `${name}.png`) });
}

// Two Forge accounts as the native side describes them: both see the organization "Shared",
// which the page lists once, under the first; their own servers and sites share ids.
export const twoAccounts = (() => {
  const server = (id: number, name: string, account: string, org: string, ip: string | null) => ({
    id,
    name,
    ip_address: ip,
    organization_slug: org.toLowerCase(),
    organization_name: org,
    account,
  });
  const site = (id: number, serverId: number, name: string, account: string) => ({
    id,
    server_id: serverId,
    name,
    repository: null,
    repository_branch: 'main',
    account,
  });
  const accounts = {
    store: 'keyring',
    accounts: [
      {
        key: 'a1',
        name: 'Ada Lovelace',
        organizations: ['Acme', 'Shared'],
        hasToken: true,
        problem: null,
        deploying: [],
      },
      {
        key: 'a2',
        name: 'Client Co',
        organizations: ['Client Co', 'Shared'],
        hasToken: true,
        problem: 'Invalid or expired API token',
        deploying: ['client.example.com', 'shared.example.com'],
      },
    ],
  };
  const preferences = {
    selectAll: false,
    selectedSiteIds: [31],
    accounts: [
      { key: 'a1', name: 'Ada Lovelace', ownTokenItem: false, selectedSiteIds: [31] },
      { key: 'a2', name: 'Client Co', ownTokenItem: true, selectedSiteIds: [] },
    ],
    cachedServers: [
      server(1, 'Production', 'a1', 'Acme', '203.0.113.10'),
      server(3, 'Shared box', 'a1', 'Shared', null),
      server(1, 'client_web', 'a2', 'Client Co', '198.51.100.7'),
      server(3, 'Shared box', 'a2', 'Shared', null),
    ],
    cachedSites: [
      site(11, 1, 'shop.example.com', 'a1'),
      site(31, 3, 'shared.example.com', 'a1'),
      site(11, 1, 'client.example.com', 'a2'),
      site(31, 3, 'shared.example.com', 'a2'),
    ],
    watch_deployments: false,
  };
  return { accounts, preferences };
})();
