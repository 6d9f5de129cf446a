// The page as a keyboard and screen-reader user meets it: axe-core on the main states,
// cards that keep focus across refreshes, the live region, one job per double click,
// one probe per address, the layout at 360 px, the playlist's checkboxes, deleting one
// file and removing one job, plural forms, and no request that leaves the machine.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startApp, launchBrowser, mediaUrl, withPage, startJob, waitForJob, eventually, listAnswersDrawn, generatedMedia } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The rules axe-core finds broken on the page as it stands: [rule, count, first nodes].
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => [v.id, v.nodes.length, v.nodes.slice(0, 3).map((n) => n.target.join(' '))]);
  });
}

describe('axe-core on the main states', () => {
  let app;
  let running;
  before(async () => {
    app = await startApp({ files: { 'clip.mp4': { copyFrom: generatedMedia().clip } } });
    const done = await startJob(app, 'ok', 'Fetched clip', { compression: 'none' });
    const failed = await startJob(app, 'fail', 'Broken clip');
    running = await startJob(app, 'null', 'Running clip');
    await waitForJob(app, done, (j) => j.status === 'done');
    await waitForJob(app, failed, (j) => j.status === 'error');
  });
  after(async () => {
    if (running) await app?.api(`/api/jobs/${running}/cancel`, { method: 'POST' });
    await app?.stop();
  });

  // [name, what brings the state about]; every state starts from a fresh page.
  const states = [
    ['empty', async (page) => {
      await page.route('**/api/jobs', (route) => route.fulfill({ json: { jobs: [] } }));
      await page.route('**/api/files', (route) => route.fulfill({ json: { files: [] } }));
      await page.click('#jobs-refresh');
      await page.click('#files-refresh');
      await page.waitForFunction(() => document.getElementById('jobs').className === 'stack muted');
    }],
    ['with jobs', async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 3);
    }],
    ['options open', async (page) => {
      await page.click('#more-options > summary');
      await page.click('#tools-panel > summary');
      await page.selectOption('#subtitles', 'file');
    }],
    ...['graphite', 'ocean', 'ember'].map((theme) => [theme, async (page) => {
      await page.click(`.theme-chip[data-theme-choice="${theme}"]`);
      await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 3);
    }]),
    ['player dialog', async (page) => {
      await page.click('#files [data-preview-file]');
      await page.waitForFunction(() => document.getElementById('video-preview-dialog').open);
    }],
  ];

  for (const [contrast, allowed] of [['more', []], ['normal', ['color-contrast']]]) {
    test(`contrast ${contrast}: no violations${allowed.length ? ' but ' + allowed.join(', ') : ''}`, async () => {
      for (const [name, reach] of states) {
        await withPage(browser, app, { storage: { 'quorvel-contrast': contrast } }, async ({ page }) => {
          await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 3);
          await reach(page);
          const found = (await axeViolations(page)).filter(([rule]) => !allowed.includes(rule));
          assert.deepEqual(found, [], name);
        });
      }
    });
  }

  test('the system asking for more contrast turns it on until the user chooses', async () => {
    const context = await browser.newContext({ contrast: 'more' });
    try {
      const page = await context.newPage();
      await page.goto(app.origin + '/');
      await page.waitForFunction(() => document.documentElement.hasAttribute('data-contrast-more'));
      assert.equal(await page.isChecked('#contrast-switch'), true);
      await page.click('#tools-panel > summary');
      await page.click('#contrast-switch');
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll('#user_agent_profile option').length > 1);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-contrast-more')), false);
    } finally {
      await context.close();
    }
  });

  test('landmarks, one h1, a skip link first, pressed theme buttons, bars with their values', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 3);
      const shape = await page.evaluate(() => ({
        h1: document.querySelectorAll('h1').length,
        pressed: [...document.querySelectorAll('.theme-chip')].map((c) => c.getAttribute('aria-pressed')),
        bars: [...document.querySelectorAll('#jobs article.item')].map((item) => {
          const bar = item.querySelector('.progress-track');
          const fill = bar.querySelector('.progress-fill');
          return [item.querySelector('.url').textContent.split('/')[3], bar.getAttribute('role'), bar.getAttribute('aria-valuenow'),
            fill.classList.contains('indeterminate'), bar.classList.contains('stopped')];
        }).sort(),
        names: [...document.querySelectorAll('#jobs .inline-actions button')].map((b) => b.getAttribute('aria-label')).sort(),
      }));
      assert.deepEqual(shape, {
        h1: 1,
        pressed: ['true', 'false', 'false', 'false'],
        bars: [
          // A failed job's bar stands still; only the running one without a figure sweeps.
          ['fail', 'progressbar', '0', false, true],
          ['null', 'progressbar', null, true, false],
          ['ok', 'progressbar', '100', false, false],
        ],
        names: ['Cancel: ' + mediaUrl('null', 'Running clip'), 'Remove: ' + mediaUrl('fail', 'Broken clip'),
          'Remove: Fetched clip', 'Retry: ' + mediaUrl('fail', 'Broken clip')].sort(),
      });
      // The first Tab reaches the skip link, which leads to the address field.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'url-clear');
    });
  });

  test("focus stays on a job's button across three refreshes, and comes back after the player", async () => {
    await withPage(browser, app, {}, async ({ page, requests }) => {
      const cancel = `#jobs article.item[data-job-id="${running}"] button[data-action="cancel"]`;
      await page.waitForSelector(cancel);
      await page.focus(cancel);
      await listAnswersDrawn(requests, requests.length, 3, { timeout: 25000 });
      assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), cancel), true);

      const play = '#files [data-preview-file]';
      await page.focus(play);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('video-preview-dialog').open);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('video-preview-dialog').open);
      assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), play), true);
    });
  });
});

