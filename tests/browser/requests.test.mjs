// The page's own requests. A plain session (load, language, folder, probe, download,
// the lists and their actions, the file actions) asks the application exactly what the
// page's client is defined to ask: methods, paths, query parameters, bodies and the
// language header. Everything the page asks beyond that goes only to the doors kept
// for it. Beside it, the cadence of the polls, with the page's clock in the test's hands.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, mediaUrl, waitForJob, eventually, withPage, startJob, generatedMedia } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PROBE_PARAMS = ['url', 'cookie_profile', 'user_agent_profile', 'user_agent', 'lang'];
const DOWNLOAD_MEMBERS = ['url', 'filename', 'mode', 'compression', 'mp3_bitrate', 'cookie_profile',
  'user_agent_profile', 'normalize_audio', 'user_agent'];

// The requests of the page's client: [name, method, path, query parameter names (a list,
// or a function of the names), body member names (null: no body), language header].
const CLIENT_REQUESTS = [
  ['options', 'GET', /^\/api\/options$/, (names) => names.length === 0 || (names.length === 1 && names[0] === 'lang'), null, true],
  ['settings', 'GET', /^\/api\/settings$/, [], null, false],
  ['folder change', 'POST', /^\/api\/settings$/, [], ['download_dir'], false],
  ['probe', 'GET', /^\/api\/probe$/, PROBE_PARAMS, null, true],
  ['download', 'POST', /^\/api\/download$/, [], DOWNLOAD_MEMBERS, true],
  ['job list', 'GET', /^\/api\/jobs$/, [], null, true],
  ['file list', 'GET', /^\/api\/files$/, [], null, true],
  ['cancel', 'POST', /^\/api\/jobs\/[^/]+\/cancel$/, [], null, true],
  ['clear history', 'DELETE', /^\/api\/jobs\/completed$/, [], null, true],
  ['clear files', 'DELETE', /^\/api\/files$/, [], null, true],
  ['play', 'GET', /^\/media\/[^/]+$/, [], null, false],
  ['save', 'GET', /^\/downloads\/[^/]+$/, [], null, false],
];

// The doors beside them. Probe details and playlists take the probe's own parameters.
const EXTENSION_REQUESTS = [
  ['choices', 'GET', /^\/api\/choices$/, []],
  ['job details', 'GET', /^\/api\/jobs\/details$/, []],
  ['probe details', 'GET', /^\/api\/probe\/details$/, PROBE_PARAMS],
  ['playlist', 'GET', /^\/api\/playlist$/, PROBE_PARAMS],
  ['tools', 'GET', /^\/api\/tools$/, []],
  ['tools update', 'POST', /^\/api\/tools\/update$/, []],
  ['tools notes', 'GET', /^\/api\/tools\/notes$/, []],
  ['jobs in progress', 'GET', /^\/api\/jobs\/in-progress$/, []],
  ['retry', 'POST', /^\/api\/jobs\/[^/]+\/retry$/, []],
  ['history status', 'GET', /^\/api\/history\/status$/, []],
  ['remove job', 'POST', /^\/api\/jobs\/[^/]+\/remove$/, []],
  ['delete file', 'DELETE', /^\/api\/files\/.+$/, []],
  ['offered addresses', 'GET', /^\/api\/window\/offered$/, []],
  ['preferences', 'GET', /^\/api\/preferences$/, []],
  ['preferences change', 'POST', /^\/api\/preferences$/, []],
  ['pause', 'POST', /^\/api\/jobs\/[^/]+\/pause$/, []],
  ['resume', 'POST', /^\/api\/jobs\/[^/]+\/resume$/, []],
  ['to the front', 'POST', /^\/api\/jobs\/[^/]+\/front$/, []],
];

// The page itself, its style sheet, scripts and typeface.
const PAGE_FILES = /^\/(static\/[a-z0-9]+\.(css|js)|static\/fonts\/Inter-[A-Za-z]+\.otf)?$/;

// Sorts one recorded request: { kind: 'client' | 'extension' | 'page', name } or a fault.
function classify(request) {
  const url = new URL(request.url);
  const names = [...url.searchParams.keys()];
  const where = `${request.method} ${url.pathname}${url.search}`;
  if (request.method === 'GET' && PAGE_FILES.test(url.pathname) && !url.search) return { kind: 'page', name: url.pathname };
  for (const [name, method, pattern, query, body, language] of CLIENT_REQUESTS) {
    if (request.method !== method || !pattern.test(url.pathname)) continue;
    const queryOk = typeof query === 'function' ? query(names) : JSON.stringify(names) === JSON.stringify(query);
    assert.ok(queryOk, `${name}: query of ${where}`);
    if (body === null) {
      assert.equal(request.body, null, `${name}: no body in ${where}`);
    } else {
      assert.equal(request.headers['content-type'], 'application/json', `${name}: ${where}`);
      assert.deepEqual(Object.keys(JSON.parse(request.body)), body, `${name}: body of ${where}`);
    }
    const header = request.headers['x-app-language'];
    if (language) assert.match(header || '', /^(en|pl|de|es)$/, `${name}: language header of ${where}`);
    else assert.equal(header, undefined, `${name}: no language header in ${where}`);
    return { kind: 'client', name, url, header };
  }
  for (const [name, method, pattern, query] of EXTENSION_REQUESTS) {
    if (request.method !== method || !pattern.test(url.pathname)) continue;
    assert.deepEqual(names, query, `${name}: query of ${where}`);
    return { kind: 'extension', name, url };
  }
  assert.fail(`a request to no door of the page: ${where}`);
}

