// The item page: media, action links, facts, summary fields, stored text and push.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { apiPost, launchBrowser, makeMeta, newPage, recordApi, startApp } from './harness.mjs';
import { richArchive } from './fixtures.mjs';

describe('item page', () => {
  let app, browser, web, doc, img, peopleOnly, hostile, edited;
  before(async () => {
    const items = richArchive();
    [web, doc, img] = items.map((i) => i.meta);
    const p = makeMeta(50, { title: 'Only people', entities: { people: ['Bo Chan'] }, summary: '' });
    peopleOnly = p;
    items.push({ meta: p });
    // What a captured page may leave in its meta: addresses of any scheme.
    hostile = makeMeta(51, { type: 'url', title: 'Hostile page', source: 'https://bad.example/',
      final_url: 'javascript:document.title="owned"',
      images: [{ src: 'javascript:document.title="owned"', alt: 'trap' }, { src: 'HTTPS://bad.example/a.png', alt: '' }] });
    items.push({ meta: hostile });
    // A record edited by hand: its source itself is a script address.
    edited = makeMeta(52, { type: 'url', title: 'Edited record', source: 'javascript:document.title="owned"',
      source_host: 'looks.example', final_url: '' });
    items.push({ meta: edited });
    app = await startApp({ items });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function open(id) {
    const page = await newPage(browser);
    await page.goto(`${app.base}/item.php?id=${encodeURIComponent(id)}`);
    await page.waitForSelector('#item h2, #item .panel.err');
    return page;
  }
  const facts = (page) => page.$$eval('dl.facts dt', (dts) =>
    Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));

  test('a web page shows its screenshot, links, facts and summary fields', async () => {
    const page = await open(web.id);
    // The screenshot wins over the thumbnail here, in its scrolling box, and it loads.
    const shotImg = page.locator('#item .shotbox img');
    assert.equal(await shotImg.getAttribute('alt'), 'Screenshot');
    assert.equal(await shotImg.getAttribute('src'), `file.php?id=${web.id}&f=screenshot.png`);
    await page.waitForFunction(() => document.querySelector('.shotbox img').naturalWidth === 400);

    const links = await page.$$eval('#item a.btn', (as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target]));
    assert.deepEqual(links, [
      ['Open the page', 'https://news.example.org/river-park?ref=1', '_blank'],
      ['Download screenshot', `file.php?id=${web.id}&f=screenshot.png&dl=1`, ''],
      ['Download text', `file.php?id=${web.id}&f=content.txt&dl=1`, ''],
      ['Download HTML', `file.php?id=${web.id}&f=page.html&dl=1`, ''],
      ['Export JSON', `api.php?action=export&id=${web.id}`, ''],
      ['Edit on Manage', `manage.php?q=${web.id}`, ''],
    ]);
    assert.equal(await page.textContent('#push-web'), 'Push to the web archive');

    const f = await facts(page);
    assert.deepEqual(Object.keys(f), ['Type', 'Source', 'Captured', 'Category', 'Content type', 'Author', 'Published',
      'Size', 'Text', 'Tags', 'Notes', 'Status', 'AI', 'Origin', 'Id']);
    assert.equal(f.Type, 'Web page');
    assert.equal(f.Source, 'https://news.example.org/river-park');
    assert.equal(f.Size, '51 KB');
    assert.equal(f.Text, '1,830 characters');
    assert.equal(f.AI, 'AI used: 1 call(s), 12,345 tokens in, 678 out, about $0.0456 (claude-test-model)');
    assert.equal(f.Origin, 'windows-app');
    assert.equal(f.Id, web.id);

    assert.deepEqual(await page.$$eval('.summary p', (ps) => ps.map((p) => p.textContent)),
      ['The city council voted to build a park along the river.', 'Work starts next spring and should take two years.']);
    assert.deepEqual(await page.$$eval('h3', (hs) => hs.map((h) => h.textContent)),
      ['Details', 'Summary', 'Key points', 'Can it be checked?', 'Keywords', 'Names and places', 'Dates mentioned',
        'Stored text (36 characters)']);
    assert.deepEqual(await page.$$eval('ul.kp li', (ls) => ls.map((l) => l.textContent)),
      ['The vote passed 7 to 2', 'Work starts in spring', '2025-03-01']);
    const names = await page.$$eval('h3 ~ div > b', (bs) => bs.map((b) => b.textContent + ' ' + b.parentElement.querySelector('a.chip.good').textContent));
    assert.deepEqual(names, ['People: Ada Reyes', 'Organizations: City Council', 'Places: Jerome']);
    assert.equal(await page.getAttribute('a.chip:has-text("river park")', 'href'), 'search.php?q=%22river%20park%22');
    assert.deepEqual(await page.$$eval('details.howto summary', (s) => s.map((x) => x.textContent)),
      ['Headings on the page (2)', 'Images on the page (1)']);
    assert.equal(await page.textContent('details.howto li a[href="https://news.example.org/img/park.jpg"]'),
      'https://news.example.org/img/park.jpg');
    assert.equal(await page.textContent('pre.text'), 'The city council voted.\nSecond line.');
    assert.equal(await page.title(), 'Council approves the river park plan | Bramblecove');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a document without origin shows "web", its pages and no media block', async () => {
    const page = await open(doc.id);
    const f = await facts(page);
    assert.equal(f.Origin, 'web');
    assert.equal(f.Pages, '12');
    assert.equal(f.Source, 'budget-2025.pdf');
    assert.equal(f.Size, '2.3 MB');
    assert.equal(await page.locator('#item img, #item video, #item audio').count(), 0);
    assert.equal(await page.textContent('#item a.btn >> nth=0'), 'Download original');
    await page.context().close();
  });

  test('addresses from a captured page are linked only when they are web addresses', async () => {
    const page = await open(hostile.id);
    assert.equal(await page.getAttribute('a.btn:has-text("Open the page")', 'href'), 'https://bad.example/');
    const images = await page.$$eval('details.howto li', (ls) => ls.map((l) => [l.textContent, l.querySelector('a')?.getAttribute('href') ?? null]));
    assert.deepEqual(images, [
      ['javascript:document.title="owned" : trap', null],
      ['HTTPS://bad.example/a.png', 'HTTPS://bad.example/a.png'],
    ]);
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a source that is not a web address is shown as text on the item page and on its card', async () => {
    const page = await open(edited.id);
    assert.equal(await page.locator('a.btn:has-text("Open the page")').count(), 0);
    const f = await facts(page);
    assert.equal(f.Source, 'javascript:document.title="owned"');
    assert.equal(await page.locator('dl.facts dd a').count(), 0);
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
    await page.goto(`${app.base}/search.php?q=${encodeURIComponent('Edited record')}`);
    const card = page.locator(`#results .item[data-id="${edited.id}"]`);
    await card.waitFor();
    assert.match(await card.locator('.meta').textContent(), / · javascript:document\.title="owned"$/);
    assert.equal(await card.locator('.meta a').count(), 0);
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an image shows its original; a missing summary and key lists show their hints', async () => {
    let page = await open(img.id);
    assert.equal(await page.getAttribute('#item img.shot', 'src'), `file.php?id=${img.id}&f=original.png`);
    await page.waitForFunction(() => document.querySelector('img.shot').naturalWidth === 300);
    assert.equal(await page.textContent('.summary p.hint'), 'No AI summary. Use "AI again" on the Manage page.');
    await page.context().close();

    page = await open(peopleOnly.id);
    assert.deepEqual(await page.$$eval('h3 + div > b, h3 ~ div > b', (bs) => bs.map((b) => b.textContent)), ['People:']);
    assert.equal(await page.textContent('h3:has-text("Keywords") + span.hint'), 'none');
    await page.context().close();
  });

  test('no id, and an unknown id', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/item.php`);
    await page.waitForLoadState('networkidle');
    assert.equal(await page.textContent('#item'), 'No item id.');
    assert.equal(calls.length, 0);
    await page.goto(`${app.base}/item.php?id=20990101-000000-000000`);
    await page.waitForSelector('#item .panel.err');
    assert.equal(await page.textContent('#item .panel.err'), 'Item not found.');
    await page.context().close();
  });

  test('a failed push gives the button back and shows the server\'s sentence', async () => {
    const expected = (await apiPost(app, 'push', { id: web.id })).json.error;
    assert.ok(expected);
    const page = await open(web.id);
    const calls = recordApi(page);
    const alerts = [];
    page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
    await page.click('#push-web');
    await page.waitForFunction(() => !document.querySelector('#push-web').disabled);
    assert.deepEqual(alerts, [expected]);
    assert.equal(await page.textContent('#push-web'), 'Push to the web archive');
    const push = calls.find((c) => c.action === 'push');
    assert.equal(push.method, 'POST');
    assert.equal(push.body, `id=${web.id}`);
    await page.context().close();
  });
});

describe('item page, push', () => {
  let app, browser, stub, answers;
  const seen = [];
  const meta = makeMeta(60, { title: 'To push', files: { text: 'content.txt' } });
  before(async () => {
    answers = [{ ok: true, id: 'w-42', files: {} }, { ok: true }];
    // A loopback stand-in of the push endpoint.
    stub = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        seen.push({ url: req.url, token: req.headers['x-wf-ai-token'], body });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answers.shift() || { ok: false, error: 'no more' }));
      });
    });
    await new Promise((r) => stub.listen(0, '127.0.0.1', r));
    app = await startApp({ items: [{ meta, text: 'Body.' }],
      config: { web_push_url: `http://127.0.0.1:${stub.address().port}/import`, web_push_token: 'tok-123' } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => stub.close(r));
  });

  test('a push names the id the endpoint gave, or ok when it gave none', async () => {
    for (const expected of ['Pushed (w-42)', 'Pushed (ok)']) {
      const page = await newPage(browser);
      await page.goto(`${app.base}/item.php?id=${meta.id}`);
      await page.click('#push-web');
      await page.waitForSelector(`#push-web:has-text("${expected}")`);
      assert.equal(await page.isDisabled('#push-web'), true);
      await page.context().close();
    }
    assert.equal(seen.length, 2);
    assert.equal(seen[0].url, '/import?action=import');
    assert.equal(seen[0].token, 'tok-123');
  });
});
