// The settings page: filling from the saved settings, saving, clearing a key, showing keys.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, newPage, recordApi, startApp } from './harness.mjs';

describe('settings page', () => {
  let app, browser;
  before(async () => {
    app = await startApp({ config: { page_wait_ms: 0, deepgram_key: 'dg-secret-key-123456', screenshot_full_page: false } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const saved = () => JSON.parse(fs.readFileSync(app.configPath, 'utf8'));

  test('the page is filled from the saved settings', async () => {
    const page = await newPage(browser);
    await page.goto(`${app.base}/settings.php`);
    await page.waitForFunction(() => document.querySelector('#s-storage').value !== '');
    assert.equal(await page.inputValue('#s-storage'), app.storage);
    assert.equal(await page.inputValue('#s-width'), '1280');
    assert.equal(await page.inputValue('#s-wait'), '0');
    assert.equal(await page.isChecked('#s-full'), false);
    assert.equal(await page.inputValue('#s-model'), 'claude-test-model');
    assert.equal(await page.inputValue('#s-pushurl'), 'http://127.0.0.1:9/push');
    assert.equal(await page.textContent('#m-anthropic'), '(none saved)');
    const dg = await page.textContent('#m-deepgram');
    assert.match(dg, /^\(saved: .+\)$/);
    assert.ok(!dg.includes('dg-secret-key-123456'), 'the key is shown masked');
    assert.equal(await page.inputValue('#s-deepgram'), '');
    assert.match(await page.textContent('#m-browser'), /^(Found: .+|No Edge or Chrome found\. .+)$/);
    assert.match(await page.textContent('p.sec-sub'), new RegExp(`^Saved to ${app.configPath.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\. Keys`));
    for (const id of ['s-anthropic', 's-deepgram', 's-openai', 's-pushtoken']) {
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'password');
    }
    await page.check('#s-show');
    for (const id of ['s-anthropic', 's-deepgram', 's-openai', 's-pushtoken']) {
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'text');
    }
    await page.uncheck('#s-show');
    assert.equal(await page.getAttribute('#s-openai', 'type'), 'password');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('save sends every field as typed, keeps a wait of 0 and keeps a blank key', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/settings.php`);
    await page.waitForFunction(() => document.querySelector('#s-storage').value !== '');
    const newStorage = path.join(app.home, 'other & archive');
    await page.fill('#s-storage', newStorage);
    await page.fill('#s-width', '1024');
    await page.check('#s-full');
    await page.fill('#s-anthropic', '  sk-ant-new-key-abcdef  ');
    await page.click('#s-save');
    await page.waitForSelector('#status.ok');
    assert.equal(await page.textContent('#status'), 'Saved.');
    const save = calls.find((c) => c.action === 'settings_save');
    const sent = new URLSearchParams(save.body);
    assert.deepEqual([...sent.keys()], ['storage', 'screenshot_width', 'page_wait_ms', 'screenshot_full_page', 'anthropic_model',
      'web_push_url', 'browser_path', 'anthropic_key', 'deepgram_key', 'openai_key', 'web_push_token']);
    assert.equal(sent.get('anthropic_key'), '  sk-ant-new-key-abcdef  ');
    assert.equal(sent.get('page_wait_ms'), '0');
    assert.equal(sent.get('screenshot_full_page'), '1');
    assert.equal(sent.get('deepgram_key'), '');

    // The page is filled again from the reply: key fields emptied, both keys masked.
    assert.equal(await page.inputValue('#s-anthropic'), '');
    assert.match(await page.textContent('#m-anthropic'), /^\(saved: .+\)$/);
    assert.match(await page.textContent('#m-deepgram'), /^\(saved: .+\)$/);
    assert.equal(await page.inputValue('#s-wait'), '0');
    const cfg = saved();
    assert.equal(cfg.storage, newStorage);
    assert.equal(cfg.screenshot_width, 1024);
    assert.equal(cfg.page_wait_ms, 0);
    assert.equal(cfg.screenshot_full_page, true);
    assert.equal(cfg.anthropic_key, 'sk-ant-new-key-abcdef');
    assert.equal(cfg.deepgram_key, 'dg-secret-key-123456');

    // The next page shows the new storage folder in its header, escaped as text.
    await page.goto(`${app.base}/search.php`);
    assert.equal(await page.textContent('header.bar .where'), `local · ${newStorage}`);
    assert.ok((await page.content()).includes('other &amp; archive'));
    await page.context().close();
  });

  test('clearing the Deepgram key', async () => {
    const page = await newPage(browser);
    const calls = recordApi(page);
    await page.goto(`${app.base}/settings.php`);
    await page.waitForFunction(() => document.querySelector('#m-deepgram').textContent !== '');
    await page.click('#s-clear');
    await page.waitForSelector('#modal.on');
    assert.equal(await page.textContent('#modal h2'), 'Clear a saved key');
    assert.deepEqual(await page.$$eval('#modal-btns button', (bs) => bs.map((b) => [b.textContent, b.className])), [
      ['Anthropic', 'bad'], ['Deepgram', 'bad'], ['OpenAI', 'bad'], ['Push token', 'bad'], ['Cancel', 'alt']]);
    await page.click('#modal-btns button:has-text("Cancel")');
    assert.equal(calls.filter((c) => c.action === 'settings_save').length, 0);

    await page.click('#s-clear');
    await page.click('#modal-btns button:has-text("Deepgram")');
    await page.waitForSelector('#status.ok');
    assert.equal(await page.textContent('#status'), 'Cleared deepgram_key.');
    assert.equal(await page.textContent('#m-deepgram'), '(none saved)');
    assert.equal(await page.isVisible('#modal'), false);
    assert.equal(calls.find((c) => c.action === 'settings_save').body, 'clear=deepgram_key');
    assert.equal(saved().deepgram_key, '');
    assert.equal(saved().anthropic_key, 'sk-ant-new-key-abcdef');
    await page.context().close();
  });

  test('a failed save shows the server\'s sentence in the status', async () => {
    // A folder in place of config.json makes the write fail.
    fs.renameSync(app.configPath, app.configPath + '.keep');
    fs.mkdirSync(app.configPath);
    try {
      const page = await newPage(browser);
      await page.goto(`${app.base}/settings.php`);
      await page.waitForFunction(() => document.querySelector('#s-storage').value !== '');
      await page.click('#s-save');
      await page.waitForSelector('#status.err');
      assert.match(await page.textContent('#status'), /^Could not save settings to .+config\.json: /);
      await page.context().close();
    } finally {
      fs.rmdirSync(app.configPath);
      fs.renameSync(app.configPath + '.keep', app.configPath);
    }
  });
});