describe("the page's own requests", () => {
  test('a plain session asks exactly what the client asks, and the rest only through the new doors', async () => {
    const media = generatedMedia();
    const app = await startApp({
      env: { MAX_CONCURRENT_JOBS: '4', QUORVEL_FAKE_CLIP: media.clip },
      files: { 'a b#1.mp4': { copyFrom: media.clip } },
    });
    const seen = [];
    const setup = (context) => {
      context.on('request', (r) => seen.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() }));
    };
    try {
      await withPage(browser, app, { setup }, async ({ page }) => {
        const message = (text) => page.waitForFunction((m) => document.getElementById('form-message').textContent === m, text);
        const shows = (url, label) => page.waitForFunction(([u, l]) => [...document.querySelectorAll('#jobs article.item')].some(
          (item) => item.querySelector('.url').textContent === u && item.querySelector('.item-row > strong').textContent === l), [url, label]);

        // The language: the options again, then both lists.
        await page.selectOption('#language-select', 'de');
        await page.waitForFunction(() => document.querySelector('#user_agent_profile option[value="default"]').textContent === 'Standard yt-dlp');

        // The folder, moved by the page's prompt and back again.
        for (const target of [path.join(app.scratch, 'moved'), app.downloads]) {
          page.once('dialog', (d) => d.accept(target));
          await page.click('#change-folder-btn');
          await page.waitForFunction((p) => document.getElementById('download-path').textContent === p, target);
        }

        // A probe, then the download; the job runs to its end.
        const clip = mediaUrl('ok', 'Session clip');
        const probeDetails = page.waitForResponse((r) => r.url().includes('/api/probe/details?'));
        await page.fill('#url', clip);
        await page.waitForFunction(() => document.getElementById('filename').value === 'Session_clip');
        await probeDetails;
        const [answer] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/api/download')),
          page.click('.primary-action'),
        ]);
        await message(`Aufgabe ${(await answer.json()).job_id} wurde hinzugefuegt.`);
        await shows(clip, 'Fertig');

        // A job cancelled from its card.
        const endless = mediaUrl('null', 'Endless');
        await page.evaluate((u) => {
          document.getElementById('url').value = u;
        }, endless);
        await page.click('.primary-action');
        await shows(endless, 'Laedt herunter');
        await page.locator('#jobs article.item', { has: page.locator('.url', { hasText: endless }) })
          .locator('button', { hasText: 'Abbrechen' }).click();
        await shows(endless, 'Abgebrochen');

        // The history cleared; a refresh of the timer comes by meanwhile.
        const listsBefore = seen.filter((r) => r.url.endsWith('/api/files') && r.method === 'GET').length;
        await page.click('#jobs-clear');
        await page.waitForFunction(() => document.getElementById('jobs').className === 'stack muted');
        await eventually(() => seen.filter((r) => r.url.endsWith('/api/files') && r.method === 'GET').length > listsBefore,
          { timeout: 8000, message: 'a refresh of the lists' });

        // The file played, saved and deleted.
        await page.waitForSelector('#files [data-preview-file="a%20b%231.mp4"]');
        await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/media/a%20b%231.mp4')),
          page.click('#files [data-preview-file="a%20b%231.mp4"]'),
        ]);
        await page.click('#video-preview-close');
        const [saved] = await Promise.all([
          page.waitForEvent('download'),
          page.click('#files a[href="/downloads/a%20b%231.mp4"]'),
        ]);
        assert.equal(saved.suggestedFilename(), 'a b#1.mp4');
        await page.click('#files-clear');
        await page.click('#clear-files-confirm');
        await page.waitForFunction(() => document.getElementById('files').className === 'stack muted');
      });
    } finally {
      await app.stop();
    }

    // Nothing lies outside the application: the typeface is its own.
    assert.deepEqual(seen.filter((r) => !r.url.startsWith(app.origin + '/')).map((r) => r.url), []);
    const sorted = seen.filter((r) => r.url.startsWith(app.origin + '/')).map((r) => ({ ...classify(r), request: r }));

    const client = sorted.filter((r) => r.kind === 'client');
    const named = (name) => client.filter((r) => r.name === name);
    // Every request of the client was made, and nothing else of it.
    assert.deepEqual([...new Set(client.map((r) => r.name))].sort(), CLIENT_REQUESTS.map((row) => row[0]).sort());
    // Start-up: the options, the folder, then both lists.
    assert.deepEqual(client.slice(0, 4).map((r) => r.name + (r.url.search || '')),
      ['options', 'settings', 'job list', 'file list']);
    assert.equal(client[0].header, 'en');
    // The options once more after the language change, with the language stored then.
    assert.deepEqual(named('options').map((r) => [r.url.search, r.header]), [['', 'en'], ['?lang=de', 'de']]);
    // Every call after the change names the new language.
    const changed = client.indexOf(named('options')[1]);
    for (const r of client.slice(changed)) if (r.header !== undefined) assert.equal(r.header, 'de', r.name);
    // The probe's parameters, the download's and the folder's bodies.
    const probe = named('probe')[0].url.searchParams;
    assert.deepEqual(Object.fromEntries(probe), {
      url: mediaUrl('ok', 'Session clip'), cookie_profile: 'none', user_agent_profile: 'default', user_agent: '', lang: 'de',
    });
    assert.deepEqual(JSON.parse(named('download')[0].request.body), {
      url: mediaUrl('ok', 'Session clip'), filename: 'Session_clip', mode: 'best', compression: 'medium', mp3_bitrate: '192k',
      cookie_profile: 'none', user_agent_profile: 'default', normalize_audio: true, user_agent: '',
    });
    assert.deepEqual(named('folder change').map((r) => JSON.parse(r.request.body)),
      [{ download_dir: path.join(app.scratch, 'moved') }, { download_dir: app.downloads }]);
    assert.deepEqual(named('play').map((r) => r.url.pathname).filter((p, i, all) => all.indexOf(p) === i), ['/media/a%20b%231.mp4']);
    assert.deepEqual(named('save').map((r) => r.url.pathname), ['/downloads/a%20b%231.mp4']);

    // The doors beside them: the choices at start and after the language change, the
    // job details while jobs ran, the probe's details with its own parameters, and no
    // playlist for a single video.
    const extension = sorted.filter((r) => r.kind === 'extension');
    const doors = (name) => extension.filter((r) => r.name === name);
    assert.equal(doors('choices').length, 2);
    assert.ok(doors('job details').length >= 1);
    assert.deepEqual(doors('probe details').map((r) => r.url.search), named('probe').map((r) => r.url.search));
    assert.equal(doors('playlist').length, 0);
  });
});

