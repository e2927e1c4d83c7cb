// The capture page: tabs, the status strip, the recent list, the file queue, and what the
// page shows when a capture, upload or text request is refused.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, makeMeta, newPage, recordApi, shot, startApp, until } from './harness.mjs';

const strip = (page) => page.evaluate(() => ({
  cls: document.querySelector('#strip').className,
  head: document.querySelector('#strip-head').textContent,
  text: document.querySelector('#status').textContent,
}));

// The error sentence of the next answer of `action`, read from the reply the page got.
async function replyError(page, action) {
  const res = await page.waitForResponse((r) => r.url().includes(`action=${action}`));
  return { status: res.status(), error: (await res.json()).error };
}

describe('capture page', () => {
  let app, empty, browser;
  before(async () => {
    const items = [];
    for (let n = 1; n <= 10; n++) items.push({ meta: makeMeta(n, { title: `Capture ${n}` }) });
    app = await startApp({ items });
    empty = await startApp();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await empty?.stop();
  });

  test('on load: the stats line and the eight most recent captures', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/`);
    await page.waitForSelector('#recent .item');
    assert.equal(await page.textContent('#stats'), '10 items stored · AI: no key · transcription: none · upload limit 4G per file');
    assert.equal(await page.textContent('#recent h2'), 'Recent captures');
    assert.deepEqual((await page.$$eval('#recent a.t', (as) => as.map((a) => a.textContent))).slice(0, 2), ['Capture 10', 'Capture 9']);
    assert.equal(await page.locator('#recent .item').count(), 8);
    assert.equal(calls.find((c) => c.action === 'list').query, '?action=list&per=8');
    assert.deepEqual(await strip(page), { cls: 'strip ok', head: 'Ready to capture',
      text: 'Enter a web address, upload a file, or paste text, then press the button.' });
    await page.context().close();

    const fresh = await newPage(browser);
    await fresh.goto(`${empty.base}/`);
    await fresh.waitForSelector('#stats:has-text("0 items stored")');
    await fresh.waitForLoadState('networkidle');
    assert.equal(await fresh.innerHTML('#recent'), '');
    await fresh.context().close();
  });

  test('tabs show one panel at a time and keep what was typed', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.fill('#url', 'https://example.com/a');
    await page.click('.tabs button[data-tab="text"]');
    assert.equal(await page.isVisible('#tab-text'), true);
    assert.equal(await page.isVisible('#tab-url'), false);
    assert.deepEqual(await page.$$eval('.tabs button.on', (bs) => bs.map((b) => b.dataset.tab)), ['text']);
    await page.click('.tabs button[data-tab="url"]');
    assert.equal(await page.inputValue('#url'), 'https://example.com/a');
    await page.context().close();
  });

  test('an address of spaces and an empty text are refused without a request', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('networkidle');
    const calls = recordApi(page);
    await page.fill('#url', '    ');
    await page.click('#go-url');
    assert.deepEqual(await strip(page), { cls: 'strip err', head: 'Something went wrong', text: 'Paste a web address first.' });
    await page.click('.tabs button[data-tab="text"]');
    await page.fill('#text', ' \n ');
    await page.click('#go-text');
    assert.equal((await strip(page)).text, 'Paste some text first.');
    assert.deepEqual(calls, []);
    await page.context().close();
  });

  test('in a 900-pixel window a message to act on brings the status strip into view', async () => {
    const page = await newPage(browser, { viewport: { width: 900, height: 800 } });
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('networkidle');
    const inView = () => page.$eval('#strip', (el) => {
      const r = el.getBoundingClientRect();
      return r.top >= -1 && r.bottom <= window.innerHeight + 1;
    });
    assert.equal(await inView(), false, 'the strip starts below the fold');
    await page.click('#go-url');
    assert.equal((await strip(page)).text, 'Paste a web address first.');
    assert.equal(await inView(), true);
    await page.context().close();
  });

  test('a refused capture shows the server\'s sentence and keeps the fields; text is sent trimmed', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.waitForLoadState('networkidle');
    const calls = recordApi(page);
    await page.fill('#tags', 'Alpha, beta');
    await page.fill('#notes', 'why');
    await page.uncheck('#ai');
    await page.fill('#url', 'not a web address');
    const [reply] = await Promise.all([replyError(page, 'capture'), page.click('#go-url')]);
    await page.waitForSelector('#strip.err');
    assert.ok(reply.status >= 400 && reply.error);
    assert.deepEqual(await strip(page), { cls: 'strip err', head: 'Something went wrong', text: reply.error });
    assert.equal(await page.isDisabled('#go-url'), false);
    assert.equal(await page.inputValue('#url'), 'not a web address');
    assert.equal(calls[0].body, 'url=not%20a%20web%20address&screenshot=1&notes=why&tags=Alpha%2C%20beta&ai=0');

    await page.click('.tabs button[data-tab="text"]');
    await page.fill('#ttitle', 'T');
    await page.fill('#text', '  some text  ');
    await Promise.all([page.waitForResponse((r) => r.url().includes('action=text')), page.click('#go-text')]);
    assert.equal(calls[1].body, 'text=some%20text&title=T&notes=why&tags=Alpha%2C%20beta&ai=0');
    assert.equal(await page.inputValue('#tags'), 'Alpha, beta');
    await page.context().close();
  });

  test('the drop zone is reached with Tab and opens the chooser with Enter or Space, a click or a drop', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.click('.tabs button[data-tab="file"]');
    // One listener from the start: the chooser is caught from the first key on.
    const choosers = [];
    page.on('filechooser', (c) => choosers.push(c));
    await page.evaluate(() => 0);
    const choose = async (act, name) => {
      const before = choosers.length;
      await act();
      await until(() => choosers.length > before, 3000);
      const chooser = choosers[before];
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles([{ name, mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    };
    await page.focus('.tabs button[data-tab="text"]');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'drop');
    await choose(() => page.keyboard.press('Enter'), 'enter.txt');
    await choose(() => page.keyboard.press(' '), 'space.txt');
    await choose(() => page.click('#drop'), 'click.txt');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'dropped.txt', { type: 'text/plain' }));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.deepEqual(await page.$$eval('#filelist li', (ls) => ls.map((l) => l.textContent)),
      ['enter.txt (1 B)', 'space.txt (1 B)', 'click.txt (1 B)', 'dropped.txt (1 B)']);
    // Space did not scroll the page as it would outside a control.
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.isHidden('#file'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the focused drop zone shows a ring that stands out from its card in every theme', async () => {
    // Relative luminance and contrast ratio of two computed rgb() colours (WCAG 2).
    const ring = () => {
      const lum = (c) => {
        const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
          const s = Number(v) / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const contrast = (a, b) => {
        const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
        return (x + 0.05) / (y + 0.05);
      };
      const drop = document.querySelector('#drop');
      const cs = getComputedStyle(drop);
      const card = getComputedStyle(drop.closest('.card')).backgroundColor;
      return { focused: document.activeElement === drop, style: cs.outlineStyle, width: parseFloat(cs.outlineWidth),
        contrast: Math.round(contrast(cs.outlineColor, card) * 10) / 10 };
    };
    for (const theme of ['light', 'dark', 'white']) {
      const page = await newPage(browser, { viewport: { width: 900, height: 900 } });
      await page.addInitScript((t) => {
        localStorage.setItem('wf-theme', t === 'dark' ? 'dark' : 'light');
        localStorage.setItem('wf-paper', t === 'white' ? 'white' : 'muted');
      }, theme);
      await page.goto(`${app.base}/`);
      await page.click('.tabs button[data-tab="file"]');
      await page.focus('.tabs button[data-tab="text"]');
      await page.keyboard.press('Tab');
      const r = await page.evaluate(ring);
      assert.ok(r.focused && r.style !== 'none' && r.width >= 2 && r.contrast >= 3, `${theme}: ${JSON.stringify(r)}`);
      await shot(page, `index-drop-focus-${theme}-900`);
      await page.context().close();
    }
  });

  test('the file queue lists files, and a refused upload counts as failed', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.click('.tabs button[data-tab="file"]');
    assert.equal(await page.isDisabled('#go-file'), true);
    const file = (name, size) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 65) });
    await page.setInputFiles('#file', [file('one.txt', 10), file('two.txt', 2048)]);
    assert.deepEqual(await page.$$eval('#filelist li', (ls) => ls.map((l) => l.textContent)), ['one.txt (10 B)', 'two.txt (2 KB)']);
    assert.equal(await page.isDisabled('#go-file'), false);
    await shot(page, 'index-file-queue');
    await page.click('#clear-files');
    assert.equal(await page.locator('#filelist li').count(), 0);
    assert.equal(await page.isDisabled('#go-file'), true);

    await page.uncheck('#ai');
    await page.setInputFiles('#file', [file('setup.exe', 100)]);
    const [reply] = await Promise.all([replyError(page, 'upload'), page.click('#go-file')]);
    await page.waitForSelector('#result .panel');
    assert.ok(reply.error);
    assert.deepEqual(await strip(page), { cls: 'strip err', head: 'Something went wrong', text: '0 stored, 1 failed.' });
    // The server's refusal names the file already; the page does not name it twice.
    assert.equal(reply.error, 'setup.exe: That file type is not accepted.');
    assert.equal(await page.textContent('#result .err'), 'setup.exe: That file type is not accepted.');
    assert.equal(await page.locator('#result .item').count(), 0);
    assert.equal(await page.locator('#filelist li').count(), 0);
    assert.equal(await page.isDisabled('#go-file'), true);
    assert.equal(await page.isVisible('#prog'), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// Whether the program answers `action` at all (an unknown action is answered 404).
async function hasAction(app, action) {
  const res = await fetch(`${app.base}/api.php?action=${action}`, { method: 'POST', headers: { Origin: app.base } });
  const body = await res.json().catch(() => ({}));
  return body.error !== 'Unknown action.';
}

describe('capture page, stored captures', () => {
  let app, browser, support;
  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
    support = { text: await hasAction(app, 'text'), upload: await hasAction(app, 'upload') };
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('pasted text without the AI is stored and shown', async (t) => {
    if (!support.text) return t.skip('the program has no text action yet');
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.uncheck('#ai');
    await page.fill('#tags', 'Zoning, Budget');
    await page.click('.tabs button[data-tab="text"]');
    await page.fill('#text', 'The zoning board met on Tuesday.');
    await page.click('#go-text');
    await page.waitForSelector('#result .panel');
    assert.deepEqual(await strip(page), { cls: 'strip ok', head: 'Done', text: 'Done.' });
    assert.equal(await page.textContent('#result h2'), 'Stored');
    assert.equal(await page.textContent('#result .item a.t'), 'The zoning board met on Tuesday.');
    assert.deepEqual(await page.locator('#result .item .kw a.chip').allTextContents(), ['zoning', 'budget']);
    assert.equal(await page.inputValue('#text'), '');
    assert.equal(await page.inputValue('#tags'), 'Zoning, Budget');
    assert.equal(await page.locator('#result .usage').count(), 0);
    await shot(page, 'index-text-stored');
    await page.context().close();
  });

  test('three files, the second refused: two stored, one failed', async (t) => {
    if (!support.upload) return t.skip('the program has no upload action yet');
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.uncheck('#ai');
    await page.click('.tabs button[data-tab="file"]');
    const file = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });
    await page.setInputFiles('#file', [file('first.txt', 'First file.'), file('second.exe', 'MZ'), file('third.txt', 'Third file.')]);
    const statuses = [];
    await page.exposeFunction('noteStatus', (s) => statuses.push(s));
    await page.evaluate(() => new MutationObserver(() => window.noteStatus(document.querySelector('#status').textContent))
      .observe(document.querySelector('#status'), { childList: true, characterData: true, subtree: true }));
    await page.click('#go-file');
    await page.waitForSelector('#result .panel');
    assert.deepEqual(await strip(page), { cls: 'strip err', head: 'Something went wrong', text: '2 stored, 1 failed.' });
    assert.equal(await page.locator('#result .item').count(), 2);
    assert.equal(await page.textContent('#result .err'), 'second.exe: That file type is not accepted.');
    await shot(page, 'index-upload-result');
    assert.ok(statuses.includes('Uploading 2 of 3: second.exe ...'), statuses.join(' | '));
    assert.ok(statuses.includes('Uploaded first.txt. Reading it (audio and video take longer) ...'), statuses.join(' | '));
    assert.equal(await page.locator('#filelist li').count(), 0);
    await page.context().close();
  });
});

describe('capture page, a web address', () => {
  let app, browser, site;
  before(async () => {
    // A loopback web page to capture.
    site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><html><head><title>Lake cleanup report</title></head><body><main><h1>Lake cleanup</h1>' +
        '<p>' + 'Volunteers removed rubbish from the lake shore on Saturday. '.repeat(20) + '</p></main></body></html>');
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    app = await startApp({ config: { page_wait_ms: 0 } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => site.close(r));
  });

  test('a page is captured without the AI and shown as stored', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/`);
    await page.uncheck('#ai');
    await page.fill('#url', `http://127.0.0.1:${site.address().port}/lake`);
    await page.click('#go-url');
    assert.equal((await strip(page)).cls, 'strip busy');
    assert.equal(await page.isDisabled('#go-url'), true);
    await page.waitForSelector('#result .panel', { timeout: 90000 });
    assert.deepEqual(await strip(page), { cls: 'strip ok', head: 'Done', text: 'Done.' });
    assert.equal(await page.textContent('#result .item a.t'), 'Lake cleanup report');
    assert.equal(await page.inputValue('#url'), '');
    assert.equal(await page.isDisabled('#go-url'), false);
    await shot(page, 'index-url-stored');
    await page.context().close();
  });
});
