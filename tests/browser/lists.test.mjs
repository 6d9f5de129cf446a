// The job and file lists, the preview dialogs and the list actions.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, mediaUrl, waitForJob, waitForDetails, generatedMedia, withPage, startJob } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The jobs here are started without compression.
const startPlainJob = (app, scenario, title) => startJob(app, scenario, title, { compression: 'none' });

// What an entry of the job list shows, read from the rendered page.
const jobEntries = (page) =>
  page.$$eval('#jobs article.item', (items) =>
    items.map((item) => {
      const fill = item.querySelector('.progress-track > .progress-fill');
      const link = item.querySelector('.inline-actions a');
      return {
        url: item.querySelector('.url')?.textContent,
        status: item.querySelector('.item-row > strong').textContent,
        badge: item.querySelector('.item-row > .progress-badge').textContent,
        indeterminate: fill.classList.contains('indeterminate'),
        width: fill.style.width,
        title: item.querySelector('.title')?.textContent ?? null,
        meta: [...item.querySelectorAll('.meta')].map((m) => m.textContent),
        link: link ? link.getAttribute('href') : null,
        buttons: [...item.querySelectorAll('.inline-actions button')].map((b) => [b.textContent, b.className]),
        error: item.querySelector('.error')?.textContent ?? null,
        markup: item.querySelectorAll('.title *, .error *, .url *').length,
      };
    }));

const entryFor = async (page, url) => (await jobEntries(page)).find((e) => e.url === url);

describe('progress text', () => {
  test('clamped, one decimal below 10, "..." without a number', async () => {
    const app = await startApp();
    try {
      await withPage(browser, app, {}, async ({ page }) => {
        const cases = [
          [null, '...', null],
          [undefined, '...', null],
          ['45', '...', null],
          [NaN, '...', null],
          [0, '0.0%', 0],
          [-5, '0.0%', 0],
          [3.14159, '3.1%', 3.14159],
          [9.94, '9.9%', 9.94],
          [9.96, '10.0%', 9.96],
          [10, '10%', 10],
          [45.5, '46%', 45.5],
          [99.5, '100%', 99.5],
          [150, '100%', 100],
        ];
        // NaN and undefined do not survive the trip into the page as themselves.
        const got = await page.evaluate((inputs) => inputs.map((v) => {
          const value = v === 'NaN' ? NaN : v === 'undefined' ? undefined : v;
          const view = progressView(value);
          return [view.text, view.width];
        }), cases.map(([v]) => (Number.isNaN(v) ? 'NaN' : v === undefined ? 'undefined' : v)));
        assert.deepEqual(got, cases.map(([, text, width]) => [text, width]));
      });
    } finally {
      await app.stop();
    }
  });
});

