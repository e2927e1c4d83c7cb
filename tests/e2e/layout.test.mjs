// Every page at the two widths people use, with ordinary records and with long one-word
// titles, tags, categories and file names: no sideways scrolling, nothing cut off.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage, shot, startApp } from './harness.mjs';
import { longWordArchive } from './fixtures.mjs';

// Everything in the page that a long word could push out of its box: the document's scroll
// width, content wider than the card or panel that holds it, and buttons and links that lie
// outside the box that clips them (an ancestor whose overflow is not visible). A scroll box
// may hide links below its fold, so only hidden or clipped overflow counts vertically.
function measure() {
  const faults = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const what = (el) => name(el) + ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  const doc = document.documentElement;
  if (doc.scrollWidth !== window.innerWidth) faults.push(`page scroll width ${doc.scrollWidth} in a window of ${window.innerWidth}`);
  for (const el of document.querySelectorAll('.item, .panel, .card, header.bar, table.list, .toolbar, .strip, h2, dd, td, .modal .box')) {
    if (!el.offsetParent && getComputedStyle(el).position !== 'fixed') continue;
    if (el.scrollWidth > el.clientWidth + 1) faults.push(`${what(el)} holds ${el.scrollWidth} px in ${el.clientWidth}`);
  }
  for (const el of document.querySelectorAll('a[href], button, .btn')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
    if (r.left < -0.5 || r.right > window.innerWidth + 0.5) faults.push(`${what(el)} reaches ${r.left}..${r.right}`);
    if (el.tagName === 'BUTTON' || el.classList.contains('btn')) {
      // A button label may wrap between its words, never inside one.
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set([...range.getClientRects()].map((x) => Math.round(x.top)));
      const words = el.textContent.trim().split(/\s+/).length;
      if (lines.size > words) faults.push(`${what(el)} breaks inside a word`);
    }
    for (let p = el.parentElement; p && p !== doc; p = p.parentElement) {
      const cs = getComputedStyle(p);
      const clipX = cs.overflowX !== 'visible', clipY = cs.overflowY === 'hidden' || cs.overflowY === 'clip';
      if (!clipX && !clipY) continue;
      const b = p.getBoundingClientRect();
      const left = b.left + p.clientLeft, top = b.top + p.clientTop;
      const outX = clipX && (r.left < left - 0.5 || r.right > left + p.clientWidth + 0.5);
      const outY = clipY && (r.top < top - 0.5 || r.bottom > top + p.clientHeight + 0.5);
      if (outX || outY) faults.push(`${what(el)} is cut off by ${name(p)}`);
    }
  }
  return faults;
}

// The themes change colours only, so the default one is measured; with BC_SHOT_DIR set, every
// theme is measured and photographed for a person to look at.
const SHOOT = Boolean(process.env.BC_SHOT_DIR);
const THEMES = SHOOT ? ['light', 'dark', 'white'] : ['light'];
const WIDTHS = [1280, 900];

describe('page layout', () => {
  let app, browser, pages;
  before(async () => {
    const items = longWordArchive();
    app = await startApp({ items, config: { browser_path: '/opt/' + 'very_long_folder_name_'.repeat(8) + '/chromium' } });
    browser = await launchBrowser();
    const [web, doc] = items;
    pages = [
      { name: 'index', url: '/', ready: '#recent .item' },
      { name: 'search', url: '/search.php', ready: '#results .item' },
      { name: 'manage', url: '/manage.php', ready: '#rows tr' },
      { name: 'item-web', url: `/item.php?id=${web.meta.id}`, ready: '#item h2' },
      { name: 'item-doc', url: `/item.php?id=${doc.meta.id}`, ready: '#item h2' },
      { name: 'trash', url: '/trash.php', ready: '#trash table' },
      { name: 'settings', url: '/settings.php', ready: '#m-browser:not(:empty)' },
    ];
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  for (const width of WIDTHS) {
    for (const theme of THEMES) {
      test(`at ${width} pixels in the ${theme} theme no page scrolls sideways and nothing is cut off`, async () => {
        const faults = [];
        const page = await newPage(browser, { viewport: { width, height: 900 } });
        await page.addInitScript((t) => {
          localStorage.setItem('wf-theme', t === 'dark' ? 'dark' : 'light');
          localStorage.setItem('wf-paper', t === 'white' ? 'white' : 'muted');
        }, theme);
        for (const p of pages) {
          await page.goto(app.base + p.url);
          await page.waitForSelector(p.ready);
          await page.waitForLoadState('networkidle');
          for (const f of await page.evaluate(measure)) faults.push(`${p.name} ${theme} ${width}: ${f}`);
          if (SHOOT) await shot(page, `${p.name}-${theme}-${width}`);
          if (p.name === 'manage') {
            // The dialogs that name items: the delete question and the edit form.
            await page.click('#all');
            await page.click('#bar-del');
            await page.waitForSelector('#modal.on');
            for (const f of await page.evaluate(measure)) faults.push(`${p.name} delete dialog ${theme} ${width}: ${f}`);
            if (SHOOT) await shot(page, `manage-delete-${theme}-${width}`);
            await page.click('#modal button:has-text("Keep them")');
            await page.click('#rows tr:last-child .act-edit');
            await page.waitForSelector('#modal.on #e-title');
            for (const f of await page.evaluate(measure)) faults.push(`${p.name} edit dialog ${theme} ${width}: ${f}`);
            await page.click('#modal button:has-text("Cancel")');
          }
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
        assert.deepEqual(faults, []);
      });
    }
  }

  test('at 1280 pixels the search column shows its placeholder and every order option whole', async () => {
    const page = await newPage(browser, { viewport: { width: 1280, height: 900 } });
    await page.goto(`${app.base}/search.php`);
    const fits = await page.evaluate(() => {
      // The text's width in the control's own font, against the room inside its padding; a
      // select keeps about 20 pixels of that for its arrow. (The search field's clear button
      // is hidden while the placeholder shows.)
      function width(el, text, pseudo) {
        const cs = getComputedStyle(el, pseudo);
        const span = document.createElement('span');
        span.style.cssText = `position:absolute;white-space:pre;font-family:${cs.fontFamily};font-size:${cs.fontSize};font-weight:${cs.fontWeight}`;
        span.textContent = text;
        document.body.appendChild(span);
        const w = span.getBoundingClientRect().width;
        span.remove();
        return w;
      }
      function room(el) {
        const cs = getComputedStyle(el);
        return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      }
      const q = document.querySelector('#q');
      const out = [['placeholder', width(q, q.placeholder, '::placeholder') <= room(q)]];
      for (const sel of document.querySelectorAll('#f-type, #sort')) {
        for (const o of sel.options) out.push([o.text, width(sel, o.text) + 20 <= room(sel)]);
      }
      return out.filter(([, ok]) => !ok).map(([t]) => t);
    });
    assert.deepEqual(fits, []);
    await page.context().close();
  });
});