describe('the form', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  test('a double click on Download makes one job, which is brought into view and named', async () => {
    await withPage(browser, app, { viewport: { width: 1280, height: 800 } }, async ({ page, requests }) => {
      const url = mediaUrl('ok', 'Double click');
      await page.fill('#url', url);
      await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Detected title: Double click');
      await page.dblclick('.primary-action');
      const card = await page.waitForSelector('#jobs article.item[data-fresh]');
      await page.waitForTimeout(700);
      assert.equal(requests.filter((r) => r.url === '/api/download').length, 1);
      assert.equal((await app.api('/api/jobs')).body.jobs.filter((j) => j.url === url).length, 1);
      assert.equal(await card.evaluate((c) => {
        const r = c.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight + 1;
      }), true);
      // The status line keeps its number; the line above the list names the job, and then
      // says when it ended.
      assert.match(await page.textContent('#form-message'), /^Job \d+ added\.$/);
      assert.equal(await page.getAttribute('#jobs-live', 'aria-live'), 'polite');
      await page.waitForFunction(() => document.getElementById('jobs-live').textContent === 'Finished: Double click');
    });
  });

  test('pasting and then leaving the field runs one probe of the address', async () => {
    await withPage(browser, app, {}, async ({ page, context, requests }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
      const url = mediaUrl('slow', 'Slow title');
      await page.evaluate((u) => navigator.clipboard.writeText(u), url);
      await page.focus('#url');
      await page.keyboard.press('Control+V');
      // The field is left while the probe of the paste runs.
      await eventually(() => requests.some((r) => r.url.startsWith('/api/probe?')), { message: 'the probe' });
      await page.click('h2');
      await page.waitForFunction(() => document.getElementById('filename').value === 'Slow_title');
      await page.waitForTimeout(800);
      assert.equal(requests.filter((r) => r.url.startsWith('/api/probe?')).length, 1);
    });
  });

  test('plural forms of the page texts', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      const got = await page.evaluate(() => {
        const out = {};
        for (const lang of ['en', 'pl', 'de']) {
          currentLanguage = lang;
          out[lang] = [1, 2, 5, 22].map((n) => tn('playlist_chosen', n));
        }
        currentLanguage = 'en';
        return out;
      });
      assert.deepEqual(got, {
        en: ['1 item chosen', '2 items chosen', '5 items chosen', '22 items chosen'],
        pl: ['Wybrano 1 pozycję', 'Wybrano 2 pozycje', 'Wybrano 5 pozycji', 'Wybrano 22 pozycje'],
        de: ['1 Eintrag gewaehlt', '2 Eintraege gewaehlt', '5 Eintraege gewaehlt', '22 Eintraege gewaehlt'],
      });
    });
  });

  test('an update that got yt-dlp but failed on another part says both', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      const shown = await page.evaluate(() => {
        toolsAnswer = { tools: [{ name: 'yt-dlp', version: '2026.01.02' }], update: { status: 'failed', error: 'Deno: no release' } };
        toolsMessage = updateOutcome(updateState(), '2025.01.01');
        renderTools();
        return [...document.querySelectorAll('#tools-message > span')].map((s) => [s.className, s.textContent]);
      });
      assert.deepEqual(shown, [['ok', 'Updated to yt-dlp 2026.01.02'], ['error', 'Not updated: Deno: no release']]);
    });
  });

  for (const lang of ['en', 'pl', 'de', 'es']) {
    test(`at 360 px in ${lang} nothing is wider than the screen, and the clear buttons stay in their fields`, async () => {
      await withPage(browser, app, { storage: { 'quorvel-language': lang }, viewport: { width: 360, height: 740 } }, async ({ page }) => {
        const layout = await page.evaluate(() => {
          const width = document.documentElement.clientWidth;
          const wide = [...document.querySelectorAll('body *')].filter((e) => {
            if (e.closest('dialog, .progress-track, .skip-link, .visually-hidden')) return false;
            const r = e.getBoundingClientRect();
            return r.width > 0 && (r.right > width + 0.5 || r.left < -0.5);
          }).map((e) => e.tagName + '.' + e.className);
          const clears = ['url', 'filename'].map((id) => {
            const input = document.getElementById(id).getBoundingClientRect();
            const clear = document.getElementById(id + '-clear').getBoundingClientRect();
            return [Math.round(clear.width), Math.abs(clear.top - input.top) < 4, clear.left >= input.right - 1];
          });
          return { scroll: document.documentElement.scrollWidth <= width, wide, clears };
        });
        assert.deepEqual(layout, { scroll: true, wide: [], clears: [[32, true, true], [32, true, true]] });
      });
    });
  }
});

