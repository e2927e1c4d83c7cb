// The page frame on every page: navigation, theme picker, narrow windows, print, and the
// screenshots of every page in each theme.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage, shot, startApp } from './harness.mjs';
import { richArchive } from './fixtures.mjs';

const PAGES = [
  { path: '/', title: 'Capture a page or file', active: 'Capture' },
  { path: '/index.php', title: 'Capture a page or file', active: 'Capture' },
  { path: '/search.php', title: 'Search the archive', active: 'Search' },
  { path: '/manage.php', title: 'Manage the archive', active: 'Manage' },
  { path: '/item.php?id=ID', title: null, active: 'Search' },
  { path: '/trash.php', title: 'Storage and Trash', active: 'Manage' },
  { path: '/settings.php', title: 'Settings', active: 'Settings' },
];

describe('page frame', () => {
  let app, browser, itemId;
  before(async () => {
    const items = richArchive();
    itemId = items[0].meta.id;
    app = await startApp({ items });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('every page marks its own navigation entry and carries the frame', async () => {
    const page = await newPage(browser);
    for (const p of PAGES) {
      await page.goto(app.base + p.path.replace('ID', itemId));
      if (p.title) assert.equal(await page.title(), `${p.title} | Bramblecove™ (Linux)`);
      const on = await page.$$eval('nav a.on', (as) => as.map((a) => a.textContent.trim()));
      assert.deepEqual(on, [p.active], p.path);
      const labels = await page.$$eval('nav a', (as) => as.map((a) => a.textContent.trim()));
      assert.deepEqual(labels.slice(0, 4), ['Capture', 'Search', 'Manage', 'Settings']);
      assert.equal(labels.length, 5);
      const home = page.locator('nav a').nth(4);
      assert.equal(await home.getAttribute('target'), '_blank');
      assert.equal(await home.getAttribute('rel'), 'noopener');
      assert.equal(await page.locator('nav a svg').count(), 5);
      const where = await page.textContent('header.bar .where');
      assert.equal(where, `local · ${app.storage}`);
      assert.match(await page.textContent('footer'), /Bramblecove™ 1\.1\.0 \(Linux\) · web archive:/);
    }
    // The item page names the tab after the item once it has loaded.
    await page.goto(`${app.base}/item.php?id=${itemId}`);
    await page.waitForSelector('#item h2');
    assert.equal(await page.title(), 'Council approves the river park plan | Bramblecove');
    // Clicking a navigation entry goes to its page.
    await page.click('nav a:has-text("Manage")');
    await page.waitForURL(/manage\.php$/);
    assert.equal(await page.textContent('nav a.on'), 'Manage');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('theme picker switches the colours at once and persists across pages', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/search.php`);
    const colours = () => page.evaluate(() => {
      const s = getComputedStyle(document.body);
      const side = getComputedStyle(document.querySelector('aside.side'));
      return { bg: s.backgroundColor, text: s.color, side: side.backgroundColor,
        attr: document.documentElement.getAttribute('data-theme') };
    });
    assert.equal(await page.inputValue('#theme'), 'light');
    const light = await colours();
    assert.equal(light.attr, null);
    assert.equal(light.bg, 'rgb(223, 230, 238)');
    assert.equal(light.side, 'rgb(15, 27, 46)');

    await page.selectOption('#theme', 'dark');
    const dark = await colours();
    assert.deepEqual(dark, { bg: 'rgb(15, 20, 27)', text: 'rgb(244, 247, 250)', side: 'rgb(15, 27, 46)', attr: 'dark' });
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('wf-theme'), localStorage.getItem('wf-paper')]), ['dark', 'muted']);

    // Another page opens dark from its first paint: the attribute is set before app.js runs.
    await page.goto(`${app.base}/settings.php`);
    assert.equal(await page.inputValue('#theme'), 'dark');
    assert.equal((await colours()).attr, 'dark');

    await page.selectOption('#theme', 'white');
    const white = await colours();
    assert.deepEqual(white, { bg: 'rgb(255, 255, 255)', text: 'rgb(0, 0, 0)', side: 'rgb(15, 27, 46)', attr: 'white' });
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('wf-theme'), localStorage.getItem('wf-paper')]), ['light', 'white']);
    await page.reload();
    assert.equal(await page.inputValue('#theme'), 'white');

    await page.selectOption('#theme', 'light');
    assert.equal((await colours()).attr, null);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('wf-theme'), localStorage.getItem('wf-paper')]), ['light', 'muted']);
    await page.reload();
    assert.equal(await page.inputValue('#theme'), 'light');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('with browser storage refused the pages still run and the theme still switches', async () => {
    const page = await newPage(browser);
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage refused'); } });
    });
    await page.goto(`${app.base}/search.php`);
    await page.waitForSelector('#results .item');
    assert.equal(await page.inputValue('#theme'), 'light');
    await page.selectOption('#theme', 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    await page.reload();
    await page.waitForSelector('#results .item');
    assert.equal(await page.inputValue('#theme'), 'light');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a window of 900 pixels is single-column without the theme picker; 901 has the sidebar', async () => {
    const page = await newPage(browser, { viewport: { width: 900, height: 800 } });
    await page.goto(`${app.base}/`);
    const layout = () => page.evaluate(() => {
      const side = document.querySelector('aside.side').getBoundingClientRect();
      const main = document.querySelector('div.main').getBoundingClientRect();
      const cols = getComputedStyle(document.querySelector('div.two')).gridTemplateColumns.split(' ').length;
      return { sideWidth: Math.round(side.width), mainBelow: main.top >= side.bottom - 1, cols,
        picker: document.querySelector('#theme').offsetParent !== null };
    });
    assert.deepEqual(await layout(), { sideWidth: 900, mainBelow: true, cols: 1, picker: false });
    await page.setViewportSize({ width: 901, height: 800 });
    assert.deepEqual(await layout(), { sideWidth: 230, mainBelow: false, cols: 2, picker: true });
    await page.context().close();
  });

  test('printing hides buttons, the footer and the theme picker', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/manage.php`);
    await page.waitForSelector('#rows tr');
    const visible = () => page.evaluate(() => ({
      buttons: [...document.querySelectorAll('button')].filter((b) => b.offsetParent !== null).length,
      footer: document.querySelector('footer').offsetParent !== null,
      picker: document.querySelector('#theme').offsetParent !== null,
    }));
    const screen = await visible();
    assert.ok(screen.buttons > 0 && screen.footer && screen.picker);
    await page.emulateMedia({ media: 'print' });
    assert.deepEqual(await visible(), { buttons: 0, footer: false, picker: false });
    await page.context().close();
  });

  test('screenshots of every page in each theme', async () => {
    const page = await newPage(browser);
    for (const theme of ['light', 'dark', 'white']) {
      await page.goto(`${app.base}/`);
      await page.selectOption('#theme', theme);
      for (const p of ['index', 'search', 'manage', 'item', 'trash', 'settings']) {
        const url = p === 'item' ? `/item.php?id=${itemId}` : `/${p}.php`;
        await page.goto(app.base + url);
        await page.waitForLoadState('networkidle');
        await shot(page, `${p}-${theme}`);
      }
    }
    await page.setViewportSize({ width: 900, height: 900 });
    await page.goto(`${app.base}/search.php`);
    await page.waitForLoadState('networkidle');
    await shot(page, 'search-narrow');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
