// Shared set-up of the browser tests: a real Bramblecove process on a free loopback port
// with its own temporary home, storage folder and config.json, and Debian's chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const SHOT_DIR = process.env.BC_SHOT_DIR || path.join(os.tmpdir(), 'bc-e2e-shots');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const INDEX_KEYS = ['id', 'type', 'title', 'source', 'source_host', 'created', 'updated', 'status', 'summary',
  'key_points', 'keywords', 'entities', 'dates', 'category', 'notes', 'tags', 'files', 'size', 'text_chars',
  'duration', 'pages', 'error'];

// An item id for a moment `n` seconds after a fixed start, with a distinct random part.
export function itemId(n) {
  const t = new Date(Date.UTC(2025, 0, 1, 8, 0, 0) + n * 1000);
  const p = (v, w = 2) => String(v).padStart(w, '0');
  const stamp = `${t.getUTCFullYear()}${p(t.getUTCMonth() + 1)}${p(t.getUTCDate())}-` +
    `${p(t.getUTCHours())}${p(t.getUTCMinutes())}${p(t.getUTCSeconds())}`;
  return `${stamp}-${(0xa00000 + n).toString(16)}`;
}

export function stampOf(n) {
  return new Date(Date.UTC(2025, 0, 1, 8, 0, 0) + n * 1000).toISOString().replace(/\.\d{3}Z$/, '+00:00');
}

// A full item meta with the members a capture writes, overridden by `fields`.
export function makeMeta(n, fields = {}) {
  const id = itemId(n);
  return {
    id, type: 'text', title: `Item ${n}`, source: 'pasted text', source_host: '',
    created: stampOf(n), updated: stampOf(n), status: 'done', summary: '', key_points: [], keywords: [],
    entities: { people: [], organizations: [], places: [] }, dates: [], category: '', notes: '', tags: [],
    files: {}, size: 0, text_chars: 0, duration: '', pages: 0, error: '', ai: {}, origin: 'windows-app',
    ...fields,
  };
}

// Writes item folders (meta.json, content.txt, extra files) and index.json into `storage`.
export function writeItems(storage, items) {
  const index = {};
  const sorted = [...items].sort((a, b) => (a.meta.created < b.meta.created ? 1 : a.meta.created > b.meta.created ? -1 : 0));
  for (const { meta, text, files, trashed } of sorted) {
    const dir = path.join(storage, trashed ? 'trash' : 'items', meta.id);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(meta, null, 2));
    if (text !== undefined) fs.writeFileSync(path.join(dir, 'content.txt'), text);
    for (const [name, data] of Object.entries(files || {})) fs.writeFileSync(path.join(dir, name), data);
    if (trashed) continue;
    const entry = {};
    for (const k of INDEX_KEYS) if (k in meta) entry[k] = meta[k];
    index[meta.id] = entry;
  }
  fs.mkdirSync(path.join(storage, 'items'), { recursive: true });
  fs.writeFileSync(path.join(storage, 'index.json'), JSON.stringify(index, null, 2));
}

async function waitUp(base, child, log) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`the program ended (${child.exitCode}):\n${log()}`);
    try {
      const res = await fetch(base + '/app.css');
      if (res.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the program did not answer within 20 s:\n${log()}`);
}

// Starts the program. `items` are written before start; `config` overrides settings.
export async function startApp({ items = [], config = {} } = {}) {
  if (!process.env.BC_PROGRAM) throw new Error('BC_PROGRAM must name the built program');
  const program = path.resolve(process.env.BC_PROGRAM);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bc-e2e-'));
  const xdg = path.join(home, 'config');
  const storage = path.join(home, 'storage');
  fs.mkdirSync(path.join(xdg, 'Bramblecove'), { recursive: true });
  writeItems(storage, items);
  const port = await freePort();
  const cfg = {
    storage, anthropic_key: '', anthropic_model: 'claude-test-model', deepgram_key: '', openai_key: '',
    screenshot_width: 1280, screenshot_full_page: true, page_wait_ms: 2500,
    web_push_url: 'http://127.0.0.1:9/push', web_push_token: '', host: '127.0.0.1', port,
    open_browser: false, browser_path: '', ...config,
  };
  const configPath = path.join(xdg, 'Bramblecove', 'config.json');
  fs.writeFileSync(configPath, JSON.stringify(cfg, null, 2), { mode: 0o600 });
  // Outside services point at a closed loopback port: nothing leaves the machine.
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: xdg, BRAMBLECOVE_NO_MINIMIZE: '1',
    BRAMBLECOVE_ANTHROPIC_URL: 'http://127.0.0.1:9', BRAMBLECOVE_DEEPGRAM_URL: 'http://127.0.0.1:9',
    BRAMBLECOVE_OPENAI_URL: 'http://127.0.0.1:9',
    ANTHROPIC_API_KEY: '', DEEPGRAM_API_KEY: '', OPENAI_API_KEY: '',
  };
  const child = spawn(program, [], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.on('error', (e) => { out += `\n${e}`; });
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitUp(base, child, () => out);
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return {
    base, home, storage, configPath, child, log: () => out,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await gone;
        clearTimeout(t);
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.unshift('--no-sandbox');
  return chromium.launch({ executablePath: process.env.BC_CHROMIUM || '/usr/bin/chromium', args, headless: true });
}

// A fresh page that fails the test on any script error of the page.
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...opts });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// Every /api.php request the page sends, as { action, method, body, query }.
export function recordApi(page) {
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.endsWith('/api.php')) return;
    calls.push({ action: u.searchParams.get('action'), method: req.method(), body: req.postData() || '', query: u.search });
  });
  return calls;
}

export async function shot(page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOT_DIR, name + '.png'), fullPage: true });
}

// POSTs an API action from node, as the pages' own origin does.
export async function apiPost(app, action, fields) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) for (const x of [].concat(v)) body.append(k, x);
  const res = await fetch(`${app.base}/api.php?action=${action}`, {
    method: 'POST', body, headers: { Origin: app.base, 'Content-Type': 'application/x-www-form-urlencoded' },
  });
  return { status: res.status, json: await res.json() };
}

export async function apiGet(app, action, params = {}) {
  const q = new URLSearchParams({ action, ...params });
  const res = await fetch(`${app.base}/api.php?${q}`);
  return { status: res.status, json: await res.json() };
}

// Waits until `fn()` is truthy (for events seen in node, such as dialogs).
export async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Holds the page's API search requests whose query q equals `slow` until release() is called,
// so that a later request answers first. answered() resolves once the held answer has reached
// the page and the page has had time to act on it.
export async function holdSearch(page, slow) {
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/api.php?action=search*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('q') === slow) await gate;
    await route.continue();
  });
  return {
    release,
    async answered() {
      const res = await page.waitForResponse((r) => new URL(r.url()).searchParams.get('q') === slow);
      await res.finished();
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    },
  };
}

// The check that a slow answer to an earlier search changes nothing once a later one has
// answered: `askSlow` sends the search whose query is `slow` (held back), `askFast` a later
// one; once `shown` is on the page, what `seen` reads must be `want`, and stay so after the
// held answer has come in and the page has had time to act on it.
export async function lateAnswerChangesNothing(page, { slow, askSlow, askFast, shown, seen, want }) {
  const hold = await holdSearch(page, slow);
  await askSlow();
  await askFast();
  await page.waitForSelector(shown);
  const before = await seen();
  assert.deepEqual(before, want);
  const late = hold.answered();
  hold.release();
  await late;
  assert.deepEqual(await seen(), before);
  assert.deepEqual(page.errors, []);
}
