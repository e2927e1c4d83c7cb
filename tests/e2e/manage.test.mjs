// The manage page: the table, selection, the delete dialog, "AI again" and the edit dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiGet, itemId, lateAnswerChangesNothing, launchBrowser, makeMeta, newPage, recordApi, shot, startApp, until } from './harness.mjs';

function archive() {
  const items = [];
  for (let n = 1; n <= 14; n++) items.push({ meta: makeMeta(n, { title: `Letter ${String(n).padStart(2, '0')}` }) });
  items.push({ meta: makeMeta(20, {
    type: 'url', title: 'Harbour dredging update', source: 'https://port.example.net/dredge', source_host: 'port.example.net',
    category: 'Port', keywords: ['harbour', 'dredging'], size: 2048, text_chars: 123456, status: 'stored',
    error: 'E'.repeat(500), summary: 'Dredging resumes.', key_points: ['One', 'Two'], notes: 'keep',
    entities: { people: ['Ann Lee'], organizations: ['Port Board'], places: ['North Bay'] }, tags: ['port', 'works'],
  }), text: 'Stored text of the harbour item.' });
  return items;
}

describe('manage page', () => {
  let app, browser;
  const harbour = itemId(20);
  before(async () => {
    app = await startApp({ items: archive() });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const rowIds = (page) => page.$$eval('#rows tr', (trs) => trs.map((t) => t.getAttribute('data-id')));

  test('the table shows each item with its cells and the statistics line', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/manage.php`);
    await page.waitForSelector('#rows tr');
    assert.equal(await page.textContent('#note'), '15 items.');
    assert.equal((await rowIds(page))[0], harbour);
    const row = page.locator(`#rows tr[data-id="${harbour}"]`);
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[1], 'Web page');
    assert.equal(cells[2], 'Harbour dredging updateport.example.net');
    assert.equal(cells[4], 'Port');
    assert.equal(cells[5], `2 keywords2 KB${(123456).toLocaleString('en-US')} chars`);
    assert.equal(cells[6], 'stored' + 'E'.repeat(120));
    assert.equal(await row.locator('td a').getAttribute('href'), `item.php?id=${harbour}`);
    assert.match(await page.textContent('#stats'), /^15 items.+ on disk0 in trashAI: no keyStorage details and trash$/);
    const search = calls.find((c) => c.action === 'search');
    assert.equal(search.query, '?action=search&q=&type=&sort=&page=1&per=50');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a query in the address fills the filter and one match reads in the singular', async () => {
    const page = await newPage(browser);
    // The item page's "Edit on Manage" link carries the id.
    await page.goto(`${app.base}/manage.php?q=${harbour}`);
    assert.equal(await page.inputValue('#q'), harbour);
    await page.goto(`${app.base}/manage.php?q=%22harbour+dredging%22`);
    await page.waitForSelector('#note:has-text("item")');
    assert.equal(await page.inputValue('#q'), '"harbour dredging"');
    assert.equal(await page.textContent('#note'), '1 item.');
    assert.deepEqual(await rowIds(page), [harbour]);
    // The filter, the type and the order reload the list.
    await page.fill('#q', 'letter');
    await page.press('#q', 'Enter');
    await page.waitForSelector('#note:has-text("14 items.")');
    await page.selectOption('#sort', 'title');
    await page.waitForFunction(() => document.querySelector('#rows tr a').textContent === 'Letter 01');
    await page.selectOption('#f-type', 'url');
    await page.waitForSelector('#note:has-text("0 items.")');
    await page.context().close();
  });

  test('selection drives the bar, and the delete dialog lists ten names and moves three to the trash', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/manage.php?q=letter`);
    await page.waitForSelector('#note:has-text("14 items.")');
    assert.equal(await page.isDisabled('#bar-del'), true);
    assert.equal(await page.isDisabled('#bar-rerun'), true);

    await page.check('#all');
    assert.equal(await page.textContent('#picked'), '14');
    assert.equal(await page.isDisabled('#bar-del'), false);
    await page.click('#bar-del');
    await page.waitForSelector('#modal.on');
    assert.equal(await page.textContent('#modal h2'), 'Delete 14 items?');
    const lines = await page.$eval('#modal p', (p) => p.innerHTML.split('<br>'));
    assert.equal(lines.length, 11);
    assert.equal(lines[10], '...');
    assert.equal(lines[0], 'Letter 14');
    assert.equal(await page.textContent('#modal p.hint'), 'The item moves to the Trash, where it can be restored.');
    await shot(page, 'manage-delete-dialog');
    await page.click('#modal-btns button:has-text("Keep them")');
    assert.equal(await page.isVisible('#modal'), false);
    assert.equal(calls.filter((c) => c.action === 'delete').length, 0);

    await page.uncheck('#all');
    assert.equal(await page.textContent('#picked'), '0');
    const ids = (await rowIds(page)).slice(0, 3);
    for (const id of ids) await page.check(`#rows tr[data-id="${id}"] input.pick`);
    assert.equal(await page.textContent('#picked'), '3');
    await page.click('#bar-del');
    await page.click('#modal-btns button:has-text("Delete")');
    await page.waitForSelector('#note:has-text("Moved")');
    assert.equal(await page.textContent('#note'), 'Moved 3 to the trash (restorable on the Storage and Trash page).');
    const del = calls.find((c) => c.action === 'delete');
    assert.equal(del.method, 'POST');
    assert.equal(del.body, ids.map((id) => `ids%5B%5D=${id}`).join('&') + '&confirm=1');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 11);
    const trash = await apiGet(app, 'trash');
    assert.deepEqual(trash.json.items.map((t) => t.id).sort(), [...ids].sort());

    // A single row's Delete button asks about that one item by its title.
    const one = (await rowIds(page))[0];
    await page.click(`#rows tr[data-id="${one}"] button:has-text("Delete")`);
    assert.equal(await page.textContent('#modal h2'), 'Delete 1 item?');
    assert.equal(await page.textContent('#modal p'), 'Letter 11');
    await page.click('#modal-btns button:has-text("Keep them")');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('"AI again" asks first, and reports a failure per item', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/manage.php?q=harbour`);
    await page.waitForSelector(`#rows tr[data-id="${harbour}"]`);
    const dialogs = [];
    let answer = false;
    page.on('dialog', async (d) => {
      dialogs.push([d.type(), d.message()]);
      if (d.type() === 'confirm') await (answer ? d.accept() : d.dismiss());
      else await d.accept();
    });
    await page.click(`#rows tr[data-id="${harbour}"] button:has-text("AI again")`);
    await until(() => dialogs.length > 0);
    await page.waitForTimeout(100);
    assert.deepEqual(dialogs, [['confirm', 'Run the AI summary again on 1 item(s)? This costs AI tokens.']]);
    assert.equal(calls.filter((c) => c.action === 'rerun').length, 0);

    answer = true;
    await page.click(`#rows tr[data-id="${harbour}"] button:has-text("AI again")`);
    await page.waitForSelector('#note:has-text("Done.")');
    const rerun = calls.filter((c) => c.action === 'rerun');
    assert.equal(rerun.length, 1);
    assert.equal(rerun[0].body, `id=${harbour}`);
    // No AI key is set, so the server refuses; the alert names the item.
    const alert = dialogs.find((d) => d[0] === 'alert');
    assert.ok(alert, JSON.stringify(dialogs));
    assert.ok(alert[1].startsWith(`${harbour}: `), alert[1]);
    assert.ok(alert[1].length > harbour.length + 2);
    await page.context().close();
  });

  test('the edit dialog shows the fields and saves them as typed', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/manage.php?q=harbour`);
    await page.click(`#rows tr[data-id="${harbour}"] button:has-text("Edit")`);
    await page.waitForSelector('#modal.on #e-title');
    const values = await page.evaluate(() => Object.fromEntries(
      ['e-title', 'e-cat', 'e-sum', 'e-kp', 'e-kw', 'e-people', 'e-orgs', 'e-places', 'e-tags', 'e-notes']
        .map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(values, {
      'e-title': 'Harbour dredging update', 'e-cat': 'Port', 'e-sum': 'Dredging resumes.', 'e-kp': 'One\nTwo',
      'e-kw': 'harbour, dredging', 'e-people': 'Ann Lee', 'e-orgs': 'Port Board', 'e-places': 'North Bay',
      'e-tags': 'port, works', 'e-notes': 'keep',
    });
    assert.equal(await page.$eval('#modal .box', (b) => b.style.maxWidth), '860px');
    await shot(page, 'manage-edit-dialog');
    await page.click('#modal-btns button:has-text("Cancel")');
    assert.equal(calls.filter((c) => c.action === 'update').length, 0);

    await page.click(`#rows tr[data-id="${harbour}"] button:has-text("Edit")`);
    await page.waitForSelector('#modal.on #e-title');
    await page.fill('#e-title', '  Harbour dredging, final  ');
    await page.fill('#e-kw', 'Silt, silt\nBudget');
    await page.fill('#e-places', 'North Bay, South Pier');
    await page.click('#modal-btns button:has-text("Save")');
    await page.waitForFunction(() => !document.querySelector('#modal').classList.contains('on'));
    await page.waitForSelector('#rows tr a:has-text("Harbour dredging, final")');
    const upd = calls.find((c) => c.action === 'update');
    const sent = new URLSearchParams(upd.body);
    assert.deepEqual([...sent.keys()], ['id', 'title', 'category', 'summary', 'key_points', 'keywords', 'entities_people',
      'entities_organizations', 'entities_places', 'tags', 'notes']);
    assert.equal(sent.get('title'), '  Harbour dredging, final  ');
    const meta = JSON.parse(fs.readFileSync(path.join(app.storage, 'items', harbour, 'meta.json'), 'utf8'));
    assert.equal(meta.title, 'Harbour dredging, final');
    assert.deepEqual(meta.keywords, ['silt', 'budget']);
    assert.deepEqual(meta.entities.places, ['North Bay', 'South Pier']);
    assert.deepEqual(meta.key_points, ['One', 'Two']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a slow answer to an earlier filter changes nothing once a later one has answered', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/manage.php`);
    await page.waitForSelector('#rows tr');
    await lateAnswerChangesNothing(page, {
      slow: 'Letter',
      askSlow: async () => { await page.fill('#q', 'Letter'); await page.press('#q', 'Enter'); },
      askFast: async () => { await page.fill('#q', 'harbour'); await page.click('#go'); },
      shown: '#note:has-text("1 item.")',
      seen: async () => ({ note: await page.textContent('#note'), rows: await rowIds(page), q: await page.inputValue('#q') }),
      want: { note: '1 item.', rows: [harbour], q: 'harbour' },
    });
    await page.context().close();
  });
});

// The words of a row's title, category and status note that lie on more than one line: a
// word broken inside. A line may end after a hyphen; runs longer than 20 characters (file
// names, addresses) may break anywhere.
function brokenWords() {
  const out = [];
  for (const el of document.querySelectorAll('#rows td:nth-child(3) > a, #rows td:nth-child(5), #rows td:nth-child(7)')) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      for (const m of node.data.matchAll(/\S+/g)) {
        if (Array.from(m[0]).length > 20) continue;
        for (const part of m[0].matchAll(/[^-]+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index + part.index);
          range.setEnd(node, m.index + part.index + part[0].length);
          if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push(part[0]);
        }
      }
    }
  }
  return out;
}

