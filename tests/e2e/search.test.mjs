// The search page: filters, facets, phrase clicks on keywords, the pager, the address.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lateAnswerChangesNothing, launchBrowser, makeMeta, newPage, recordApi, startApp } from './harness.mjs';

// 31 notes: every third is about water, every fourth a report, five are from March. Notes 1
// and 2 also carry the keyword 2024 and note 1 the tag 2026: names that look like integers,
// which a parsed JSON object would list first.
function archive() {
  const items = [];
  for (let n = 0; n < 31; n++) {
    const water = n % 3 === 0;
    items.push({ meta: makeMeta(n, {
      title: `Note ${String(n).padStart(2, '0')}${water ? ' on the water supply' : ''}`,
      keywords: water ? ['water', 'supply'] : n === 1 || n === 2 ? ['misc', '2024'] : ['misc'],
      category: n % 4 === 0 ? 'Reports' : 'Letters',
      tags: n % 5 === 0 ? ['city'] : n === 1 ? ['2026'] : [],
      type: n === 7 ? 'document' : 'text',
      created: n >= 26 ? `2025-03-0${n - 25}T10:00:00+00:00` : makeMeta(n).created,
    }) });
  }
  return items;
}

describe('search page', () => {
  let app, browser;
  before(async () => {
    app = await startApp({ items: archive() });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const cards = (page) => page.$$eval('#results .item a.t', (as) => as.map((a) => a.textContent));

  test('first search lists everything with a pager of two pages', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#pager button');
    assert.equal(await page.textContent('#note'), '31 items.');
    assert.equal((await cards(page)).length, 30);
    assert.match(await page.textContent('#pager'), /Page 1 of 2/);
    assert.equal(await page.isDisabled('#pager button:has-text("Previous")'), true);
    const search = calls.find((c) => c.action === 'search');
    assert.equal(search.query, '?action=search&q=&type=&category=&tag=&from=&to=&deep=&sort=&page=1&per=30');
    assert.ok(calls.some((c) => c.action === 'facets'));

    await page.click('#pager button:has-text("Next")');
    await page.waitForSelector('#pager:has-text("Page 2 of 2")');
    assert.equal((await cards(page)).length, 1);
    assert.equal(await page.isDisabled('#pager button:has-text("Next")'), true);
    assert.equal(await page.isDisabled('#pager button:has-text("Previous")'), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('facets fill the filters, the type list and the keyword list', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#kw a');
    // Every list keeps the server's order: the higher count first, equal counts by name.
    const cats = await page.$$eval('#f-category option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(cats, [['', 'Any'], ['Letters', 'Letters (23)'], ['Reports', 'Reports (8)']]);
    const tags = await page.$$eval('#f-tag option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(tags, [['', 'Any'], ['city', 'city (7)'], ['2026', '2026 (1)']]);
    const types = await page.$$eval('#types a', (as) => as.map((a) => a.textContent));
    assert.deepEqual(types, ['Text 30', 'Document 1']);
    const kw = await page.$$eval('#kw a', (as) => as.map((a) => [a.firstChild.textContent.trim(), a.querySelector('span.n').textContent]));
    assert.deepEqual(kw, [['misc', '20'], ['supply', '11'], ['water', '11'], ['2024', '2']]);

    // A keyword click runs a phrase search without following the link.
    await page.click('#kw a:has-text("water")');
    await page.waitForSelector('#note:has-text("11 items")');
    assert.equal(await page.inputValue('#q'), '"water"');
    assert.equal(await page.textContent('#note'), '11 items match ""water"".');
    assert.ok((await cards(page)).every((t) => t.includes('water supply')));
    assert.equal(await page.textContent('#pager'), '');
    assert.equal(new URL(page.url()).searchParams.get('q'), '"water"');
    assert.equal(new URL(page.url()).hash, '');

    // A type click selects that type.
    await page.click('#types a:has-text("Document")');
    await page.waitForSelector('#note:has-text("0 items")');
    assert.equal(await page.inputValue('#f-type'), 'document');
    assert.equal(await page.textContent('#note'), '0 items match ""water"".');
    assert.equal(await page.textContent('#results .panel'), 'Nothing matched. Try fewer words, or tick "Search the full text".');

    // Clear empties the filters but keeps the order, and the address drops them.
    await page.selectOption('#sort', 'title');
    await page.click('#clear');
    await page.waitForSelector('#note:has-text("31 items.")');
    assert.equal(await page.inputValue('#q'), '');
    assert.equal(await page.inputValue('#f-type'), '');
    assert.equal(await page.inputValue('#sort'), 'title');
    assert.equal(new URL(page.url()).search, '');
    assert.equal((await cards(page))[0], 'Note 00 on the water supply');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('filters of the address are applied, the category once its options have arrived', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php?q=water&category=Reports&tag=city&deep=1`);
    await page.waitForFunction(() => document.querySelector('#f-category').value === 'Reports');
    await page.waitForFunction(() => /^\d+ items? match/.test(document.querySelector('#note').textContent) &&
      [...document.querySelectorAll('#results a.t')].length <= 2);
    assert.equal(await page.isChecked('#deep'), true);
    assert.equal(await page.inputValue('#f-tag'), 'city');
    // Water (n % 3 == 0), report (n % 4 == 0) and city (n % 5 == 0): only note 00.
    await page.waitForSelector('#note:has-text("1 item match")');
    assert.deepEqual(await cards(page), ['Note 00 on the water supply']);
    await page.context().close();
  });

  test('the date range, the order and the Enter key', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#note:has-text("31 items.")');
    await page.fill('#f-from', '2025-03-02');
    await page.fill('#f-to', '2025-03-04');
    await page.click('#go');
    await page.waitForSelector('#note:has-text("3 items.")');
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('from'), '2025-03-02');
    assert.equal(url.searchParams.get('to'), '2025-03-04');
    await page.selectOption('#sort', 'oldest');
    await page.fill('#q', 'note');
    await page.press('#q', 'Enter');
    await page.waitForSelector('#note:has-text("3 items match \\"note\\".")');
    assert.deepEqual(await cards(page), ['Note 27 on the water supply', 'Note 28', 'Note 29']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a slow answer to an earlier search changes nothing once a later one has answered', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#note:has-text("31 items.")');
    const ask = (q) => async () => { await page.fill('#q', q); await page.click('#go'); };
    await lateAnswerChangesNothing(page, {
      slow: 'water',
      askSlow: ask('water'),
      askFast: ask('misc'),
      shown: '#note:has-text("20 items match")',
      seen: async () => ({ note: await page.textContent('#note'), cards: (await cards(page)).length,
        q: await page.inputValue('#q'), address: new URL(page.url()).search }),
      want: { note: '20 items match "misc".', cards: 20, q: 'misc', address: '?q=misc' },
    });
    await page.context().close();
  });

  test('the address holds the set filters only: Clear leaves it bare and a reload ticks nothing', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php?q=note&deep=1&sort=title&page=2&x=1`);
    await page.waitForSelector('#note:has-text("match")');
    assert.equal(await page.isChecked('#deep'), true);
    // A search with deep and an order set writes only the filters.
    await page.selectOption('#sort', 'oldest');
    await page.fill('#f-from', '2025-03-01');
    await page.click('#go');
    await page.waitForSelector('#note:has-text("5 items")');
    assert.equal(new URL(page.url()).search, '?q=note&from=2025-03-01');
    await page.click('#clear');
    await page.waitForSelector('#note:has-text("31 items.")');
    assert.equal(new URL(page.url()).search, '');
    await page.reload();
    await page.waitForSelector('#note:has-text("31 items.")');
    assert.equal(await page.isChecked('#deep'), false);
    assert.equal(await page.inputValue('#q'), '');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
