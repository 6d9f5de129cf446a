// The downloads folder chosen earlier but away at start (a drive not connected): the
// warning under the folder bar, and how it goes.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// An application whose settings file names `stored`; its cache folder is removed with it.
async function startWithStored(stored) {
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-cache-'));
  fs.mkdirSync(path.join(cache, 'Quorvel'));
  fs.writeFileSync(path.join(cache, 'Quorvel', 'settings.json'), JSON.stringify({ download_dir: stored }));
  const app = await startApp({ env: { XDG_CACHE_HOME: cache } });
  const stop = app.stop;
  app.stop = async () => {
    await stop();
    fs.rmSync(cache, { recursive: true, force: true });
  };
  return app;
}

const warning = (page) => page.$eval('#folder-warning', (w) => ({ hidden: w.hidden, text: w.textContent }));

describe('unavailable stored folder', () => {
  test('the warning names it in the page language, and goes once the folder is back', async () => {
    const drive = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-drive-'));
    const stored = path.join(drive, 'mount', 'Videos');
    fs.writeFileSync(path.join(drive, 'mount'), 'not mounted');  // nothing can be made below
    const app = await startWithStored(stored);
    const { page, context } = await openPage(browser, app);
    try {
      await page.waitForFunction(() => !document.getElementById('folder-warning').hidden);
      assert.deepEqual(await warning(page), { hidden: false,
        text: `The chosen folder ${stored} is not available. Files go to the folder above until it is back.` });
      assert.equal(await page.textContent('#download-path'), app.downloads);
      assert.equal(await page.$eval('#folder-warning', (w) => w.getBoundingClientRect().height > 0), true);

      await page.selectOption('#language-select', 'es');
      assert.equal((await warning(page)).text,
        `La carpeta elegida ${stored} no esta disponible. Hasta que vuelva, los archivos van a la carpeta de arriba.`);

      // The drive is back: the next refresh finds the folder and the page shows it.
      fs.rmSync(path.join(drive, 'mount'));
      await page.waitForFunction((p) => document.getElementById('download-path').textContent === p, stored,
        { timeout: 15000 });
      assert.deepEqual(await warning(page), { hidden: true, text: '' });
      assert.ok(fs.statSync(path.join(stored, '.tmp')).isDirectory());
    } finally {
      await context.close();
      await app.stop();
      fs.rmSync(drive, { recursive: true, force: true });
    }
  });

  test('choosing another folder ends the warning', async () => {
    const app = await startWithStored('/proc/nope');
    const { page, context } = await openPage(browser, app, { storage: { 'quorvel-language': 'pl' } });
    try {
      await page.waitForFunction(() => !document.getElementById('folder-warning').hidden);
      assert.equal((await warning(page)).text,
        'Wybrany folder /proc/nope jest niedostępny. Do czasu jego powrotu pliki trafiają do folderu powyżej.');
      const target = path.join(app.scratch, 'elsewhere');
      page.once('dialog', (d) => d.accept(target));
      await page.click('#change-folder-btn');
      await page.waitForFunction((p) => document.getElementById('download-path').textContent === p, target);
      assert.deepEqual(await warning(page), { hidden: true, text: '' });
    } finally {
      await context.close();
      await app.stop();
    }
  });
});
