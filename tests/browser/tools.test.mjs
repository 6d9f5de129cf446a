// The Tools area, the offers to update yt-dlp and the update itself, against a local
// release server (tests/fixtures/releases/serve.py).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, openPage, waitReady, mediaUrl, waitForJob, eventually, repoRoot, withPage } from './harness.mjs';

const DAY_MS = 86400000;
const OLD_VERSION = '2023.03.04';
const OLD_AGE = Math.floor((Date.now() - Date.UTC(2023, 2, 4)) / DAY_MS);

// yt-dlp versions are release dates: "YYYY.MM.DD" of a day `daysAgo` before today (UTC).
function versionDaysAgo(daysAgo) {
  const d = new Date(Date.now() - daysAgo * DAY_MS);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}.${pad(d.getUTCMonth() + 1)}.${pad(d.getUTCDate())}`;
}
const TODAY = versionDaysAgo(0);

let browser;
let releases;
let scratch;
let denoBin;
before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-tools-test-'));
  // A Deno on PATH, recent enough for yt-dlp, so that an update has only yt-dlp to install.
  denoBin = path.join(scratch, 'deno-bin');
  fs.mkdirSync(denoBin);
  fs.writeFileSync(path.join(denoBin, 'deno'), '#!/bin/sh\necho "deno 2.3.1 (stable, release, x86_64-unknown-linux-gnu)"\n', { mode: 0o755 });
  releases = await startReleases(path.join(scratch, 'releases'));
  releases.folder('good', TODAY);
  releases.folder('newer', TODAY + '.1');
  releases.folder('nosum', TODAY, { listed: false });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await releases?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The release server. A folder holds a one-file yt-dlp (a script printing `version`,
// padded so that the slow mode sends it in 20 parts) and its checksum list; with
// `listed` false the list names another file only.
async function startReleases(root) {
  fs.mkdirSync(root, { recursive: true });
  // The releases' signing key, made here; the application is pointed at its public half.
  const gnupg = path.join(root, '..', 'gnupg');
  fs.mkdirSync(gnupg, { mode: 0o700 });
  const gpg = (...args) => execFileSync('gpg', ['--batch', '--quiet', ...args], { env: { ...process.env, GNUPGHOME: gnupg } });
  gpg('--passphrase', '', '--quick-gen-key', 'Quorvel test releases', 'ed25519', 'sign', 'never');
  const signingKey = path.join(root, '..', 'signing-key.asc');
  fs.writeFileSync(signingKey, gpg('--armor', '--export'));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const child = spawn('python3', [path.join(repoRoot, 'tests', 'fixtures', 'releases', 'serve.py'), root, String(port),
    path.join(root, 'requests.log')], { stdio: 'ignore' });
  const use = async (folder, how = 'plain') => {
    const res = await fetch(`${origin}/_use?folder=${folder}&how=${how}`);
    assert.equal(res.status, 200);
  };
  await eventually(() => use('good').then(() => true), { message: 'the release server' });
  return {
    origin,
    use,
    folder(name, version, { listed = true } = {}) {
      const dir = path.join(root, name);
      fs.mkdirSync(dir, { recursive: true });
      const script = `#!/bin/sh\necho ${version}\n`.padEnd(400, '#') + '\n';
      fs.writeFileSync(path.join(dir, 'yt-dlp_linux'), script, { mode: 0o755 });
      const sum = crypto.createHash('sha256').update(script).digest('hex');
      fs.writeFileSync(path.join(dir, 'SHA2-256SUMS'), `${sum}  ${listed ? 'yt-dlp_linux' : 'yt-dlp_macos'}\n`);
      gpg('--yes', '--detach-sign', '-o', path.join(dir, 'SHA2-256SUMS.sig'), path.join(dir, 'SHA2-256SUMS'));
    },
    signingKey,
    async stop() {
      try {
        execFileSync('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent'], { stdio: 'ignore' });
      } catch (err) {
        // No agent was left running.
      }
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
    },
  };
}

const releaseEnv = () => ({
  QUORVEL_YTDLP_RELEASES: releases.origin + '/current',
  QUORVEL_YTDLP_ASSET: 'yt-dlp_linux',
  QUORVEL_DENO_RELEASES: releases.origin + '/nodeno',
  QUORVEL_YTDLP_SIGNING_KEY: releases.signingKey,
});

