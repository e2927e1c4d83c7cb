// The item cards and the shared request routine, seen through the search and capture pages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, makeMeta, newPage, startApp } from './harness.mjs';

const long = (n) => 'x'.repeat(n - 1) + 'é';

const CASES = [
  { n: 1, fields: { size: 1023 }, meta: '1023 B' },
  { n: 2, fields: { size: 1536 }, meta: '2 KB' },
  { n: 3, fields: { size: 1048576 }, meta: '1.0 MB' },
  { n: 4, fields: { size: 1073741824, pages: 3, duration: '1:02' }, meta: '1.00 GB · 3 pages · 1:02' },
  { n: 5, fields: { summary: long(420) }, snip: long(420) },
  { n: 6, fields: { summary: long(421) }, snip: long(421).slice(0, 420) + ' ...' },
  { n: 7, fields: { type: 'url', source: 'https://a.example/x', source_host: 'a.example', files: { thumb: 'thumb.jpg', screenshot: 'screenshot.png' } },
    pic: 'thumb.jpg', metaLink: ['https://a.example/x', 'a.example'] },
  { n: 8, fields: { type: 'image', files: { original: 'original.png' } }, pic: 'original.png' },
  { n: 9, fields: { type: 'video', files: { frame: 'frame.jpg', lead: 'lead.png' } }, pic: 'lead.png' },
  { n: 10, fields: { title: "O'Neil <b>bold</b>", keywords: ['the word'], status: 'stored', category: 'Cat' },
    title: "O'Neil <b>bold</b>", chips: ['Text', 'Cat', 'stored'], kwHref: 'search.php?q=%22the%20word%22' },
  { n: 11, fields: { title: '', source: 'pasted text', entities: { people: Array.from({ length: 10 }, (_, i) => `P${i}`) } },
    title: 'pasted text', good: 8 },
];

describe('item cards', () => {
  let app, browser;
  before(async () => {
    app = await startApp({ items: CASES.map((c) => ({ meta: makeMeta(c.n, { title: `Card ${c.n}`, ...c.fields }) })) });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('each card shows its picture, meta line, snippet and chips', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#results .item');
    for (const c of CASES) {
      const card = page.locator(`#results .item[data-id$="${(0xa00000 + c.n).toString(16)}"]`);
      const label = `card ${c.n}`;
      const cls = await card.getAttribute('class');
      assert.equal(cls, c.pic ? 'item' : 'item nothumb', label);
      if (c.pic) assert.match(await card.locator('img.th').getAttribute('src'), new RegExp(`&f=${c.pic.replace('.', '\\.')}$`), label);
      const meta = await card.locator('.meta').textContent();
      if (c.meta) assert.ok(meta.endsWith(` · ${c.meta}`), `${label}: ${meta}`);
      if (c.metaLink) {
        const a = card.locator('.meta a');
        assert.deepEqual([await a.getAttribute('href'), await a.textContent(), await a.getAttribute('target')], [...c.metaLink, '_blank']);
      }
      if (c.snip) assert.equal(await card.locator('.snip').textContent(), c.snip, label);
      if (c.title) assert.equal(await card.locator('a.t').textContent(), c.title, label);
      if (c.chips) {
        assert.deepEqual(await card.locator(':scope > div > .chip').allTextContents(), c.chips, label);
        assert.equal(await card.locator('.kw a.chip').first().getAttribute('href'), c.kwHref);
      }
      if (c.good) assert.equal(await card.locator('.kw a.chip.good').count(), c.good, label);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an answer that is not JSON, and an error answer, reach the user as sentences', async () => {
    const page = await newPage(browser);
    // A proxy in front of the program could answer like this; the program itself never does.
    await page.route('**/api.php?action=stats', (r) => r.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }));
    await page.route('**/api.php?action=search*', (r) => r.fulfill({ status: 500, contentType: 'application/json',
      body: JSON.stringify({ ok: false, error: 'The index is broken.' }) }));
    await page.goto(`${app.base}/`);
    await page.waitForSelector('#stats span.err');
    assert.equal(await page.textContent('#stats'), 'The server answered with something that is not JSON (HTTP 502).');
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#note.err');
    assert.equal(await page.textContent('#note'), 'The index is broken.');
    await page.context().close();
  });
});
