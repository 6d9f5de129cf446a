// The Retry button of failed and cancelled jobs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, mediaUrl, waitForJob, eventually, withPage, startJob } from './harness.mjs';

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

// The buttons of each entry, by the entry's URL.
const buttonsByURL = (page) =>
  page.$$eval('#jobs article.item', (items) => Object.fromEntries(items.map((item) => [
    item.querySelector('.url').textContent,
    [...item.querySelectorAll('.inline-actions button')].map((b) => [b.textContent, b.className]),
  ])));

const entry = (page, url) => page.locator('#jobs article.item', { has: page.locator('.url', { hasText: url }) });

test('Retry on failed and cancelled jobs only; it posts the retry and shows the answer', async () => {
  const ids = {
    failed: await startJob(app, 'fail', 'Broken'),
    cancelled: await startJob(app, 'null', 'Stopped'),
    done: await startJob(app, 'ok', 'Fine'),
    running: await startJob(app, 'zero', 'Going'),
  };
  await waitForJob(app, ids.cancelled, (j) => j.status === 'downloading');
  await app.api(`/api/jobs/${ids.cancelled}/cancel`, { method: 'POST' });
  const ends = { failed: 'error', cancelled: 'cancelled', done: 'done', running: 'downloading' };
  for (const [name, status] of Object.entries(ends)) await waitForJob(app, ids[name], (j) => j.status === status);

  try {
    await withGermanPage(async ({ page, requests }) => {
      await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 4);
      // A finished job can also be removed from the list.
      const remove = ['Entfernen', 'ghost small'];
      const retry = [['Wiederholen', 'ghost small'], remove];
      assert.deepEqual(await buttonsByURL(page), {
        [mediaUrl('fail', 'Broken')]: retry,
        [mediaUrl('null', 'Stopped')]: retry,
        [mediaUrl('ok', 'Fine')]: [remove],
        [mediaUrl('zero', 'Going')]: [['Abbrechen', 'ghost small danger']],
      });

      // Retrying the failed job: the retry is posted in the page's language, the new
      // job's id is shown, and the list is fetched again without the old entry.
      const [request, response] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith(`/api/jobs/${ids.failed}/retry`)),
        page.waitForResponse((r) => r.url().endsWith(`/api/jobs/${ids.failed}/retry`)),
        entry(page, mediaUrl('fail', 'Broken')).locator('button', { hasText: 'Wiederholen' }).click(),
      ]);
      assert.equal(request.method(), 'POST');
      assert.equal(request.headers()['x-app-language'], 'de');
      const newID = (await response.json()).job_id;
      assert.match(newID, /^\d{10}$/);
      await page.waitForFunction((m) => document.getElementById('form-message').textContent === m,
        `Aufgabe ${newID} wurde hinzugefuegt.`);
      const { body } = await app.api('/api/jobs');
      assert.deepEqual(body.jobs.filter((j) => j.url === mediaUrl('fail', 'Broken')).map((j) => j.id), [newID]);
      // The page does not poll here (see withGermanPage): only the retry fetches the list.
      const posted = requests.findIndex((r) => r.url === `/api/jobs/${ids.failed}/retry`);
      await eventually(() => requests.slice(posted).some((r) => r.url === '/api/jobs' && r.method === 'GET'),
        { timeout: 3000, message: 'the job list fetched after the retry' });

      // A refused retry shows the server's text, or the page's own without one.
      const refusals = [
        [{ status: 409, json: { error: 'Server says <b>no</b>.' } }, 'Server says <b>no</b>.'],
        [{ status: 500, json: {} }, 'Aufgabe konnte nicht wiederholt werden.'],
      ];
      for (const [answer, shown] of refusals) {
        await page.route('**/api/jobs/*/retry', (route) => route.fulfill(answer));
        await entry(page, mediaUrl('null', 'Stopped')).locator('button', { hasText: 'Wiederholen' }).click();
        await page.waitForFunction((m) => document.getElementById('form-message').textContent === m, shown);
        await page.unroute('**/api/jobs/*/retry');
      }
      // The refusals were the page's own fakes: the cancelled job is still there.
      assert.equal((await waitForJob(app, ids.cancelled, () => true)).status, 'cancelled');
    });
  } finally {
    await app.api(`/api/jobs/${ids.running}/cancel`, { method: 'POST' });
  }
});

// The page in German, without its timed refresh, so that every fetch of the job list
// comes from an action.
function withGermanPage(fn) {
  const options = {
    storage: { 'quorvel-language': 'de' },
    initScript: () => {
      window.setInterval = () => 0;
    },
  };
  return withPage(browser, app, options, fn);
}

test('the history comes back after a restart: a page opened then lists the jobs, and Retry works', async () => {
  let own = await startApp();
  try {
    const done = await own.api('/api/download', { method: 'POST', body: JSON.stringify({ url: mediaUrl('ok', 'Kept clip') }) });
    const failed = await own.api('/api/download', { method: 'POST', body: JSON.stringify({ url: mediaUrl('fail', 'Kept failure') }) });
    await waitForJob(own, done.body.job_id, (j) => j.status === 'done');
    await waitForJob(own, failed.body.job_id, (j) => j.status === 'error');
    own = await own.restart();
    await withPage(browser, own, {}, async ({ page }) => {
      await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length === 2);
      const shown = await page.$$eval('#jobs article.item', (items) => items.map((item) => [
        item.querySelector('.url').textContent,
        item.querySelector('.item-row > strong').textContent,
        item.querySelector('.title')?.textContent ?? null,
      ]));
      assert.deepEqual(shown, [
        [mediaUrl('fail', 'Kept failure'), 'Error', null],
        [mediaUrl('ok', 'Kept clip'), 'Done', 'Kept clip'],
      ]);
      // The failed one is retried from its stored request.
      await entry(page, mediaUrl('fail', 'Kept failure')).locator('button', { hasText: 'Retry' }).click();
      await eventually(async () => {
        const { body } = await own.api('/api/jobs');
        return !body.jobs.some((j) => j.id === failed.body.job_id) && body.jobs.length === 2;
      }, { message: 'the retry replaced the failed job' });
    });
  } finally {
    await own.stop();
  }
});
