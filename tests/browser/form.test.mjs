// The download form: mode rules, Browser profiles, the title probe, submitting,
// the clear buttons and the downloads folder.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, openPage, mediaUrl, eventually, waitForJob, withPage } from './harness.mjs';

let browser;
let app;
before(async () => {
  browser = await launchBrowser();
  app = await startApp();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const formState = (page) =>
  page.evaluate(() => ({
    url: document.getElementById('url').value,
    filename: document.getElementById('filename').value,
    message: document.getElementById('form-message').textContent,
  }));

const probes = (requests) => requests.filter((r) => r.url.startsWith('/api/probe?'));

describe('form controls', () => {
  test('mode rules', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      const state = () =>
        page.evaluate(() => ({
          compression: document.getElementById('compression').value,
          disabled: document.getElementById('compression').disabled,
          audioRow: getComputedStyle(document.getElementById('audio-options')).display,
        }));
      assert.deepEqual(await state(), { compression: 'medium', disabled: false, audioRow: 'none' });
      await page.selectOption('#mode', 'audio');
      assert.deepEqual(await state(), { compression: 'none', disabled: true, audioRow: 'grid' });
      await page.selectOption('#mode', 'best');
      assert.deepEqual(await state(), { compression: 'medium', disabled: false, audioRow: 'none' });
      // "none" picked by hand in one video mode becomes "medium" on the next mode change.
      await page.selectOption('#compression', 'none');
      await page.selectOption('#mode', 'mp4');
      assert.deepEqual(await state(), { compression: 'medium', disabled: false, audioRow: 'none' });
      await page.selectOption('#compression', 'high');
      await page.selectOption('#mode', 'best');
      assert.equal((await state()).compression, 'high');
    });
  });

  test('Browser select: the answer order, the hidden header field, the custom row', async () => {
    const { body } = await app.api('/api/options');
    await withPage(browser, app, {}, async ({ page }) => {
      const options = await page.$$eval('#user_agent_profile option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(options, Object.entries(body.user_agent_profiles).map(([k, p]) => [k, p.label]));
      assert.equal(await page.inputValue('#user_agent_profile'), 'default');

      const row = () => page.$eval('#user-agent-custom-row', (e) => getComputedStyle(e).display);
      assert.equal(await row(), 'none');
      await page.selectOption('#user_agent_profile', 'safari_mac');
      assert.equal(await row(), 'none');
      assert.equal(await page.inputValue('#user_agent'), body.user_agent_profiles.safari_mac.value);
      await page.selectOption('#user_agent_profile', 'custom');
      assert.equal(await row(), 'grid');
      await page.fill('#user_agent', 'MyAgent/1.0');
      await page.selectOption('#user_agent_profile', 'default');
      assert.equal(await page.inputValue('#user_agent'), '');

      // A language change reloads the labels and keeps the chosen profile.
      await page.selectOption('#user_agent_profile', 'iphone_safari');
      await page.selectOption('#language-select', 'es');
      await page.waitForFunction(() =>
        document.querySelector('#user_agent_profile option[value="iphone_safari"]').textContent === 'Safari en iPhone');
      assert.equal(await page.inputValue('#user_agent_profile'), 'iphone_safari');
    });
  });

  test('clear buttons', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.fill('#filename', 'name');
      await page.click('#filename-clear');
      assert.equal(await page.inputValue('#filename'), '');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'filename');

      await page.evaluate(() => {
        document.getElementById('url').value = 'http://127.0.0.1:9/ok';
        document.getElementById('filename').value = 'name';
        document.getElementById('form-message').textContent = 'something';
      });
      await page.click('#url-clear');
      assert.deepEqual(await formState(page), { url: '', filename: '', message: '' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'url');
    });
  });

  test('slugify', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      const cases = [
        ['Crème brûlée: part 2', 'Creme_brulee_part_2'],
        ['Привет мир', ''],
        ['  spaced \t out - now  ', 'spaced_out_-_now'],
        ['a'.repeat(79) + ' bc', 'a'.repeat(79) + '_'],
        ['Ｆｕｌｌ width №5', 'Full_width_No5'],
      ];
      const got = await page.evaluate((inputs) => inputs.map((s) => slugify(s)), cases.map((c) => c[0]));
      assert.deepEqual(got, cases.map((c) => c[1]));
    });
  });
});