describe('transfer line', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  const MiB = 1024 * 1024;
  const running = (figures) => ({ status: 'downloading', ...figures });
  // [job, English, Polish]; only the known parts, and nothing for a finished job.
  const cases = [
    [running({ downloaded_bytes: 12897485, total_bytes: 47185920, speed: 2202010, eta: 15 }),
      '12.3 MiB of 45.0 MiB \u00b7 2.1 MiB/s \u00b7 0:15 left',
      '12,3 MiB z 45,0 MiB \u00b7 2,1 MiB/s \u00b7 zostało 0:15'],
    [running({ downloaded_bytes: MiB, total_bytes: 4 * MiB, total_estimated: true, eta: 3 }),
      '1.0 MiB of ~4.0 MiB \u00b7 0:03 left', '1,0 MiB z ~4,0 MiB \u00b7 zostało 0:03'],
    [running({ downloaded_bytes: 512, total_bytes: null, speed: null, eta: null }), '512 B', '512 B'],
    [running({ downloaded_bytes: 1536, speed: 1024 }), '1.5 KiB \u00b7 1.0 KiB/s', '1,5 KiB \u00b7 1,0 KiB/s'],
    [running({ downloaded_bytes: 5 * 1024 * MiB, total_bytes: 0, eta: 3725 }),
      '5.0 GiB \u00b7 1:02:05 left', '5,0 GiB \u00b7 zostało 1:02:05'],
    [running({ speed: 10 * MiB, eta: 0 }), '10.0 MiB/s \u00b7 0:00 left', '10,0 MiB/s \u00b7 zostało 0:00'],
    [{ status: 'processing', downloaded_bytes: MiB }, '1.0 MiB', '1,0 MiB'],
    [running({ downloaded_bytes: null, total_bytes: null, speed: null, eta: null }), '', ''],
    [running({ downloaded_bytes: '12', total_bytes: -5, speed: -1, eta: 'soon' }), '', ''],
    [{ status: 'done', downloaded_bytes: 10, total_bytes: 10, speed: 5, eta: 0 }, '', ''],
    [{ status: 'error', downloaded_bytes: 10 }, '', ''],
  ];

  for (const [lang, column] of [['en', 1], ['pl', 2]]) {
    test(`texts in ${lang}`, async () => {
      await withPage(browser, app, { storage: { 'quorvel-language': lang } }, async ({ page }) => {
        const got = await page.evaluate((jobs) => jobs.map((job) => transferText(job)), cases.map((c) => c[0]));
        assert.deepEqual(got, cases.map((c) => c[column]));
      });
    });
  }

  test('under the bar of a running job, in the page language; none on a finished one', async () => {
    // yt-dlp has written 1 MiB of a file it reports 25% of: the total is an estimate.
    const running = await startPlainJob(app, 'bytes', 'Fetching');
    const finished = await startPlainJob(app, 'ok', 'Fetched');
    try {
      await waitForDetails(app, running, (d) => d.status === 'downloading' && d.speed === 2202010);
      await waitForJob(app, finished, (j) => j.status === 'done');
      const transferOf = (page, url) => page.$eval('#jobs', (box, u) => {
        const item = [...box.querySelectorAll('article.item')].find((a) => a.querySelector('.url').textContent === u);
        const line = item.querySelector('.transfer');
        return line && { text: line.textContent, afterBar: line.previousElementSibling.className };
      }, url);
      for (const [lang, text] of [
        ['en', '1.0 MiB of ~4.0 MiB \u00b7 2.1 MiB/s \u00b7 0:15 left'],
        ['de', '1,0 MiB von ~4,0 MiB \u00b7 2,1 MiB/s \u00b7 noch 0:15'],
      ]) {
        await withPage(browser, app, { storage: { 'quorvel-language': lang } }, async ({ page }) => {
          await page.waitForFunction(() => document.querySelectorAll('#jobs .transfer').length >= 1);
          assert.deepEqual(await transferOf(page, mediaUrl('bytes', 'Fetching')), { text, afterBar: 'progress-track' }, lang);
          assert.equal(await transferOf(page, mediaUrl('ok', 'Fetched')), null, lang);
        });
      }
    } finally {
      await app.api(`/api/jobs/${running}/cancel`, { method: 'POST' });
    }
  });
});

