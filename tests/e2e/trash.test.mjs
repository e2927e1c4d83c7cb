// The storage and trash page: the storage figures, the trash list and restoring.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiGet, launchBrowser, makeMeta, newPage, recordApi, startApp, until } from './harness.mjs';

describe('storage and trash page', () => {
  let app, browser;
  const kept = makeMeta(1, { title: 'Kept letter', type: 'document', size: 3000, files: { original: 'original.txt' } });
  const gone = [makeMeta(2, { title: 'Deleted letter' }), makeMeta(3, { title: 'Deleted photo', type: 'image' })];
  before(async () => {
    app = await startApp({ items: [{ meta: kept }, ...gone.map((meta) => ({ meta, trashed: true }))] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the storage panel lists the figures and tools', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/trash.php`);
    await page.waitForSelector('#stats dl.facts');
    const facts = await page.$$eval('#stats dt', (dts) => Object.fromEntries(dts.map((d) => [d.textContent, d.nextElementSibling.textContent])));
    assert.deepEqual(Object.keys(facts), ['Items', 'By type', 'Disk', 'Trash', 'AI', 'Transcription', 'Screenshots',
      'Server tools', 'Limits', 'Folder']);
    assert.equal(facts.Items, '1');
    assert.equal(facts['By type'], 'Document 1');
    assert.match(facts.Disk, /^\S+ \S+ \(originals \d+ (B|KB)\)$/);
    assert.equal(facts.Trash, '2 items');
    assert.equal(facts.AI, 'no key');
    assert.equal(facts.Transcription, 'none');
    assert.match(facts['Server tools'], /^pdftotext yes, ffmpeg (yes|no), \S+ 1\.1\.0$/);
    assert.equal(facts.Limits, '4G per file, 4G per request');
    assert.equal(facts.Folder, app.storage);
    assert.equal(await page.getAttribute('p.hint a', 'href'), 'manage.php');
    await page.context().close();
  });

  test('restore brings items back one by one until the trash is empty', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/trash.php`);
    await page.waitForSelector('#trash table.list');
    const rows = () => page.$$eval('#trash tbody tr', (trs) => trs.map((t) => [...t.cells].slice(0, 2).map((c) => c.textContent)));
    assert.deepEqual((await rows()).sort(), [['Deleted letter', 'Text'], ['Deleted photo', 'Image']]);
    assert.deepEqual(await page.$$eval('#trash th', (ths) => ths.map((t) => t.textContent)), ['Item', 'Type', 'Captured', 'Deleted', '']);

    await page.click(`#trash button.act-restore[data-id="${gone[0].id}"]`);
    await page.waitForFunction(() => document.querySelectorAll('#trash tbody tr').length === 1);
    assert.deepEqual(await rows(), [['Deleted photo', 'Image']]);
    assert.ok(fs.existsSync(path.join(app.storage, 'items', gone[0].id, 'meta.json')));
    assert.equal(calls.find((c) => c.action === 'restore').body, `id=${gone[0].id}`);

    await page.click('#trash button.act-restore');
    await page.waitForSelector('#trash .hint:has-text("The trash is empty.")');
    // The storage panel is not refreshed by a restore.
    assert.equal(await page.textContent('#stats dd >> nth=3'), '2 items');
    const list = await apiGet(app, 'list');
    assert.equal(list.json.total, 3);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a failed restore shows the server\'s sentence in an alert', async () => {
    // An item folder of the same id already exists, so the server refuses the restore.
    const dup = makeMeta(9, { title: 'Twin' });
    for (const where of ['items', 'trash']) {
      const dir = path.join(app.storage, where, dup.id);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(dup));
    }
    const page = await newPage(browser);
    const alerts = [];
    page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
    await page.goto(`${app.base}/trash.php`);
    await page.click(`#trash button.act-restore[data-id="${dup.id}"]`);
    await until(() => alerts.length > 0);
    assert.deepEqual(alerts, ['That item is not in the trash or already exists.']);
    assert.equal(await page.locator('#trash tbody tr').count(), 1);
    await page.context().close();
  });
});
