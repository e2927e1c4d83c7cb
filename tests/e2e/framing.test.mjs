// No page of another origin can show the program's pages or files in a frame: a framed
// page would turn the person's own clicks (select all, delete, push) against the archive.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, newPage, startApp, until } from './harness.mjs';
import { richArchive } from './fixtures.mjs';

const BLOCKED = 'chrome-error://chromewebdata/';

describe('framing by another site', () => {
  let app, browser, other, otherBase, web, doc;
  before(async () => {
    const items = richArchive();
    [web, doc] = items.map((i) => i.meta);
    app = await startApp({ items });
    browser = await launchBrowser();
    // Another origin: the same machine, another port, a page made only of frames.
    other = http.createServer((req, res) => {
      const targets = JSON.parse(decodeURIComponent(new URL(req.url, 'http://x').searchParams.get('t') || '[]'));
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>Bait</title>' +
        targets.map((t) => `<iframe src="${app.base}${t}" width="600" height="400"></iframe>`).join(''));
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    otherBase = `http://127.0.0.1:${other.address().port}`;
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => other?.close(r) ?? r());
  });

  test('each of the six pages and a stored file get a blocked frame', async () => {
    const targets = ['/index.php', '/search.php', `/manage.php?q=${web.id}`, `/item.php?id=${web.id}`,
      '/trash.php', '/settings.php', `/file.php?id=${web.id}&f=screenshot.png`];
    const page = await newPage(browser);
    const refused = [];
    page.on('console', (m) => { if (/frame-ancestors 'none'/.test(m.text())) refused.push(m.text()); });
    const served = [];
    page.on('response', (r) => { if (r.url().startsWith(app.base)) served.push(r.url()); });
    await page.goto(`${otherBase}/?t=${encodeURIComponent(JSON.stringify(targets))}`);
    await page.waitForLoadState('load');
    const frames = page.mainFrame().childFrames();
    assert.equal(frames.length, targets.length);
    // The program answered every frame, and the browser showed none of the answers (nor
    // loaded anything they name).
    for (const f of frames) assert.equal(f.url(), BLOCKED, `a frame showed ${f.url()}`);
    assert.equal(served.length, targets.length, served.join('\n'));
    assert.equal(refused.length, targets.length, refused.join('\n'));
    await page.context().close();
  });

  test('the pages and their pictures still work on their own', async () => {
    const page = await newPage(browser);
    for (const path of ['/index.php', '/search.php', '/manage.php', '/trash.php', '/settings.php']) {
      await page.goto(app.base + path);
      await page.waitForSelector('header.bar');
      assert.equal(page.url(), app.base + path);
    }
    await page.goto(`${app.base}/item.php?id=${web.id}`);
    await page.waitForFunction(() => document.querySelector('.shotbox img')?.naturalWidth === 400);
    // A stored file opened in a tab of its own is shown too.
    await page.goto(`${app.base}/file.php?id=${web.id}&f=screenshot.png`);
    assert.equal(await page.evaluate(() => document.querySelector('img')?.naturalWidth), 400);
    // So is a PDF: the browser's viewer loads it into a frame of its own, which its own
    // extension page holds, not another site.
    const pdf = `${app.base}/file.php?id=${doc.id}&f=original.pdf`;
    await page.goto(pdf);
    await until(() => page.frames().some((f) => f !== page.mainFrame() && [pdf, BLOCKED].includes(f.url())));
    assert.deepEqual(page.frames().map((f) => f.url()).filter((u) => u.startsWith('http')), [pdf, pdf]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