describe('job details on the cards', () => {
  test('merged into the cards; a late answer never moves a bar back or brings a finished job back', async () => {
    const app = await startApp();
    try {
      await withPage(browser, app, {}, async ({ page }) => {
        const cards = await page.evaluate(() => {
          // Request numbers far above the page's own, in the order the requests were sent.
          const n = 1e9;
          const job = (status, progress) => ({ id: 'j1', url: 'http://127.0.0.1:9/j1', mode: 'best', compression: 'none',
            user_agent_profile: 'default', status, progress, created_at: '2025-03-07 14:05:09' });
          const figures = { downloaded_bytes: 1048576, total_bytes: 4194304, total_estimated: true, speed: 1048576, eta: 3, playlist_item: 2 };
          let firstFill = null;
          const card = () => {
            const items = document.querySelectorAll('#jobs article.item');
            const item = items[0];
            const fill = item.querySelector('.progress-fill');
            return {
              count: items.length,
              status: item.querySelector('strong').textContent,
              badge: item.querySelector('.progress-badge').textContent,
              width: fill.style.width,
              transfer: item.querySelector('.transfer')?.textContent ?? null,
              notes: [...item.querySelectorAll('.job-note')].map((e) => e.textContent),
              cancel: item.querySelectorAll('.inline-actions button.danger').length,
              sameBar: fill === firstFill,
            };
          };
          const steps = [];
          drawJobList([job('downloading', 10)], n + 1);
          steps.push(['the list', card()]);
          takeJobDetails({ j1: { status: 'downloading', progress: 40, ...figures, choices: { max_height: 720, subtitles: 'file', subtitle_langs: 'de' } } }, n + 3);
          steps.push(['the first details', card()]);
          firstFill = document.querySelector('#jobs .progress-fill');
          takeJobDetails({ j1: { status: 'downloading', progress: 60, ...figures, eta: 2, choices: { max_height: 720, subtitles: 'file', subtitle_langs: 'de' } } }, n + 4);
          steps.push(['more details', card()]);
          drawJobList([job('downloading', 20)], n + 2);
          steps.push(['a list sent before', card()]);
          // The list gives the second stream's own percentage; the details the whole download's.
          drawJobList([job('downloading', 5)], n + 5);
          steps.push(['a list in the second stream', card()]);
          takeJobDetails({ j1: { status: 'done', progress: 100 } }, n + 7);
          steps.push(['the end', card()]);
          takeJobDetails({ j1: { status: 'downloading', progress: 90, ...figures } }, n + 6);
          steps.push(['details sent before the end', card()]);
          drawJobList([job('downloading', 95)], n + 8);
          steps.push(['an active job after its end', card()]);
          takeJobDetails({ other: { status: 'downloading', progress: 1 } }, n + 9);
          steps.push(['an unlisted job', card()]);
          return steps;
        });
        const running = (badge, extra) => ({ count: 1, status: 'Downloading', badge, width: badge, cancel: 1, sameBar: false, ...extra });
        const notes = ['Playlist item 2', 'Options: 720p \u00b7 subtitles: de'];
        // Once drawn, the card and its bar stay the same elements, whatever answer comes.
        const done = { count: 1, status: 'Done', badge: '100%', width: '100%', transfer: null, notes: [], cancel: 0, sameBar: true };
        assert.deepEqual(cards, [
          ['the list', running('10%', { transfer: null, notes: [] })],
          ['the first details', running('40%', { transfer: '1.0 MiB of ~4.0 MiB \u00b7 1.0 MiB/s \u00b7 0:03 left', notes })],
          ['more details', running('60%', { transfer: '1.0 MiB of ~4.0 MiB \u00b7 1.0 MiB/s \u00b7 0:02 left', notes, sameBar: true })],
          ['a list sent before', running('60%', { transfer: '1.0 MiB of ~4.0 MiB \u00b7 1.0 MiB/s \u00b7 0:02 left', notes, sameBar: true })],
          ['a list in the second stream', running('60%', { transfer: '1.0 MiB of ~4.0 MiB \u00b7 1.0 MiB/s \u00b7 0:02 left', notes, sameBar: true })],
          ['the end', done],
          ['details sent before the end', done],
          ['an active job after its end', done],
          ['an unlisted job', done],
        ]);
      });
    } finally {
      await app.stop();
    }
  });

  test('an update hint comes from the details, also for a job that had failed before the page loaded', async () => {
    const app = await startApp();
    try {
      const failed = await startPlainJob(app, 'fail', 'ERROR: Unsupported URL: http://127.0.0.1:9/x');
      await waitForJob(app, failed, (j) => j.status === 'error');
      // The fake yt-dlp is today's, so the server sees no reason for the hint: the test adds it.
      const setup = (context) => context.route((url) => url.pathname === '/api/jobs/details', async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        body.jobs[failed] = { ...body.jobs[failed], update_hint: true };
        await route.fulfill({ response, json: body });
      });
      await withPage(browser, app, { setup }, async ({ page }) => {
        await page.waitForSelector('#jobs .update-hint');
        assert.equal(await page.locator('#jobs article.item').count(), 1);
      });
    } finally {
      await app.stop();
    }
  });
});

