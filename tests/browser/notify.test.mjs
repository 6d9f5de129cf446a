// Desktop notifications as the page sees them: the switch in the Tools area, and the
// messages to the window's handler when a followed job ends. The window's handler is
// faked here: it records what the page posts.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, mediaUrl, waitForJob, eventually, withPage, startJob } from './harness.mjs';

const FAKE_HANDLER = () => {
  window.posted = [];
  window.webkit = {
    messageHandlers: {
      quorvelJobEnded: {
        postMessage(message) {
          window.posted.push(JSON.parse(JSON.stringify(message)));
          return Promise.resolve(true);
        },
      },
    },
  };
};

let browser;
let app;
let gate; // the folder whose files let the "held" jobs end
before(async () => {
  browser = await launchBrowser();
  gate = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-notify-gate-'));
  app = await startApp({ env: { QUORVEL_FAKE_GATE: gate } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  if (gate) fs.rmSync(gate, { recursive: true, force: true });
});

// Lets a "held" job end: as "ok", or failing.
const release = (title, how = 'ok') => fs.writeFileSync(path.join(gate, title), how);

const posted = (page) => page.evaluate(() => window.posted);
const switchState = (page) =>
  page.evaluate(() => ({ shown: !document.getElementById('notify-row').hidden, on: document.getElementById('notify-switch').checked }));
// Waits until the page's job list shows the job at this address with this status label.
const pageShows = (page, url, label) =>
  page.waitForFunction(([u, l]) => [...document.querySelectorAll('#jobs article.item')].some(
    (item) => item.querySelector('.url')?.textContent === u && item.querySelector('.item-row > strong').textContent === l), [url, label],
  { timeout: 15000 });

describe('switch', () => {
  test('shown only in the window, on by default, kept over a reload', async () => {
    await withPage(browser, app, {}, async ({ page }) => {
      assert.deepEqual(await switchState(page), { shown: false, on: true });
    });
    await withPage(browser, app, { initScript: FAKE_HANDLER }, async ({ page }) => {
      assert.deepEqual(await switchState(page), { shown: true, on: true });
      await page.click('#tools-panel > summary');
      await page.click('#notify-switch');
      assert.equal(await page.evaluate(() => localStorage.getItem('quorvel-notifications')), 'off');
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll('#user_agent_profile option').length > 1);
      assert.deepEqual(await switchState(page), { shown: true, on: false });
      await page.click('#tools-panel > summary');
      await page.click('#notify-switch');
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll('#user_agent_profile option').length > 1);
      assert.deepEqual(await switchState(page), { shown: true, on: true });
    });
  });
});

describe('messages', () => {
  test('one per followed job that ends, in the page language; none for jobs ended before the load', async () => {
    const before = await startJob(app, 'ok', 'Ended before', { compression: 'none' });
    await waitForJob(app, before, (j) => j.status === 'done');
    const heldUrl = mediaUrl('held', 'Held clip');
    const held = await startJob(app, 'held', 'Held clip', { compression: 'none' });
    await waitForJob(app, held, (j) => j.status === 'downloading');

    await withPage(browser, app, { initScript: FAKE_HANDLER, storage: { 'quorvel-language': 'de' } }, async ({ page }) => {
      await pageShows(page, heldUrl, 'Laedt herunter');
      // A job started from the page, which the page never sees under way: the job list
      // is held back until the job has ended.
      let letJobListsThrough;
      const jobListsHeld = new Promise((resolve) => { letJobListsThrough = resolve; });
      await page.route('**/api/jobs', async (route) => {
        await jobListsHeld;
        await route.continue();
      });
      const quickUrl = mediaUrl('ok', 'Quick clip');
      await page.fill('#filename', 'quick');
      await page.fill('#url', quickUrl);
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/download')),
        page.click('.primary-action'),
      ]);
      const { job_id: quick } = await response.json();
      const quickJob = await waitForJob(app, quick, (j) => j.status === 'done');
      letJobListsThrough();
      release('Held clip', 'fail');
      const heldJob = await waitForJob(app, held, (j) => j.status === 'error');
      assert.ok(heldJob.error, 'the failed job has an error text');

      await eventually(async () => (await posted(page)).length >= 2, { message: 'two messages' });
      // Another refresh or two: nothing is reported twice.
      await page.waitForTimeout(6000);
      const messages = await posted(page);
      const byTitle = (title) => messages.filter((m) => m.title === title);
      assert.equal(messages.length, 2, JSON.stringify(messages));
      assert.deepEqual(byTitle('Quick clip'), [{ title: 'Quick clip', outcome: 'Download abgeschlossen', filename: quickJob.filename }]);
      assert.ok(quickJob.filename);
      // A job that failed before yt-dlp named the media has no title: its address stands in.
      assert.ok(!heldJob.title);
      assert.deepEqual(byTitle(heldUrl), [{ title: heldUrl, outcome: `Download fehlgeschlagen: ${heldJob.error}`, filename: '' }]);
    });
  });

  test('with the switch off, nothing is posted', async () => {
    const url = mediaUrl('held', 'Unreported');
    await startJob(app, 'held', 'Unreported', { compression: 'none' });
    await withPage(browser, app, { initScript: FAKE_HANDLER, storage: { 'quorvel-notifications': 'off' } }, async ({ page }) => {
      await pageShows(page, url, 'Downloading');
      release('Unreported');
      await pageShows(page, url, 'Done');
      await page.waitForTimeout(300);
      assert.deepEqual(await posted(page), []);
    });
  });

  test('answers read out of order, cancelled jobs and a job without a title', async () => {
    await withPage(browser, app, { initScript: FAKE_HANDLER }, async ({ page }) => {
      const got = await page.evaluate(() => {
        // Request numbers far above the page's own, whose answers are then all stale.
        let request = 1e9;
        const answer = (jobs, late = 0) => noteJobEnds(jobs, late ? request - late : ++request);
        const job = (id, status, extra = {}) => ({ id, status, title: 'T' + id, url: 'http://x/' + id, ...extra });
        answer([job('a', 'downloading'), job('b', 'queued'), job('c', 'done'), job('d', 'processing')]);
        answer([job('a', 'done'), job('b', 'cancelled'), job('c', 'done'), job('d', 'processing')]);
        // An answer sent before the last one and read after it.
        answer([job('a', 'downloading')], 1);
        answer([job('a', 'done'), job('d', 'error', { title: '', error: 'Broken' })]);
        answer([job('a', 'done'), job('d', 'error')]);
        return window.posted;
      });
      assert.deepEqual(got, [
        { title: 'Ta', outcome: 'Download finished', filename: '' },
        { title: 'http://x/d', outcome: 'Download failed: Broken', filename: '' },
      ]);
    });
  });
});