// What the Tools area, the banner and the update buttons show.
const toolsView = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const message = $('tools-message');
    const fill = document.querySelector('#tools-progress .progress-fill');
    return {
      brief: $('tools-brief').textContent,
      rows: Object.fromEntries([...document.querySelectorAll('#tools-list .tools-row')].map((row) => [
        row.dataset.tool,
        [row.querySelector('.tools-version').textContent, row.querySelector('.tools-detail').textContent],
      ])),
      missing: [...document.querySelectorAll('#tools-list .tools-version.missing')].map((v) => v.parentElement.dataset.tool),
      open: $('tools-panel').open,
      message: message.textContent,
      error: message.classList.contains('error'),
      progress: $('tools-progress').hidden ? null : (fill.classList.contains('indeterminate') ? '...' : fill.style.width),
      disabled: [...document.querySelectorAll('[data-tools-update]')].map((b) => b.disabled),
      banner: $('tools-banner').hidden ? null : $('tools-banner-text').textContent,
    };
  });

// The page once the server has read the versions (it does so just after it starts).
async function toolsLoaded(page) {
  await page.waitForFunction(() => {
    const row = document.querySelector('#tools-list .tools-row[data-tool="yt-dlp"] .tools-version');
    return row && !/unknown/.test(row.textContent);
  }, null, { timeout: 15000 });
  return toolsView(page);
}

// Follows a running update on the page, noting what it showed, until the message is final.
async function watchUpdate(page, final) {
  const seen = [];
  await eventually(async () => {
    const view = await toolsView(page);
    seen.push(view);
    return final.test(view.message) && view.progress === null;
  }, { timeout: 30000, interval: 50, message: 'the update to end on the page' });
  return seen;
}

describe('the Tools area', () => {
  let app;
  const yesterday = versionDaysAgo(1);
  before(async () => {
    app = await startApp({ env: { QUORVEL_FAKE_YTDLP_VERSION: yesterday } });
  });
  after(async () => {
    await app?.stop();
  });

  test('shows every tool with its version, source and age, in each language; no banner', async () => {
    const cases = [
      { lang: 'en', age: '1 day old', system: 'system', notFound: 'not found', button: 'Update tools', label: 'Tools' },
      { lang: 'pl', age: 'sprzed 1 dnia', system: 'systemowy', notFound: 'nie znaleziono', button: 'Aktualizuj narzędzia', label: 'Narzędzia' },
      { lang: 'de', age: '1 Tag alt', system: 'System', notFound: 'nicht gefunden', button: 'Werkzeuge aktualisieren', label: 'Werkzeuge' },
      { lang: 'es', age: '1 dia de antiguedad', system: 'sistema', notFound: 'no encontrado', button: 'Actualizar herramientas', label: 'Herramientas' },
    ];
    await withPage(browser, app, {}, async ({ page, requests }) => {
      await toolsLoaded(page);
      assert.equal(await page.isVisible('#tools-list'), false, 'the area starts closed');
      await page.click('#tools-panel > summary');
      assert.equal(await page.isVisible('#tools-list'), true);
      for (const c of cases) {
        await page.selectOption('#language-select', c.lang);
        const view = await toolsView(page);
        assert.deepEqual(view, {
          brief: `yt-dlp ${yesterday} · ${c.system} · ${c.age}`,
          rows: {
            'yt-dlp': [yesterday, `${c.system} · ${c.age}`],
            ffmpeg: ['6.1-fake', c.system],
            ffprobe: ['6.1-fake', c.system],
            deno: [c.notFound, ''],
          },
          missing: ['deno'],
          open: true,
          message: '',
          error: false,
          progress: null,
          disabled: [false, false],
          banner: null,
        }, c.lang);
        assert.deepEqual(await page.$$eval('#tools-update-btn, #tools-panel .mini-label', (els) => els.map((e) => e.textContent)),
          [c.label, c.button]);
      }
      // Idle: the tools were asked for at start and not since.
      const calls = requests.filter((r) => r.url === '/api/tools');
      assert.ok(calls.length >= 1 && calls.length <= 11, `${calls.length} calls`);
      await page.waitForTimeout(1500);
      assert.equal(requests.filter((r) => r.url === '/api/tools').length, calls.length);
      for (const r of calls) assert.ok(r.headers['x-app-language']);
    });
  });

  test('a yt-dlp without a version shows "version unknown" and the hint of unknown age', async () => {
    const unknown = await startApp({ env: { QUORVEL_FAKE_YTDLP_VERSION: '' } });
    try {
      const { body } = await unknown.api('/api/download', {
        method: 'POST', body: JSON.stringify({ url: mediaUrl('fail', 'ERROR: Requested format is not available') }),
      });
      await waitForJob(unknown, body.job_id, (j) => j.status === 'error');
      await withPage(browser, unknown, {}, async ({ page }) => {
        await page.click('#jobs-refresh');
        await page.waitForSelector('#jobs .update-hint');
        // The versions are read once just after start; the page asks a few times, then stops.
        await page.waitForFunction(() => document.getElementById('tools-brief').textContent !== '');
        const view = await toolsView(page);
        assert.deepEqual(view.rows['yt-dlp'], ['version unknown', 'system']);
        assert.equal(view.banner, null);
        assert.equal(await page.textContent('#jobs .update-hint-text'), 'Updating yt-dlp often fixes this');
      });
    } finally {
      await unknown.stop();
    }
  });
});