describe('job list', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { MAX_CONCURRENT_JOBS: '8' } });
  });
  after(async () => {
    await app?.stop();
  });

  test('with no jobs the box shows the empty text, muted, in the page language', async () => {
    await withPage(browser, app, { storage: { 'quorvel-language': 'es' } }, async ({ page }) => {
      await page.click('#jobs-refresh');
      await page.waitForTimeout(200);
      assert.deepEqual(await page.$eval('#jobs', (b) => [b.className, b.textContent]), ['stack muted', 'No hay tareas activas.']);
    });
  });

  test('running jobs: progress null, 0 and 150; Cancel offered', async () => {
    const ids = {
      null: await startPlainJob(app, 'null'),
      zero: await startPlainJob(app, 'zero'),
      over: await startPlainJob(app, 'over'),
    };
    try {
      for (const id of Object.values(ids)) await waitForJob(app, id, (j) => j.status === 'downloading');
      await withPage(browser, app, {}, async ({ page }) => {
        await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length >= 3);
        const cancel = [['Cancel', 'ghost small danger']];
        const expect = {
          null: { badge: '...', indeterminate: true, width: '' },
          zero: { badge: '0.0%', indeterminate: false, width: '0%' },
          over: { badge: '100%', indeterminate: false, width: '100%' },
        };
        for (const [scenario, want] of Object.entries(expect)) {
          const e = await entryFor(page, mediaUrl(scenario));
          assert.deepEqual(
            { status: e.status, badge: e.badge, indeterminate: e.indeterminate, width: e.width, buttons: e.buttons, link: e.link },
            { status: 'Downloading', ...want, buttons: cancel, link: null },
            scenario,
          );
          assert.deepEqual(e.meta.slice(0, 2), ['Mode: Best quality | Compression: None', 'User-Agent: default']);
          assert.match(e.meta[2], /^Created: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
          assert.equal(e.meta.length, 3);
        }
        // The unknown sweep keeps moving: the fill is animated, the others are not.
        const animations = await page.$$eval('#jobs .progress-fill', (fills) =>
          fills.map((f) => [f.classList.contains('indeterminate'), getComputedStyle(f).animationName]));
        for (const [sweeping, name] of animations) assert.equal(name !== 'none', sweeping);
      });
    } finally {
      for (const id of Object.values(ids)) await app.api(`/api/jobs/${id}/cancel`, { method: 'POST' });
    }
  });

  test('Cancel from the page; a "cancelling" job still offers Cancel', async () => {
    const id = await startPlainJob(app, 'stuck', 'Stuck job');
    await waitForJob(app, id, (j) => j.status === 'downloading');
    await withPage(browser, app, {}, async ({ page, context }) => {
      // The server shows "cancelling" only for the moment between the request and the
      // end of the run: the list is shown with the job in that state.
      const jobList = (url) => url.pathname === '/api/jobs';
      await context.route(jobList, async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        for (const j of body.jobs) if (j.id === id) j.status = 'cancelling';
        await route.fulfill({ response: res, json: body });
      });
      const url = mediaUrl('stuck', 'Stuck job');
      await page.waitForFunction((u) => [...document.querySelectorAll('#jobs article.item')].some((a) =>
        a.querySelector('.url').textContent === u && a.querySelector('strong').textContent === 'Cancelling'), url);
      const e = await entryFor(page, url);
      assert.equal(e.badge, '42%');
      assert.deepEqual(e.buttons, [['Cancel', 'ghost small danger']]);

      const item = page.locator('#jobs article.item', { has: page.locator('.url', { hasText: url }) });
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith(`/api/jobs/${id}/cancel`)),
        item.locator('button', { hasText: 'Cancel' }).click(),
      ]);
      assert.equal(request.method(), 'POST');
      assert.equal(request.headers()['x-app-language'], 'en');
      await page.waitForFunction((m) => document.getElementById('form-message').textContent === m, `Cancelling job ${id}.`);

      // The run ends though a helper of the stand-in still holds its output: the job is
      // cancelled and offers no Cancel any more.
      await context.unroute(jobList);
      await waitForJob(app, id, (j) => j.status === 'cancelled');
      await page.click('#jobs-refresh');
      await page.waitForFunction((u) => [...document.querySelectorAll('#jobs article.item')].some((a) =>
        a.querySelector('.url').textContent === u && a.querySelector('strong').textContent === 'Cancelled'), url);
      assert.deepEqual((await entryFor(page, url)).buttons.filter(([label]) => label === 'Cancel'), []);
    });
  });

  test('finished jobs: one output linked, two outputs not, texts shown literally', async () => {
    const markupTitle = '<img src=x onerror="window.__injected=1"><b>Bold & "quoted"</b>';
    const markupError = 'ERROR: <script>window.__injected=2</script> & <i>gone</i>';
    const one = await startPlainJob(app, 'ok', 'a b#1');
    const two = await startPlainJob(app, 'two', 'Pair');
    const marked = await startPlainJob(app, 'ok', markupTitle);
    const failed = await startPlainJob(app, 'fail', markupError);
    for (const id of [one, two, marked]) await waitForJob(app, id, (j) => j.status === 'done');
    await waitForJob(app, failed, (j) => j.status === 'error');

    await withPage(browser, app, {}, async ({ page }) => {
      await page.waitForFunction((u) => [...document.querySelectorAll('#jobs .url')].some((e) => e.textContent === u),
        mediaUrl('fail', markupError));
      const { filename } = await waitForJob(app, one, (j) => j.status === 'done');
      const href = '/downloads/' + encodeURIComponent(filename);
      const single = await entryFor(page, mediaUrl('ok', 'a b#1'));
      assert.equal(single.status, 'Done');
      assert.equal(single.badge, '100%');
      assert.equal(single.width, '100%');
      assert.equal(single.title, 'a b#1');
      assert.equal(single.link, href);
      assert.deepEqual(single.buttons, [['Remove', 'ghost small']]);
      assert.match(single.meta.at(-1), /^Finished: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.equal(await page.locator(`#jobs a[href="${href}"]`).textContent(), 'Download file');

      const pair = await entryFor(page, mediaUrl('two', 'Pair'));
      assert.equal(pair.status, 'Done');
      assert.equal(pair.link, null);

      const withMarkup = await entryFor(page, mediaUrl('ok', markupTitle));
      assert.equal(withMarkup.title, markupTitle);
      const error = await entryFor(page, mediaUrl('fail', markupError));
      assert.equal(error.status, 'Error');
      assert.equal(error.error, markupError);
      assert.deepEqual(error.buttons, [['Retry', 'ghost small'], ['Remove', 'ghost small']]);
      assert.equal(withMarkup.markup + error.markup, 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);

      // Both files of the two-output job are in the file list.
      await page.click('#files-refresh');
      await page.waitForFunction(() => document.querySelectorAll('#files article.item').length >= 4);
      const names = await page.$$eval('#files article.item .item-row strong', (s) => s.map((e) => e.textContent));
      assert.equal(names.filter((n) => n.startsWith('Pair')).length, 2, names.join(', '));

      // A language change redraws the entries in the new language.
      await page.selectOption('#language-select', 'pl');
      await page.waitForFunction(() => [...document.querySelectorAll('#jobs strong')].some((s) => s.textContent === 'Gotowe'));
      const polish = await entryFor(page, mediaUrl('ok', 'a b#1'));
      assert.equal(polish.meta[0], 'Tryb: Najlepsza jakość | Kompresja: Brak');
      assert.equal(await page.locator(`#jobs a[href="${href}"]`).textContent(), 'Pobierz plik');
      assert.equal((await entryFor(page, mediaUrl('fail', markupError))).status, 'Błąd');
    });
  });

  test("the window's close question: null when nothing runs, the count in the page's language", async () => {
    const running = [await startPlainJob(app, 'null', 'Closing 1'), await startPlainJob(app, 'null', 'Closing 2')];
    try {
      for (const id of running) await waitForJob(app, id, (j) => j.status === 'downloading');
      // The real count, every job in progress (not only those the list shows).
      await withPage(browser, app, {}, async ({ page }) => {
        const asked = await page.evaluate(() => window.quorvelCloseQuestion());
        assert.deepEqual(asked, { title: 'Quit Quorvel?', question: '2 downloads are running. Quit anyway?', quit: 'Quit', cancel: 'Cancel' });
      });
      // Each language with its plural forms, the count answered by a stand-in.
      const cases = [
        ['en', 0, null],
        ['en', 1, '1 download is running. Quit anyway?'],
        ['pl', 1, 'Trwa 1 pobieranie. Zamknąć mimo to?'],
        ['pl', 3, 'Trwają 3 pobierania. Zamknąć mimo to?'],
        ['pl', 5, 'Trwa 5 pobierań. Zamknąć mimo to?'],
        ['pl', 22, 'Trwają 22 pobierania. Zamknąć mimo to?'],
        ['de', 1, '1 Download laeuft. Trotzdem beenden?'],
        ['de', 4, '4 Downloads laufen. Trotzdem beenden?'],
        ['es', 2, 'Hay 2 descargas en curso. Salir de todos modos?'],
      ];
      for (const [lang, count, want] of cases) {
        await withPage(browser, app, { storage: { 'quorvel-language': lang } }, async ({ page }) => {
          await page.route('**/api/jobs/in-progress', (route) =>
            route.fulfill({ contentType: 'application/json', body: JSON.stringify({ in_progress: count }) }));
          const asked = await page.evaluate(() => window.quorvelCloseQuestion());
          assert.equal(asked === null ? null : asked.question, want, `${lang} ${count}`);
        });
      }
      // A server that does not answer lets the window close.
      await withPage(browser, app, {}, async ({ page }) => {
        await page.route('**/api/jobs/in-progress', (route) => route.abort());
        assert.equal(await page.evaluate(() => window.quorvelCloseQuestion()), null);
      });
    } finally {
      for (const id of running) await app.api(`/api/jobs/${id}/cancel`, { method: 'POST' });
    }
  });

  test('clear history keeps running jobs', async () => {
    const running = await startPlainJob(app, 'null', 'Still running');
    await waitForJob(app, running, (j) => j.status === 'downloading');
    try {
      await withPage(browser, app, {}, async ({ page }) => {
        await page.waitForFunction(() => [...document.querySelectorAll('#jobs strong')].some((s) => s.textContent === 'Done'));
        await page.click('#jobs-clear');
        await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Completed job history cleared.');
        await page.waitForFunction(() => ![...document.querySelectorAll('#jobs strong')].some((s) =>
          ['Done', 'Error', 'Cancelled'].includes(s.textContent)));
        const left = (await jobEntries(page)).map((e) => e.url);
        assert.ok(left.includes(mediaUrl('null', 'Still running')), left.join(', '));
      });
    } finally {
      await app.api(`/api/jobs/${running}/cancel`, { method: 'POST' });
    }
  });
});