describe('playlists, deleting one file, removing one job', () => {
  test('a playlist chosen by checkboxes, with shift-click, all, none and what is already here', async () => {
    const app = await startApp();
    try {
      // "Part 2" was fetched before.
      const had = await startJob(app, 'ok', 'Part 2', { compression: 'none' });
      await waitForJob(app, had, (j) => j.status === 'done');
      await withPage(browser, app, {}, async ({ page }) => {
        await page.waitForSelector('#jobs article.item');
        await page.fill('#url', mediaUrl('list'));
        await page.waitForSelector('#playlist-options:not([hidden])');
        await page.check('input[name="playlist_choice"][value="items"]');
        await page.waitForSelector('#playlist-entries:not([hidden]) input[type="checkbox"]');
        const items = () => page.inputValue('#playlist_items');
        const box = (n) => `#playlist-entries input[value="${n}"]`;
        await page.click(box(1));
        await page.click(box(3), { modifiers: ['Shift'] });
        assert.equal(await items(), '1-3');
        assert.equal(await page.textContent('#playlist-chosen'), '3 items chosen');
        await page.click(box(2));
        assert.equal(await items(), '1,3');
        await page.click('#playlist-pick-none');
        assert.equal(await items(), '');
        await page.click('#playlist-pick-all');
        assert.equal(await items(), '1-3');
        await page.click('#playlist-skip-have');
        assert.equal(await items(), '1,3');
        // Typing moves the boxes too.
        await page.fill('#playlist_items', '2');
        assert.deepEqual(await page.$$eval('#playlist-entries input', (b) => b.map((x) => x.checked)), [false, true, false]);
        await page.fill('#playlist_items', '1,3');

        await page.click('.primary-action');
        await page.waitForFunction(() => document.getElementById('form-message').textContent === '2 jobs added.');
        await page.waitForFunction(() => [...document.querySelectorAll('#jobs .job-note')].filter((n) => /^Playlist item [13]$/.test(n.textContent)).length === 2);
        // Until yt-dlp names them, the two jobs go by their entries' titles.
        assert.deepEqual(await page.evaluate(() => [...entryTitles.values()]), ['Part 1', 'Part 3']);
      });
    } finally {
      await app.stop();
    }
  });

  test('one file deleted and one job removed, each asked first; Cancel keeps them', async () => {
    const app = await startApp({ files: { 'keep.mp4': 'k', 'gone.mp3': 'g' } });
    try {
      const done = await startJob(app, 'ok', 'Finished one', { compression: 'none' });
      const other = await startJob(app, 'ok', 'Finished two', { compression: 'none' });
      await waitForJob(app, done, (j) => j.status === 'done');
      await waitForJob(app, other, (j) => j.status === 'done');
      await withPage(browser, app, {}, async ({ page, requests }) => {
        const del = '#files [data-delete-file="gone.mp3"]';
        await page.waitForSelector(del);
        assert.equal(await page.getAttribute(del, 'aria-label'), 'Delete: gone.mp3');
        await page.click(del);
        await page.waitForFunction(() => document.getElementById('confirm-dialog').open);
        assert.equal(await page.textContent('#confirm-text'), 'Delete gone.mp3? This cannot be undone.');
        await page.click('#confirm-cancel');
        assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), del), true);
        assert.ok(fs.existsSync(path.join(app.downloads, 'gone.mp3')));

        await page.click(del);
        await page.click('#confirm-ok');
        await page.waitForSelector(del, { state: 'detached' });
        assert.equal(await page.textContent('#form-message'), 'gone.mp3 deleted.');
        assert.equal(fs.existsSync(path.join(app.downloads, 'gone.mp3')), false);
        assert.ok(fs.existsSync(path.join(app.downloads, 'keep.mp4')));
        assert.ok(requests.some((r) => r.method === 'DELETE' && r.url === '/api/files/gone.mp3'));

        const remove = `#jobs article.item[data-job-id="${done}"] button[data-action="remove"]`;
        await page.click(remove);
        await page.click('#confirm-ok');
        await page.waitForSelector(remove, { state: 'detached' });
        assert.equal(await page.textContent('#form-message'), 'Job removed from the list.');
        assert.deepEqual((await app.api('/api/jobs')).body.jobs.map((j) => j.id), [other]);
      });
    } finally {
      await app.stop();
    }
  });
});

describe('nothing leaves the machine', () => {
  test('every request of a session goes to the application, and Inter comes from it', async () => {
    const app = await startApp();
    const context = await browser.newContext();
    const outside = [];
    const fonts = [];
    try {
      // Recorded, not refused: a request that would leave the machine is only counted.
      await context.route((url) => url.origin !== app.origin, (route) => {
        outside.push(route.request().url());
        return route.abort();
      });
      const page = await context.newPage();
      page.on('response', (res) => {
        if (res.url().includes('/static/fonts/')) fonts.push([new URL(res.url()).pathname, res.status(), res.headers()['content-type']]);
      });
      await page.goto(app.origin + '/');
      await page.waitForFunction(() => document.querySelectorAll('#user_agent_profile option').length > 1);
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.evaluate(() => document.fonts.check('600 13px Inter')), true);
      await page.click('#more-options > summary');
      await page.click('#tools-panel > summary');
      await page.waitForTimeout(500);
      assert.deepEqual(outside, []);
      assert.ok(fonts.length >= 1);
      for (const [, status, type] of fonts) assert.deepEqual([status, type], [200, 'font/otf']);
    } finally {
      await context.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
      await app.stop();
    }
  });
});
