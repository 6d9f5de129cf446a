// Failures that lead to a fix: the cause's sentence, its action and the tool's words on
// a failed job's card and under the address after a failed probe, in the job's and the
// page's languages; the note of a job retried after a yt-dlp update; a playlist
// download's failures grouped by cause.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, mediaUrl, waitForJob, waitForDetails, withPage } from './harness.mjs';

let browser;
let app;
before(async () => {
  browser = await launchBrowser();
  app = await startApp({ env: { MAX_CONCURRENT_JOBS: '8' } });
});
after(async () => {
  await app?.stop();
  await browser?.close();
});

const TEXTS = {
  signIn: "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser or --cookies for the authentication.",
  address: "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found; please report this issue on  http://127.0.0.1:9/yt-dlp/issues?q= , filling out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U",
  format: 'ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a list of available formats',
};

// A failed job made in `lang`; its id once its details name the failure.
async function failedJob(kind, lang, extra = {}) {
  const { status, body } = await app.api('/api/download', {
    method: 'POST',
    headers: { 'X-App-Language': lang },
    body: JSON.stringify({ url: mediaUrl('fail', TEXTS[kind]) + '?' + lang, ...extra }),
  });
  assert.equal(status, 200, JSON.stringify(body));
  await waitForJob(app, body.job_id, (j) => j.status === 'error');
  const details = await waitForDetails(app, body.job_id, (d) => d.failure);
  return { id: body.job_id, failure: details.failure };
}

const card = (page, id) => page.locator(`#jobs article.item[data-job-id="${id}"]`);

async function failureOnCard(page, id) {
  const item = card(page, id);
  await item.locator('.failure').waitFor();
  return item.evaluate((node) => ({
    cause: node.querySelector('.failure').dataset.cause,
    text: node.querySelector('.failure-text').textContent,
    actions: [...node.querySelectorAll('.failure-actions button')].map((b) => b.textContent),
    note: node.querySelector('.failure-note')?.textContent ?? null,
    summary: node.querySelector('.failure-details summary').textContent,
    raw: node.querySelector('.failure-raw').textContent,
    errorHidden: node.querySelector('.error')?.hidden ?? null,
  }));
}

// The browsers' list comes late, after the cards are drawn, as it may on a busy machine.
const fakeBrowsers = (context) => context.route((url) => url.pathname === '/api/choices', async (route) => {
  await new Promise((resolve) => setTimeout(resolve, 700));
  const res = await route.fetch();
  const body = await res.json();
  body.browsers = [{ name: 'firefox', label: 'Firefox', default: true, profiles: [] }];
  await route.fulfill({ response: res, json: body });
});

test('three causes on the job cards, in English and in German, with their actions', async () => {
  const made = {};
  for (const lang of ['en', 'de']) {
    for (const kind of ['signIn', 'address', 'format']) made[lang + ':' + kind] = await failedJob(kind, lang, kind === 'format' ? { mode: 'mp4', max_height: 720 } : {});
  }
  const labels = {
    en: { signIn: ['Retry with these cookies'], address: ['Edit the address'], format: ['Retry with the best available'], summary: 'Details', copy: 'Copied' },
    de: { signIn: ['Mit diesen Cookies wiederholen'], address: ['Adresse bearbeiten'], format: ['Mit der besten verfuegbaren Qualitaet wiederholen'], summary: 'Details', copy: 'Kopiert' },
  };
  const causes = { signIn: 'sign_in', address: 'address', format: 'format' };
  for (const lang of ['en', 'de']) {
    await withPage(browser, app, { storage: { 'quorvel-language': lang }, setup: async (context) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
      await fakeBrowsers(context);
    } }, async ({ page }) => {
      for (const kind of ['signIn', 'address', 'format']) {
        const { id, failure } = made[lang + ':' + kind];
        // The cookies action comes with the browsers' list, which may come after the card.
        await card(page, id).getByRole('button', { name: labels[lang][kind][0], exact: true }).waitFor();
        const shown = await failureOnCard(page, id);
        assert.equal(shown.cause, causes[kind]);
        assert.equal(failure.cause, causes[kind]);
        assert.equal(shown.text, failure.text, `${lang} ${kind}: the server's sentence in the job's language`);
        assert.deepEqual(shown.actions, labels[lang][kind]);
        assert.equal(shown.summary, labels[lang].summary);
        assert.equal(shown.raw, TEXTS[kind]);
        assert.equal(shown.errorHidden, true, 'the error text stands behind the sentence');
      }
      // Copy puts the tool's words on the clipboard.
      const address = card(page, made[lang + ':address'].id);
      await address.locator('.failure-details summary').click();
      await address.locator('.failure-copy').click();
      await page.waitForFunction((want) => document.querySelector(`#jobs article.item[data-job-id="${want.id}"] .failure-copy`).textContent === want.label,
        { id: made[lang + ':address'].id, label: labels[lang].copy });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TEXTS.address);
    });
  }

  // The actions, in one click each.
  await withPage(browser, app, { setup: fakeBrowsers }, async ({ page }) => {
    // Edit the address: it goes back into the form.
    await card(page, made['en:address'].id).getByRole('button', { name: 'Edit the address' }).click();
    assert.equal(await page.inputValue('#url'), mediaUrl('fail', TEXTS.address) + '?en');

    // Retry with "best" and with a browser's cookies: the retry carries the choice.
    const retried = async (id, name) => {
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith(`/api/jobs/${id}/retry`)),
        card(page, id).getByRole('button', { name }).click(),
      ]);
      return request.postDataJSON();
    };
    assert.deepEqual(await retried(made['en:format'].id, 'Retry with the best available'), { best: true });
    const signIn = card(page, made['en:signIn'].id);
    await signIn.locator('.failure-browser option').first().waitFor({ state: 'attached' });
    assert.deepEqual(await signIn.locator('.failure-browser option').allTextContents(), ['Firefox']);
    assert.deepEqual(await retried(made['en:signIn'].id, 'Retry with these cookies'), { cookie_profile: 'browser:firefox' });
  });

  // Without a browser that has cookies, the card says so instead.
  await withPage(browser, app, {}, async ({ page }) => {
    const shown = await failureOnCard(page, made['de:signIn'].id);
    assert.deepEqual(shown.actions, []);
    assert.equal(shown.note, 'No browser with cookies was found on this computer.');
  });
});