describe('an old yt-dlp and its update', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { QUORVEL_FAKE_YTDLP_VERSION: OLD_VERSION, ...releaseEnv() }, bins: [denoBin] });
  });
  after(async () => {
    await app?.stop();
  });

  test('a banner offers the update; dismissed, it stays away for the session', async () => {
    const banner = `yt-dlp is ${OLD_AGE} days old. Sites change often, and an update keeps downloads working.`;
    let context;
    try {
      const opened = await openPage(browser, app);
      context = opened.context;
      const { page } = opened;
      const view = await toolsLoaded(page);
      assert.equal(view.banner, banner);
      assert.deepEqual(view.rows['yt-dlp'], [OLD_VERSION, `system · ${OLD_AGE} days old`]);
      assert.deepEqual(view.rows.deno, ['2.3.1', 'system']);
      // Which Deno runs, and why.
      await page.waitForFunction(() => document.querySelectorAll('#tools-notes li').length > 0, null, { timeout: 15000 });
      const notes = await page.$$eval('#tools-notes li', (items) => items.map((li) => li.textContent));
      assert.deepEqual(notes, [`Deno: the one on PATH (${path.join(denoBin, 'deno')}).`]);
      assert.deepEqual(await page.$$eval('#tools-banner button', (bs) => bs.map((b) => b.textContent)), ['Update tools', 'Dismiss']);

      await page.selectOption('#language-select', 'de');
      assert.equal((await toolsView(page)).banner,
        `yt-dlp ist ${OLD_AGE} Tage alt. Webseiten aendern sich oft, und eine Aktualisierung haelt die Downloads am Laufen.`);

      await page.click('#tools-banner-dismiss');
      assert.equal(await page.isVisible('#tools-banner'), false);
      await page.reload();
      await waitReady(page);
      await toolsLoaded(page);
      assert.equal((await toolsView(page)).banner, null, 'still dismissed after a reload');
    } finally {
      await context?.close();
    }
    // A new session offers it again.
    await withPage(browser, app, {}, async ({ page }) => {
      assert.equal((await toolsLoaded(page)).banner, banner);
    });
  });

  test('a failed job that an update may fix offers it; the update shows its progress and result', async () => {
    const start = async (title) => {
      const { body } = await app.api('/api/download', { method: 'POST', body: JSON.stringify({ url: mediaUrl('fail', title) }) });
      await waitForJob(app, body.job_id, (j) => j.status === 'error');
      return body.job_id;
    };
    // The server marks the first failure as one an update may mend, not the second.
    await start('ERROR: [generic] clip: Requested format is not available');
    await start('ERROR: [generic] clip: Unable to download webpage: HTTP Error 404: Not Found');
    await releases.use('good', 'slow');

    await withPage(browser, app, {}, async ({ page, requests }) => {
      await toolsLoaded(page);
      await page.click('#jobs-refresh');
      await page.waitForSelector('#jobs .update-hint');
      const hints = () => page.$$eval('#jobs article.item', (items) => items.map((item) => {
        const hint = item.querySelector('.update-hint');
        return [item.querySelector('.url').textContent,
          hint && [hint.querySelector('.update-hint-text').textContent, hint.querySelector('button').textContent],
          hint ? hint.previousElementSibling.className : null];
      }));
      assert.deepEqual(await hints(), [
        [mediaUrl('fail', 'ERROR: [generic] clip: Unable to download webpage: HTTP Error 404: Not Found'), null, null],
        [mediaUrl('fail', 'ERROR: [generic] clip: Requested format is not available'),
          [`yt-dlp is ${OLD_AGE} days old; updating often fixes this`, 'Update tools'], 'error'],
      ]);

      requests.length = 0;
      await page.click('#jobs .update-hint button');
      const seen = await watchUpdate(page, /^Updated to/);
      const posts = requests.filter((r) => r.url === '/api/tools/update');
      assert.equal(posts.length, 1);
      assert.equal(posts[0].method, 'POST');
      assert.equal(posts[0].headers['x-app-language'], 'en');

      // On the way: the area opened, every update button was off, and the bar showed the
      // download's progress next to its percentage.
      const running = seen.filter((v) => v.progress !== null);
      assert.ok(running.length > 0, 'the progress bar showed');
      for (const v of running) {
        assert.deepEqual(v.disabled, [true, true, true]);
        assert.equal(v.open, true);
      }
      const partial = running.filter((v) => v.progress !== '...' && parseFloat(v.progress) > 0 && parseFloat(v.progress) < 100);
      assert.ok(partial.length > 0, 'a partial download showed: ' + JSON.stringify(running.map((v) => [v.progress, v.message])));
      for (const v of partial) assert.match(v.message, /^Downloading\.\.\. \d+(\.\d)?%$/);

      const done = await toolsView(page);
      assert.equal(done.message, `Updated to yt-dlp ${TODAY}`);
      assert.equal(done.error, false);
      assert.deepEqual(done.disabled, [false, false, false]);
      assert.equal(done.banner, null);
      assert.deepEqual(done.rows['yt-dlp'], [TODAY, 'managed · 0 days old']);
      assert.equal(await page.textContent('#jobs .update-hint-text'), 'yt-dlp is 0 days old; updating often fixes this');
      assert.match(await page.textContent('#tools-checked'), /^Last check: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

      // Back to idle: no more asking.
      const polls = requests.filter((r) => r.url === '/api/tools').length;
      assert.ok(polls >= 2, `${polls} polls`);
      await page.waitForTimeout(1500);
      assert.equal(requests.filter((r) => r.url === '/api/tools').length, polls);
    });
  });

  test('updating again with nothing newer: "Tools are up to date"', async () => {
    await releases.use('good');
    await withPage(browser, app, {}, async ({ page }) => {
      const view = await toolsLoaded(page);
      assert.equal(view.message, '', 'a finished run is not reported again');
      await page.click('#tools-panel > summary');
      await page.click('#tools-update-btn');
      await watchUpdate(page, /up to date/);
      const done = await toolsView(page);
      assert.equal(done.message, 'Tools are up to date');
      assert.deepEqual(done.rows['yt-dlp'], [TODAY, 'managed · 0 days old']);
    });
  });

  test('an update refused while another runs shows the refusal, then that run\'s result', async () => {
    await releases.use('newer', 'slow');
    await withPage(browser, app, {}, async ({ page }) => {
      await toolsLoaded(page);
      const { status } = await app.api('/api/tools/update', { method: 'POST' });
      assert.equal(status, 202);
      await page.click('#tools-panel > summary');
      await page.click('#tools-update-btn');
      await page.waitForFunction(() => document.getElementById('tools-message').textContent.includes('already'));
      const refused = await toolsView(page);
      assert.equal(refused.message, 'An update of the tools is already running.');
      assert.equal(refused.error, true);
      // The area's button, and the failed job's from the test before.
      assert.deepEqual(refused.disabled, [true, true, true]);
      await watchUpdate(page, /^Updated to/);
      assert.equal((await toolsView(page)).message, `Updated to yt-dlp ${TODAY}.1`);
    });
  });

  test('a failed update shows the server\'s reason in the page\'s language', async () => {
    await releases.use('nosum');
    await withPage(browser, app, { storage: { 'quorvel-language': 'de' } }, async ({ page }) => {
      await toolsLoaded(page);
      await page.click('#tools-panel > summary');
      await page.click('#tools-update-btn');
      await watchUpdate(page, /fehlgeschlagen/);
      const failed = await toolsView(page);
      assert.equal(failed.message, 'Aktualisierung von yt-dlp fehlgeschlagen: die Version nennt keine Pruefsumme fuer yt-dlp_linux.');
      assert.equal(failed.error, true);
      assert.deepEqual(failed.disabled, [false, false, false]);
      assert.deepEqual(failed.rows['yt-dlp'], [`${TODAY}.1`, 'verwaltet · 0 Tage alt']);
    });
    // A page opened later tells that the last check failed.
    await withPage(browser, app, {}, async ({ page }) => {
      const view = await toolsLoaded(page);
      assert.equal(view.message, 'Updating yt-dlp failed: the release lists no checksum for yt-dlp_linux.');
      assert.equal(view.error, true);
    });
  });
});

describe('a check that found a newer yt-dlp', () => {
  test('the banner says so and the area tells when the check ran', async () => {
    await releases.use('good');
    const app = await startApp({ env: { TOOLS_AUTO_UPDATE: 'notify', ...releaseEnv() }, bins: [denoBin] });
    try {
      // The check runs in the background just after start; the copy in use is fresh.
      const { body } = await eventually(async () => {
        const answer = await app.api('/api/tools');
        return answer.body.update.checked_at ? answer : null;
      }, { message: 'the start-up check' });
      assert.equal(body.update.available, true, JSON.stringify(body));
      await withPage(browser, app, {}, async ({ page }) => {
        const view = await toolsLoaded(page);
        assert.equal(view.banner, 'A newer yt-dlp is available.');
        assert.deepEqual(view.rows['yt-dlp'], [TODAY, 'system · 0 days old']);
        assert.equal(await page.textContent('#tools-checked'), 'Last check: ' + body.update.checked_at);
      });
    } finally {
      await app.stop();
    }
  });
});