describe('manage table layout', () => {
  let app, browser;
  before(async () => {
    // Captures of one day, with the words of ordinary titles and an AI step's note.
    const items = [
      makeMeta(1, { title: 'Paragraph styles for the quarterly statement', created: '2026-12-17T15:32:27+00:00',
        status: 'stored', error: 'The AI step failed: Anthropic answered 401: invalid x-api-key.', size: 3000, text_chars: 12345 }),
      makeMeta(2, { type: 'document', title: 'Harbour authority maintenance schedule', source: 'schedule.pdf',
        created: '2026-12-16T10:05:09+00:00', category: 'Reports', size: 2411724 }),
      makeMeta(3, { type: 'url', title: 'Council approves the river park plan', source: 'https://news.example.org/park',
        source_host: 'news.example.org', created: '2026-12-15T09:15:00+00:00', category: 'Local news' }),
    ];
    app = await startApp({ items: items.map((meta) => ({ meta })) });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  for (const width of [1280, 900, 390]) {
    test(`at ${width} pixels the table breaks no word of a title, category or note`, async () => {
      const page = await newPage(browser, { viewport: { width, height: 900 } });
      await page.goto(`${app.base}/manage.php`);
      await page.waitForSelector('#rows tr');
      assert.deepEqual(await page.evaluate(brokenWords), []);
      // The actions stay in view where the panel is wide enough to hold the table.
      if (width >= 900) {
        const fits = await page.$eval('.scroll', (s) => s.scrollWidth <= s.clientWidth);
        assert.equal(fits, true);
      }
      await page.context().close();
    });
  }
});