test('a failed probe shows its cause and action under the address', async () => {
  await withPage(browser, app, { storage: { 'quorvel-language': 'es' } }, async ({ page }) => {
    const url = mediaUrl('probe-fail', 'Gone');
    await page.fill('#url', url);
    await page.locator('#url').blur();
    const box = page.locator('#probe-failure');
    await box.locator('.failure-text').waitFor();
    const { status, body } = await app.api('/api/probe/details?url=' + encodeURIComponent(url) + '&lang=es');
    assert.equal(status, 400);
    assert.equal(body.failure.cause, 'address');
    assert.equal(await box.locator('.failure-text').textContent(), body.failure.text);
    assert.deepEqual(await box.locator('.failure-actions button').allTextContents(), ['Editar la direccion']);
    assert.match(await box.locator('.failure-raw').textContent(), /HTTP Error 404/);
    // A new address hides it.
    await page.fill('#url', mediaUrl('ok', 'Fine'));
    await page.locator('#url').blur();
    await page.waitForFunction(() => document.getElementById('probe-failure').hidden);
  });
});

test('a job retried after a yt-dlp update says so', async () => {
  const { body } = await app.api('/api/download', { method: 'POST', body: JSON.stringify({ url: mediaUrl('ok', 'Updated') }) });
  const id = body.job_id;
  await waitForJob(app, id, (j) => j.status === 'done');
  const note = 'yt-dlp was updated to 2026.12.10 and the download was retried.';
  const setup = (context) => context.route((url) => url.pathname === '/api/jobs/details', async (route) => {
    const res = await route.fetch();
    const json = await res.json();
    if (json.jobs && json.jobs[id]) json.jobs[id].auto_retry = { tool: 'yt-dlp', version: '2026.12.10', text: note };
    await route.fulfill({ response: res, json });
  });
  await withPage(browser, app, { setup }, async ({ page }) => {
    await card(page, id).locator('.auto-retry').waitFor();
    assert.equal(await card(page, id).locator('.auto-retry').textContent(), note);
    assert.equal(await card(page, id).locator('.failure').count(), 0);
  });
});

test("a playlist download's failures are grouped by cause, with one retry for them", async () => {
  const { status, body } = await app.api('/api/download', {
    method: 'POST',
    body: JSON.stringify({ url: mediaUrl('batch', 'Set'), playlist_items: '1-4' }),
  });
  assert.equal(status, 200, JSON.stringify(body));
  const ids = body.job_ids;
  assert.equal(ids.length, 4);
  for (const id of ids) await waitForJob(app, id, (j) => j.status === 'done' || j.status === 'error');
  for (const id of ids.slice(1)) await waitForDetails(app, id, (d) => d.failure);

  for (const [lang, counts, failed, retry] of [
    ['en', '1 of 4 done', '3 failed: 2 private or sign-in needed, 1 not available in your country', 'Retry the failed ones'],
    ['pl', 'Gotowe: 1 z 4', 'Nieudane: 3: 2 prywatne lub wymaga logowania, 1 niedostępne w Twoim kraju', 'Ponów nieudane'],
  ]) {
    await withPage(browser, app, { storage: { 'quorvel-language': lang } }, async ({ page }) => {
      const summary = page.locator(`#jobs .batch-summary[data-batch="${ids[0]}"]`);
      await page.waitForFunction((f) => document.querySelector('#jobs .batch-summary .batch-failed')?.textContent === f, failed);
      assert.equal(await summary.locator('.batch-counts').textContent(), counts);
      assert.equal(await page.locator('#jobs .batch-summary').count(), 1);
      // The summary stands right above the batch's first card in the list.
      const next = await summary.evaluate((node) => node.nextElementSibling?.dataset.jobId);
      assert.ok(ids.includes(next), next);
      if (lang !== 'pl') return;
      const posted = [];
      page.on('request', (r) => { if (r.url().endsWith('/retry')) posted.push(r.url()); });
      await summary.getByRole('button', { name: retry }).click();
      await page.waitForFunction(() => document.getElementById('form-message').textContent !== '');
      assert.deepEqual(posted.map((u) => u.split('/').at(-2)).sort(), ids.slice(1).sort());
    });
  }
  // The retried items stay one batch with the item that was done.
  const { body: after } = await app.api('/api/jobs/details');
  const batches = Object.values(after.jobs).filter((d) => d.playlist_item).map((d) => d.batch);
  assert.deepEqual([...new Set(batches)], [ids[0]]);
  assert.equal(batches.length, 4);
});
