// The notice under the folder bar when the job list is not saved until the next start.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, withPage, waitReady } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const notice = (page) => page.$eval('#history-warning', (w) => ({ hidden: w.hidden, text: w.textContent }));

describe('job history notice', () => {
  test('shown in the page language when the history cannot be kept', async () => {
    // The data folder's place is taken by a file: no history can be written.
    const data = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-data-'));
    fs.writeFileSync(path.join(data, 'Quorvel'), 'not a folder');
    const app = await startApp({ env: { XDG_DATA_HOME: data } });
    try {
      await withPage(browser, app, { storage: { 'quorvel-language': 'de' } }, async ({ page }) => {
        await page.waitForFunction(() => !document.getElementById('history-warning').hidden);
        const { text } = await notice(page);
        assert.ok(text.startsWith('Die Auftragsliste wird bis zum naechsten Start von Quorvel nicht gespeichert: '), text);
        assert.equal(await page.$eval('#history-warning', (w) => w.getBoundingClientRect().height > 0), true);
      });
    } finally {
      await app.stop();
      fs.rmSync(data, { recursive: true, force: true });
    }
  });

  test('hidden while the history is written', async () => {
    const app = await startApp();
    try {
      await withPage(browser, app, {}, async ({ page, requests }) => {
        await waitReady(page);
        await page.waitForFunction(() => performance.getEntriesByName(location.origin + '/api/history/status').length > 0);
        assert.deepEqual(await notice(page), { hidden: true, text: '' });
        assert.ok(requests.some((r) => r.url === '/api/history/status'));
      });
    } finally {
      await app.stop();
    }
  });
});
