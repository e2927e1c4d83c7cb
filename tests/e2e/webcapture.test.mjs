// A real web capture from the capture page: the program loads a page served on loopback
// in its own headless chromium while the page under test shows the status strip, then the
// stored item and, on the next visit, the recent captures.
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { apiGet, launchBrowser, newPage, shot, startApp } from './harness.mjs';

const strip = (page) => page.evaluate(() => ({
  cls: document.querySelector('#strip').className,
  head: document.querySelector('#strip-head').textContent,
  text: document.querySelector('#status').textContent,
}));

// A small PNG (a 2x2 picture padded with a text chunk past the preview image's size floor).
function leadPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.from([0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0]);
  // Two rows of two red pixels, stored without compression.
  const raw = Buffer.from([0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0]);
  const adler = (() => {
    let a = 1, b = 0;
    for (const x of raw) { a = (a + x) % 65521; b = (b + a) % 65521; }
    const o = Buffer.alloc(4);
    o.writeUInt32BE(((b << 16) | a) >>> 0);
    return o;
  })();
  const idat = Buffer.concat([Buffer.from([0x78, 0x01, 0x01, raw.length, 0, (~raw.length) & 0xff, 0xff]), raw, adler]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('tEXt', Buffer.from('Comment\0' + 'x'.repeat(1200), 'latin1')),
    chunk('IDAT', idat),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const ARTICLE = `<!doctype html><html lang="en"><head><title>Tide tables for the bay</title>
<meta property="og:description" content="When the water comes in.">
<meta property="og:image" content="/lead.png"></head>
<body><article><h1>Tide tables</h1>${'<p>High water comes twice a day, about fifty minutes later each day.</p>'.repeat(12)}</article></body></html>`;

describe('web capture from the capture page', () => {
  let app, browser, site, siteBase;
  const png = leadPng();
  before(async () => {
    site = http.createServer((req, res) => {
      if (req.url === '/tides') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(ARTICLE);
      } else if (req.url === '/lead.png') {
        res.writeHead(200, { 'Content-Type': 'image/png' });
        res.end(png);
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('Not found');
      }
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    siteBase = `http://127.0.0.1:${site.address().port}`;
    app = await startApp({ config: { page_wait_ms: 100, screenshot_width: 800 } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => site?.close(r));
  });

  test('capture this page: busy strip, then the stored card, then the recent list', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('networkidle');
    await page.fill('#url', `  ${siteBase}/tides  `);
    await page.fill('#tags', 'Sea, bay');
    await page.uncheck('#ai');
    const answer = page.waitForResponse((r) => r.url().includes('action=capture'), { timeout: 90000 });
    await page.click('#go-url');
    assert.deepEqual(await strip(page), {
      cls: 'strip busy', head: 'Working',
      text: 'Fetching the page, drawing a screenshot and reading it. This takes 10 to 60 seconds.',
    });
    assert.equal(await page.isDisabled('#go-url'), true);
    const res = await answer;
    assert.equal(res.status(), 200);
    const item = (await res.json()).item;
    await page.waitForSelector('#strip.ok', { timeout: 10000 });
    assert.deepEqual(await strip(page), { cls: 'strip ok', head: 'Done', text: 'Done.' });
    assert.equal(await page.isDisabled('#go-url'), false);
    assert.equal(await page.inputValue('#url'), '');

    assert.equal(await page.textContent('#result h2'), 'Stored');
    const card = page.locator('#result .item');
    assert.equal(await card.count(), 1);
    assert.equal(await card.getAttribute('data-id'), item.id);
    assert.equal(await card.locator('a.t').textContent(), 'Tide tables for the bay');
    assert.equal(await card.locator('.chip.bad').textContent(), 'stored');
    // The card's picture is the screenshot's thumbnail, served by the program.
    const thumb = await card.locator('img.th').evaluate((img) => ({ src: img.src, w: img.naturalWidth }));
    assert.match(thumb.src, /thumb\.jpg/);
    assert.ok(thumb.w > 0, 'the thumbnail loads');
    assert.deepEqual(item.tags, ['sea', 'bay']);
    assert.equal(item.files.screenshot, 'screenshot.png');
    assert.equal(item.files.lead, 'lead.png');
    assert.equal(item.error, '');
    assert.deepEqual(page.errors, []);
    await shot(page, 'webcapture-stored');

    await page.reload();
    await page.waitForSelector('#recent .item');
    assert.equal(await page.textContent('#recent h2'), 'Recent captures');
    assert.equal(await page.locator('#recent .item').first().getAttribute('data-id'), item.id);
    assert.equal((await apiGet(app, 'list')).json.total, 1);
    await page.context().close();
  });

  test('with the AI on and the model out of reach the card is stored and says so', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('networkidle');
    await page.fill('#url', `${siteBase}/tides`);
    await page.uncheck('#shot');
    await page.check('#ai');
    const answer = page.waitForResponse((r) => r.url().includes('action=capture'), { timeout: 90000 });
    await page.click('#go-url');
    const item = (await (await answer).json()).item;
    await page.waitForSelector('#strip.ok', { timeout: 10000 });
    assert.equal(item.status, 'stored');
    assert.notEqual(item.error, '');
    assert.equal(item.files.screenshot, undefined);
    // Without a screenshot the preview image gives the thumbnail.
    assert.equal(item.files.thumb, 'thumb.jpg');
    assert.equal(await page.locator('#result .item .chip.bad').textContent(), 'stored');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
