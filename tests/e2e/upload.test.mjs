// Making and reworking items from the pages with the AI step on: the capture page's
// upload (with its progress bar) and pasted text, the item page's push button and the
// manage page's "AI again", against loopback stand-ins of the AI service and the push
// endpoint.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, makeMeta, newPage, shot, writeItems } from './harness.mjs';
import { png } from './fixtures.mjs';

// One loopback server standing in for the Messages API (/v1/messages) and the push
// endpoint (/wf/api.php). Every request is recorded with its body.
async function startStub() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://x');
      seen.push({ path: url.pathname, query: url.search, headers: req.headers, body });
      res.setHeader('Content-Type', 'application/json');
      if (url.pathname === '/v1/messages') {
        const record = { title: 'Model title', summary: 'The model wrote this summary.', category: 'Testing' };
        res.end(JSON.stringify({ content: [{ type: 'text', text: JSON.stringify(record) }],
          usage: { input_tokens: 100, output_tokens: 20 }, stop_reason: 'end_turn' }));
      } else if (url.pathname === '/wf/api.php') {
        res.end(JSON.stringify({ ok: true, id: 'w-9', files: {} }));
      } else {
        res.statusCode = 404;
        res.end('{}');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}` };
}

// The program with its AI service and push endpoint pointed at the stand-in.
async function startProgram(stub, items = []) {
  const program = path.resolve(process.env.BC_PROGRAM);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bc-e2e-up-'));
  const xdg = path.join(home, 'config');
  const storage = path.join(home, 'storage');
  fs.mkdirSync(path.join(xdg, 'Bramblecove'), { recursive: true });
  writeItems(storage, items);
  const port = await new Promise((resolve) => {
    const s = http.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  fs.writeFileSync(path.join(xdg, 'Bramblecove', 'config.json'), JSON.stringify({
    storage, anthropic_key: 'sk-test', anthropic_model: 'claude-test-model', host: '127.0.0.1', port,
    open_browser: false, web_push_url: `${stub.base}/wf/api.php`, web_push_token: 'tok-e2e',
  }), { mode: 0o600 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: xdg, BRAMBLECOVE_NO_MINIMIZE: '1',
    BRAMBLECOVE_ANTHROPIC_URL: stub.base, BRAMBLECOVE_DEEPGRAM_URL: stub.base, BRAMBLECOVE_OPENAI_URL: stub.base,
    ANTHROPIC_API_KEY: '', DEEPGRAM_API_KEY: '', OPENAI_API_KEY: '', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' };
  const child = spawn(program, [], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  for (const end = Date.now() + 20000; ;) {
    if (child.exitCode !== null) throw new Error(`the program ended:\n${log}`);
    try {
      if ((await fetch(`${base}/app.css`)).ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > end) throw new Error(`the program did not answer within 20 s:\n${log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base, storage,
    async get(id) { return (await (await fetch(`${base}/api.php?action=get&id=${id}`)).json()).item; },
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

const strip = (page) => page.$eval('#strip', (s) => ({ cls: s.className, text: s.querySelector('#status').textContent }));

describe('pages that make items, with the AI step', () => {
  let stub, app, browser;
  const stored = makeMeta(30, { title: 'Waiting for the AI', status: 'stored', error: 'No key then.',
    files: { text: 'content.txt' } });
  const toPush = makeMeta(31, { title: 'Push me', files: { text: 'content.txt' } });
  before(async () => {
    stub = await startStub();
    app = await startProgram(stub, [{ meta: stored, text: 'The ferry timetable changes in May.' },
      { meta: toPush, text: 'Pushed body text.' }]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => stub?.server.close(r));
  });

  test('uploading two files shows the progress bar, then both summarised items and the usage', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.click('.tabs button[data-tab="file"]');
    const big = Buffer.from('Minutes of the harbour committee. '.repeat(90000));  // about 3 MB
    await page.setInputFiles('#file', [
      { name: 'minutes.txt', mimeType: 'text/plain', buffer: big },
      { name: 'chart.png', mimeType: 'image/png', buffer: png(120, 80, [200, 60, 40]) },
    ]);
    await page.evaluate(() => {
      window.widths = [];
      window.shown = [];
      const bar = document.querySelector('#prog i');
      const prog = document.querySelector('#prog');
      new MutationObserver(() => window.widths.push(bar.style.width)).observe(bar, { attributes: true });
      new MutationObserver(() => window.shown.push(prog.style.display)).observe(prog, { attributes: true });
    });
    await page.click('#go-file');
    await page.waitForSelector('#result .panel', { timeout: 60000 });
    assert.deepEqual(await strip(page), { cls: 'strip ok', text: '2 stored.' });
    const widths = await page.evaluate(() => window.widths);
    const shown = await page.evaluate(() => window.shown);
    // Over loopback the whole file may go in one progress event: the bar starts empty and
    // ends full.
    assert.equal(widths[0], '0%', widths.join(' '));
    assert.equal(widths.at(-1), '100%', widths.join(' '));
    assert.equal(shown[0], 'block');
    assert.equal(await page.$eval('#prog', (p) => p.style.display), '');
    assert.deepEqual(await page.locator('#result .item a.t').allTextContents(), ['Model title', 'Model title']);
    assert.equal(await page.textContent('#result .usage'),
      'AI used: 2 call(s), 200 tokens in, 40 out, about $0.0012 (claude-test-model)');
    const models = stub.seen.filter((r) => r.path === '/v1/messages').map((r) => JSON.parse(r.body));
    assert.equal(models.length, 2);
    assert.equal(models[1].messages[0].content[0].type, 'image');
    await shot(page, 'index-upload-ai');
    await page.context().close();
  });

  test('pasted text is stored with its summary', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.click('.tabs button[data-tab="text"]');
    await page.fill('#text', 'The library opens a new reading room on Friday.');
    await page.click('#go-text');
    await page.waitForSelector('#result .panel', { timeout: 60000 });
    assert.equal((await strip(page)).cls, 'strip ok');
    assert.equal(await page.textContent('#result .item a.t'), 'The library opens a new reading room on Friday.');
    assert.match(await page.textContent('#result .usage'), /^AI used: 1 call\(s\), 100 tokens in, 20 out/);
    const id = await page.getAttribute('#result .item', 'data-id');
    const item = await app.get(id);
    assert.equal(item.status, 'done');
    assert.equal(item.summary, 'The model wrote this summary.');
    await page.context().close();
  });

  test('the push button sends the item and names the id the endpoint gave', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/item.php?id=${toPush.id}`);
    await page.click('#push-web');
    await page.waitForSelector('#push-web:has-text("Pushed (w-9)")', { timeout: 30000 });
    assert.equal(await page.isDisabled('#push-web'), true);
    const push = stub.seen.filter((r) => r.path === '/wf/api.php');
    assert.equal(push.length, 1);
    assert.equal(push[0].query, '?action=import');
    assert.equal(push[0].headers['x-wf-ai-token'], 'tok-e2e');
    const body = push[0].body.toString();
    assert.match(body, /name="meta"\r\n\r\n\{"id":"/);
    assert.match(body, /name="text"; filename="content.txt"\r\n\r\nPushed body text\.\r\n/);
    assert.equal((await app.get(toPush.id)).pushed_id, 'w-9');
    await page.context().close();
  });

  test('"AI again" on the manage page reruns the item', async () => {
    const page = await newPage(browser);
    page.on('dialog', (d) => d.accept());
    await page.goto(`${app.base}/manage.php`);
    const row = page.locator(`#rows tr[data-id="${stored.id}"]`);
    await row.waitFor();
    const before = stub.seen.length;
    await row.locator('.act-rerun').click();
    await page.waitForSelector('#note:has-text("Done.")', { timeout: 30000 });
    const sent = stub.seen.slice(before).filter((r) => r.path === '/v1/messages');
    assert.equal(sent.length, 1);
    assert.match(sent[0].body.toString(), /The ferry timetable changes in May\./);
    const item = await app.get(stored.id);
    assert.equal(item.status, 'done');
    assert.equal(item.error, '');
    assert.equal(item.summary, 'The model wrote this summary.');
    assert.equal(item.ai.calls, 1);
    await page.context().close();
  });
});