describe('title probe', () => {
  test('a pasted URL replaces the file name about half a second later', async () => {
    await withPage(browser, app, {}, async ({ page, context, requests }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
      const url = mediaUrl('ok', 'Crème brûlée: part 2');
      await page.fill('#filename', 'old name');
      await page.evaluate((u) => navigator.clipboard.writeText(u), url);
      await page.focus('#url');
      const pastedAt = Date.now();
      await page.keyboard.press('Control+V');
      await page.waitForFunction(() => document.getElementById('filename').value === 'Creme_brulee_part_2');
      assert.equal(await page.inputValue('#url'), url);
      assert.equal(await page.textContent('#form-message'), 'Detected title: Crème brûlée: part 2');
      // One probe: the paste's forced schedule replaced the edit's, and waited 500 ms.
      const sent = probes(requests);
      assert.equal(sent.length, 1);
      assert.ok(sent[0].at - pastedAt >= 450, `probe after ${sent[0].at - pastedAt} ms`);
      const q = new URL(app.origin + sent[0].url).searchParams;
      assert.deepEqual([...q.keys()], ['url', 'cookie_profile', 'user_agent_profile', 'user_agent', 'lang']);
      assert.equal(q.get('url'), url);
      assert.equal(q.get('lang'), 'en');
      assert.equal(sent[0].headers['x-app-language'], 'en');
    });
  });

  test('typing probes once, keeps a typed file name, and leaving the field forces a new title', async () => {
    await withPage(browser, app, {}, async ({ page, requests }) => {
      const url = mediaUrl('ok', 'Typed title');
      await page.fill('#filename', 'keep me');
      // Four edits in quick succession: the first fills most of the address at once.
      await page.fill('#url', url.slice(0, -3));
      await page.type('#url', url.slice(-3), { delay: 15 });
      await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Detected title: Typed title');
      assert.equal(probes(requests).length, 1, 'typing is debounced into one probe');
      assert.equal(await page.inputValue('#filename'), 'keep me');

      // Leaving the field: the change event schedules a forced probe; the blur itself
      // sends nothing, since this URL was probed already.
      await page.click('h2');
      await page.waitForFunction(() => document.getElementById('filename').value === 'Typed_title');
      assert.equal(probes(requests).length, 2);
    });
  });

  test('probe answers: no title, a refusal', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      await page.fill('#url', mediaUrl('notitle'));
      await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Link metadata loaded.');
      assert.equal(await page.inputValue('#filename'), 'video');

      await page.click('#url-clear');
      await page.fill('#filename', 'mine');
      await page.fill('#url', mediaUrl('probe-fail', 'x'));
      await page.waitForFunction(() => document.getElementById('form-message').textContent.startsWith('ERROR:'));
      assert.equal(await page.textContent('#form-message'),
        'ERROR: [generic] x: Unable to download webpage: HTTP Error 404: Not Found');
      assert.equal(await page.inputValue('#filename'), 'mine');
    });
  });
});

describe('submit', () => {
  test('a submitted job empties the fields; a late probe answer does not refill them', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      const url = mediaUrl('slow', 'Late title');
      await page.fill('#filename', 'wanted');
      await page.selectOption('#mode', 'audio');
      await page.selectOption('#mp3_bitrate', '256k');
      await page.selectOption('#user_agent_profile', 'firefox_windows');
      const agent = await page.inputValue('#user_agent');
      // The click right after typing blurs the URL field, which sends a probe that
      // answers after 1.5 s, when the form has long been emptied.
      const lateProbe = page.waitForResponse((r) => r.url().includes('/api/probe?'));
      await page.fill('#url', url);
      const [request, response] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/download')),
        page.waitForResponse((r) => r.url().endsWith('/api/download')),
        page.click('.primary-action'),
      ]);
      assert.equal(request.headers()['content-type'], 'application/json');
      assert.equal(request.headers()['x-app-language'], 'en');
      assert.deepEqual(Object.entries(JSON.parse(request.postData())), [
        ['url', url],
        ['filename', 'wanted'],
        ['mode', 'audio'],
        ['compression', 'none'],
        ['mp3_bitrate', '256k'],
        ['cookie_profile', 'none'],
        ['user_agent_profile', 'firefox_windows'],
        ['normalize_audio', true],
        ['user_agent', agent],
      ]);
      const { job_id: id } = await response.json();
      await page.waitForFunction((m) => document.getElementById('form-message').textContent === m, `Job ${id} added.`);
      assert.deepEqual(await formState(page), { url: '', filename: '', message: `Job ${id} added.` });
      // The job list refreshes after the submit, without waiting for the timer.
      await page.waitForSelector(`#jobs .item .url:text-is("${url}")`, { timeout: 3000 });

      await lateProbe;
      await page.waitForTimeout(200);
      assert.deepEqual(await formState(page), { url: '', filename: '', message: `Job ${id} added.` });
      await waitForJob(app, id, (j) => j.status === 'done');
    });
  });

  test('an invalid URL is stopped by the browser and nothing is sent', async () => {
    await withPage(browser, app, {}, async ({ page, requests }) => {
      await page.fill('#url', 'not a url');
      await page.click('.primary-action');
      await page.waitForTimeout(300);
      assert.equal(requests.filter((r) => r.url === '/api/download').length, 0);
      assert.equal(await page.$eval('#url', (e) => e.matches(':invalid')), true);
    });
  });

  test('a refused job keeps the fields and shows the server\'s text', async () => {
    // Over its storage limit the application refuses every new job.
    const full = await startApp({ env: { MAX_DOWNLOAD_SIZE_MB: '1' }, files: { 'big.bin': Buffer.alloc(2 * 1048576) } });
    try {
      const opened = await openPage(browser, full, { storage: { 'quorvel-language': 'de' } });
      try {
        const { page } = opened;
        // Filled without focusing the URL field, so no probe answer races the refusal
        // for the status line.
        await page.evaluate((u) => {
          document.getElementById('url').value = u;
          document.getElementById('filename').value = 'keep';
        }, mediaUrl('ok'));
        const [response] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/api/download')),
          page.click('.primary-action'),
        ]);
        assert.equal(response.status(), 507);
        const { error } = await response.json();
        assert.match(error, /^Das Speicherlimit fuer Downloads \(.+\) ist erreicht\./);
        await page.waitForFunction((m) => document.getElementById('form-message').textContent === m, error);
        assert.deepEqual(await formState(page), { url: mediaUrl('ok'), filename: 'keep', message: error });
      } finally {
        await opened.context.close();
      }
    } finally {
      await full.stop();
    }
  });
});

