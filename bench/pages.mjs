// Page figures: the Brotli size of the script bundle, the keystroke-to-painted-frame time of the
// Settings search with 5,000 cached sites, and the time the Deploy Log takes to show a new 2 MB
// log. Usage: node bench/pages.mjs <built pages folder>
import { createReadStream, existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const pagesDir = resolve(process.argv[2] ?? join(root, 'web', 'dist'));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function bundleSize() {
  const assets = join(pagesDir, 'assets');
  const bundle = readdirSync(assets).find((name) => name.endsWith('.js'));
  const compressed = brotliCompressSync(readFileSync(join(assets, bundle)), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
  });
  return compressed.length / 1024;
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
async function servePages() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    let file = normalize(join(pagesDir, path));
    if (!file.startsWith(pagesDir + sep) || !existsSync(file) || !statSync(file).isFile()) {
      file = join(pagesDir, 'index.html');
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'text/html' });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Native stand-in: answers from a table; `deploy_poll` answers with whatever the bench puts in
// window.__nextLog, stamping the moment the page receives it.
function fakeNative(answers) {
  window.webkit = {
    messageHandlers: {
      quaylight: {
        postMessage(message) {
          if (message.kind !== 'invoke') return Promise.resolve(null);
          if (message.command === 'deploy_poll') {
            return new Promise((resolve) => {
              window.__answerPoll = () => {
                window.__answeredAt = performance.now();
                resolve({ log: window.__nextLog, status: 'deploying', deployment: null });
              };
            });
          }
          return Promise.resolve(answers[message.command] ?? null);
        },
      },
    },
  };
}

// Resolves after the frame that follows now has been painted.
const afterNextPaint = () =>
  new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0)));

async function settingsSearch(browser, origin) {
  const servers = Array.from({ length: 200 }, (_, s) => ({ id: s + 1, name: `server-${s + 1}`, ip_address: `10.1.${s >> 8}.${s & 255}` }));
  const sites = Array.from({ length: 5000 }, (_, i) => ({
    id: 1000 + i,
    server_id: (i % 200) + 1,
    name: `app-${i}.example.com`,
    repository: `acme/app-${i}`,
    repository_branch: i % 3 ? 'main' : null,
  }));
  const preferences = { selectAll: false, selectedSiteIds: sites.filter((_, i) => i % 7 === 0).map((s) => s.id), cachedServers: servers, cachedSites: sites };
  const page = await browser.newPage({ viewport: { width: 520, height: 600 } });
  await page.addInitScript(fakeNative, { get_token: 'token', get_preferences: preferences });
  await page.goto(`${origin}/index.html?view=settings`);
  await page.getByText('200 servers, 5000 sites cached.').waitFor();
  await page.evaluate(() => {
    window.__times = [];
    document.addEventListener('keydown', (event) => {
      const start = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__times.push(performance.now() - start), 0));
    }, true);
  });
  const search = page.getByPlaceholder('Search sites...');
  await search.focus();
  // Narrowing and widening again, down to one site and back to all 5,000.
  for (let round = 0; round < 3; round += 1) {
    for (const key of ['a', 'p', 'p', '-', '1', '2', '3', '4', 'Backspace', 'Backspace', 'Backspace', 'Backspace', 'Backspace', 'Backspace', 'Backspace', 'Backspace']) {
      const before = await page.evaluate(() => window.__times.length);
      await page.keyboard.press(key);
      await page.waitForFunction((count) => window.__times.length > count, before);
    }
  }
  const times = await page.evaluate(() => window.__times);
  if (process.env.PAGES_BENCH_DETAIL) console.error(times.map((t) => t.toFixed(0)).join(' '));
  await page.close();
  return median(times);
}

async function logReplace(browser, origin) {
  const page = await browser.newPage({ viewport: { width: 600, height: 450 } });
  const request = { serverId: 1, serverName: 'server-1', siteId: 2, siteName: 'app.example.com' };
  await page.addInitScript(fakeNative, { take_pending_deploy: request, deploy_start: {} });
  await page.goto(`${origin}/index.html?view=deploy-log`);
  await page.getByRole('button', { name: 'Deploy' }).click();
  const makeLog = (tag) =>
    Array.from({ length: 20000 }, (_, i) => `${tag} ${String(i).padStart(6, '0')} ${'x'.repeat(90)}`).join('\n');
  const times = [];
  for (let round = 0; round < 7; round += 1) {
    const log = makeLog(round % 2 ? 'odd ' : 'even');
    await page.waitForFunction(() => typeof window.__answerPoll === 'function');
    const took = await page.evaluate(
      async ([text, waitCode]) => {
        window.__nextLog = text;
        const answer = window.__answerPoll;
        window.__answerPoll = undefined;
        answer();
        const painted = await new Function(`return (${waitCode})()`)();
        return painted - window.__answeredAt;
      },
      [log, afterNextPaint.toString()],
    );
    // The first answer fills an empty pane; the rest replace a 2 MB log with another.
    if (round > 0) times.push(took);
  }
  await page.close();
  return median(times);
}

const server = await servePages();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  console.log(`bundle: ${bundleSize().toFixed(1)} KB brotli`);
  console.log(`settings-search: ${(await settingsSearch(browser, server.origin)).toFixed(1)} ms per keystroke (5000 sites)`);
  console.log(`log-replace: ${(await logReplace(browser, server.origin)).toFixed(1)} ms (2 MB)`);
} finally {
  await browser.close();
  server.close();
}