describe('file list and players', () => {
  let app;
  before(async () => {
    const media = generatedMedia();
    app = await startApp({
      files: {
        'a b#1.mp4': { copyFrom: media.clip },
        'Clip.MP4': 'not really a video',
        'song.mp3': { copyFrom: media.tone },
        'talk.mkv': Buffer.alloc(1572864),
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  const fileEntries = (page) =>
    page.$$eval('#files article.item', (items) =>
      items.map((item) => ({
        name: item.querySelector('.item-row strong').textContent,
        size: item.querySelector('.item-row span').textContent,
        meta: item.querySelector('.meta').textContent,
        actions: [...item.querySelectorAll('.inline-actions > *')].map((a) =>
          a.tagName === 'A' ? ['link', a.textContent, a.getAttribute('href')]
            : ['button', a.textContent, a.dataset.previewFile ?? null, a.dataset.previewAudioFile ?? null]),
      })));

  test('entries offer the player that fits the name, and a link', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.waitForFunction(() => document.querySelectorAll('#files article.item').length === 4);
      assert.equal(await page.$eval('#files', (b) => b.className), 'stack');
      const byName = Object.fromEntries((await fileEntries(page)).map((e) => [e.name, e]));
      assert.deepEqual(byName['a b#1.mp4'].actions, [
        ['button', 'Play video', 'a%20b%231.mp4', null],
        ['link', 'Download file', '/downloads/a%20b%231.mp4'],
        ['button', 'Delete', null, null],
      ]);
      assert.deepEqual(byName['Clip.MP4'].actions, [
        ['button', 'Play video', 'Clip.MP4', null],
        ['link', 'Download file', '/downloads/Clip.MP4'],
        ['button', 'Delete', null, null],
      ]);
      assert.deepEqual(byName['song.mp3'].actions, [
        ['button', 'Play audio', null, 'song.mp3'],
        ['link', 'Download file', '/downloads/song.mp3'],
        ['button', 'Delete', null, null],
      ]);
      assert.deepEqual(byName['talk.mkv'].actions, [['link', 'Download file', '/downloads/talk.mkv'], ['button', 'Delete', null, null]]);
      assert.equal(byName['talk.mkv'].size, '1.5 MB');
      assert.equal(byName['Clip.MP4'].size, '0 MB');
      assert.match(byName['talk.mkv'].meta, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

      // The link fetches the file itself.
      const res = await page.request.get(app.origin + '/downloads/a%20b%231.mp4');
      assert.equal(res.status(), 200);
    });
  });

  test('the video dialog plays the clip over /media/ and lets it go on Close', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.waitForSelector('#files [data-preview-file="a%20b%231.mp4"]');
      const media = page.waitForResponse((r) => r.url().endsWith('/media/a%20b%231.mp4'));
      await page.click('#files [data-preview-file="a%20b%231.mp4"]');
      assert.ok([200, 206].includes((await media).status()));
      assert.equal(await page.$eval('#video-preview-dialog', (d) => d.open && d.matches(':modal')), true);
      assert.equal(await page.textContent('#video-preview-title'), 'a b#1.mp4');

      await page.$eval('#video-preview-player', (v) => v.play());
      await page.waitForFunction(() => document.getElementById('video-preview-player').currentTime > 0.2);
      const playing = await page.$eval('#video-preview-player', (v) =>
        ({ src: v.getAttribute('src'), width: v.videoWidth, height: v.videoHeight, paused: v.paused }));
      assert.deepEqual(playing, { src: '/media/a%20b%231.mp4', width: 160, height: 120, paused: false });

      await page.click('#video-preview-close');
      // The element settles its network state once the load it was given has run.
      await page.waitForFunction(() => document.getElementById('video-preview-player').networkState !== 3);
      const closed = await page.evaluate(() => {
        const v = document.getElementById('video-preview-player');
        return { open: document.getElementById('video-preview-dialog').open, src: v.getAttribute('src'),
          paused: v.paused, network: v.networkState, ready: v.readyState };
      });
      // No source, nothing loaded, nothing loading: the file is no longer held.
      assert.deepEqual(closed, { open: false, src: null, paused: true, network: 0, ready: 0 });
    });
  });

  test('the audio dialog closes on Escape and lets the file go', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.waitForSelector('#files [data-preview-audio-file="song.mp3"]');
      await page.click('#files [data-preview-audio-file="song.mp3"]');
      assert.equal(await page.$eval('#audio-preview-dialog', (d) => d.open), true);
      assert.equal(await page.textContent('#audio-preview-title'), 'song.mp3');
      await page.waitForFunction(() => document.getElementById('audio-preview-player').readyState >= 1);
      assert.equal(await page.$eval('#audio-preview-player', (a) => Math.round(a.duration)), 2);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('audio-preview-dialog').open);
      // As for the video: the player passes through "no source" (3) until its load() has run.
      await page.waitForFunction(() => document.getElementById('audio-preview-player').networkState !== 3);
      assert.deepEqual(await page.$eval('#audio-preview-player', (a) => [a.getAttribute('src'), a.networkState, a.readyState]),
        [null, 0, 0]);
      // The video dialog was never opened by the audio button.
      assert.equal(await page.$eval('#video-preview-dialog', (d) => d.open), false);
    });
  });

  test('Clear files asks first, naming the count and the folder; Cancel keeps, OK clears', async () => {
    fs.mkdirSync(path.join(app.downloads, 'Photos'));
    fs.writeFileSync(path.join(app.downloads, 'Photos', 'a.jpg'), 'photo');
    await withPage(browser, app, { storage: { 'quorvel-language': 'de' } }, async ({ page, requests }) => {
      await page.waitForFunction(() => document.querySelectorAll('#files article.item').length === 4);
      await page.waitForFunction(() => document.getElementById('download-path').textContent !== '');
      const deletes = () => requests.filter((r) => r.url === '/api/files' && r.method === 'DELETE').length;
      const ask = async () => {
        await page.click('#files-clear');
        await page.waitForFunction(() => document.getElementById('clear-files-dialog').open);
      };
      const closed = () => page.waitForFunction(() => !document.getElementById('clear-files-dialog').open);

      await ask();
      assert.equal(await page.$eval('#clear-files-dialog', (d) => d.matches(':modal')), true);
      assert.equal(await page.textContent('#clear-files-text'),
        `4 Dateien aus ${app.downloads} loeschen? Ordner darin bleiben erhalten.`);
      assert.deepEqual(await page.$$eval('#clear-files-dialog button', (b) => b.map((x) => x.textContent)),
        ['Abbrechen', 'Loeschen']);
      await page.click('#clear-files-cancel');
      await closed();
      // Escape cancels too.
      await ask();
      await page.keyboard.press('Escape');
      await closed();
      await page.waitForTimeout(200);
      assert.equal(deletes(), 0);
      assert.equal(fs.readdirSync(app.downloads).filter((n) => !n.startsWith('.') && n !== 'cookies' && n !== 'Photos').length, 4);
      assert.equal(await page.$$eval('#files article.item', (items) => items.length), 4);

      await ask();
      await page.click('#clear-files-confirm');
      await closed();
      await page.waitForFunction(() => document.getElementById('form-message').textContent ===
        '4 Dateien wurden aus den Downloads geloescht.');
      await page.waitForFunction(() => document.getElementById('files').className === 'stack muted');
      assert.equal(await page.textContent('#files'), 'Keine heruntergeladenen Dateien.');
      assert.equal(deletes(), 1);
      assert.equal(fs.readFileSync(path.join(app.downloads, 'Photos', 'a.jpg'), 'utf8'), 'photo');
    });
  });
});