describe('downloads folder', () => {
  test('the text prompt moves the folder; cancelling it sends nothing', async () => {
    await withPage(browser, app, {}, async ({ page, requests }) => {
      await page.waitForFunction((d) => document.getElementById('download-path').textContent === d, app.downloads);
      const target = app.scratch + '/moved';

      let asked = null;
      page.once('dialog', (d) => {
        asked = { type: d.type(), message: d.message(), preset: d.defaultValue() };
        d.dismiss();
      });
      await page.click('#change-folder-btn');
      await eventually(() => asked, { message: 'prompt' });
      assert.deepEqual(asked, { type: 'prompt', message: 'Download folder', preset: app.downloads });

      page.once('dialog', (d) => d.accept(`  ${target}  `));
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST'),
        page.click('#change-folder-btn'),
      ]);
      assert.deepEqual(JSON.parse(request.postData()), { download_dir: target });
      assert.equal(request.headers()['x-app-language'], undefined);
      await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Download folder changed.');
      assert.deepEqual(await page.$eval('#download-path', (e) => [e.textContent, e.title]), [target, target]);
      assert.equal(requests.filter((r) => r.url === '/api/settings' && r.method === 'POST').length, 1);

      // Put the folder back for the other tests.
      await app.api('/api/settings', { method: 'POST', body: JSON.stringify({ download_dir: app.downloads }) });
    });
  });

  test('the desktop folder chooser is used when the window binds it', async () => {
    // Resolves to the path the test puts in window.__nextFolder; nothing means "cancelled".
    const initScript = () => {
      window.chooseDownloadFolder = () => Promise.resolve(window.__nextFolder);
    };
    await withPage(browser, app, { initScript }, async ({ page, requests }) => {
      let prompted = false;
      page.on('dialog', (d) => {
        prompted = true;
        d.dismiss();
      });
      await page.waitForFunction(() => document.getElementById('download-path').textContent !== '');
      await page.click('#change-folder-btn');
      await page.waitForTimeout(300);
      assert.equal(requests.filter((r) => r.method === 'POST').length, 0);
      assert.equal(await page.textContent('#form-message'), '');

      const target = app.scratch + '/chosen';
      await page.evaluate((p) => {
        window.__nextFolder = p;
      }, target);
      await page.click('#change-folder-btn');
      await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Download folder changed.');
      assert.equal(await page.textContent('#download-path'), target);
      assert.equal(prompted, false);
      await app.api('/api/settings', { method: 'POST', body: JSON.stringify({ download_dir: app.downloads }) });
    });
  });

  test('a refused move shows the server\'s reason and keeps the path', async () => {
    const { body } = await app.api('/api/download', {
      method: 'POST',
      body: JSON.stringify({ url: mediaUrl('null'), compression: 'none' }),
    });
    const id = body.job_id;
    try {
      await waitForJob(app, id, (j) => j.status === 'downloading');
      await withPage(browser, app, {}, async ({ page }) => {
        await page.waitForFunction(() => document.getElementById('download-path').textContent !== '');
        page.once('dialog', (d) => d.accept('/tmp/elsewhere'));
        await page.click('#change-folder-btn');
        await page.waitForFunction(() => document.getElementById('form-message').textContent.startsWith('Could not'));
        assert.equal(await page.textContent('#form-message'),
          'Could not change folder: Cannot change folder while 1 download(s) are in progress. Wait for them to finish.');
        assert.equal(await page.textContent('#download-path'), app.downloads);
      });
    } finally {
      await app.api(`/api/jobs/${id}/cancel`, { method: 'POST' });
      await waitForJob(app, id, (j) => j.status === 'cancelled');
    }
  });
});