describe('polling', () => {
  test('the lists every 5 s whatever runs; the details every second, and only while a job is active', async () => {
    const gate = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-poll-gate-'));
    const app = await startApp({ env: { QUORVEL_FAKE_GATE: gate } });
    try {
      const id = await startJob(app, 'held', 'Held', { compression: 'none' });
      await waitForJob(app, id, (j) => j.status === 'downloading');
      // Time flows as usual until the test pauses it.
      const setup = (context) => context.clock.install();
      await withPage(browser, app, { setup }, async ({ page, requests }) => {
        const count = (p) => requests.filter((r) => r.url === p).length;
        const counts = () => ({ jobs: count('/api/jobs'), files: count('/api/files'), details: count('/api/jobs/details') });
        // Idle: no details request under way, none waiting on the page's clock.
        const detailsSettled = (scheduled) => eventually(
          () => page.evaluate((s) => !detailsInFlight && (detailsTimer !== null) === s, scheduled),
          { message: scheduled ? 'the next details request scheduled' : 'the details poll stopped' });
        await detailsSettled(true);
        // Paused a little ahead of now; the jump there may fire a poll, which is let end.
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2000));
        await detailsSettled(true);
        await eventually(() => page.evaluate(() => jobListRead === jobListsSent), { message: 'the list answers read' });

        const before = counts();
        for (let second = 1; second <= 5; second += 1) {
          await page.clock.runFor(1000);
          await eventually(() => count('/api/jobs/details') === before.details + second, { message: `details in second ${second}` });
          await detailsSettled(true);
        }
        await eventually(() => count('/api/files') === before.files + 1, { message: 'one refresh of the lists' });
        assert.deepEqual(counts(), { jobs: before.jobs + 1, files: before.files + 1, details: before.details + 5 });

        // The job ends: the next details answer shows it, and the 1 s poll stops.
        fs.writeFileSync(path.join(gate, 'Held'), 'ok');
        await waitForJob(app, id, (j) => j.status === 'done');
        await page.clock.runFor(1000);
        await detailsSettled(false);
        const ended = counts();
        await page.clock.runFor(10000);
        await eventually(() => count('/api/files') === ended.files + 2, { message: 'two refreshes of the lists' });
        // Both list answers read, and no details asked because of them (a request would
        // still be under way, or counted).
        await eventually(() => page.evaluate(() => jobListRead === jobListsSent), { message: 'the list answers read' });
        assert.equal(await page.evaluate(() => detailsInFlight || detailsTimer !== null), false);
        assert.equal(await page.textContent('#jobs .item-row > strong'), 'Done');
        assert.deepEqual(counts(), { jobs: ended.jobs + 2, files: ended.files + 2, details: ended.details });
      });
    } finally {
      await app.stop();
      fs.rmSync(gate, { recursive: true, force: true });
    }
  });
});
