// The queue in the user's hands: many addresses pasted or dropped at once, the Pause,
// Resume and "To the front" buttons of the cards, and the Preferences area.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, mediaUrl, waitForJob, waitForDetails, eventually, listAnswersDrawn, withPage, startJob } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Starts an application for one test and stops it afterwards.
async function withApp(options, fn) {
  const app = await startApp(options);
  try {
    return await fn(app);
  } finally {
    await app.stop();
  }
}

const card = (page, id) => page.locator(`#jobs article.item[data-job-id="${id}"]`);
const cardStatus = (page, id) => card(page, id).locator('.item-row strong').textContent();

// Pastes `text` into the address field, as a user's paste would hand it over.
async function paste(page, text) {
  await page.focus('#url');
  await page.evaluate((pasted) => {
    const data = new DataTransfer();
    data.setData('text/plain', pasted);
    document.getElementById('url').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

// Drops a file named `name` holding `text` on the page.
async function drop(page, name, text) {
  await page.evaluate(({ fileName, content }) => {
    const data = new DataTransfer();
    data.items.add(new File([content], fileName, { type: 'text/plain' }));
    const target = document.querySelector('main') || document.body;
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, { fileName: name, content: text });
}

describe('many addresses at once', () => {
  test('addresses handed over together are offered as a list, and nothing starts', async () => {
    await withApp({}, async (app) => {
      await withPage(browser, app, {}, async ({ page, requests }) => {
        const urls = ['E', 'F'].map((name) => mediaUrl('ok', name));
        const offer = await app.api('/api/window/offer', { method: 'POST', body: JSON.stringify({ urls }) });
        assert.equal(offer.status, 200, JSON.stringify(offer.body));
        const add = page.locator('#queue-batch-add');
        await add.waitFor();
        assert.equal(await add.textContent(), 'Add 2 downloads');
        assert.equal(requests.filter((r) => r.url === '/api/download').length, 0);
        assert.deepEqual((await app.api('/api/jobs')).body.jobs, []);
      });
    });
  });

  test('a paste of five addresses, one twice, and a word gives four jobs, the skipped ones listed', async () => {
    await withApp({ env: { MAX_CONCURRENT_JOBS: '8' } }, async (app) => {
      await withPage(browser, app, {}, async ({ page, requests }) => {
        const urls = ['A', 'B', 'C', 'D'].map((name) => mediaUrl('ok', name));
        // Lines and spaces both separate addresses.
        await paste(page, `${urls[0]}\n${urls[1]}  ${urls[2]}\r\n\n${urls[0]}\t127.0.0.1/no-scheme\n${urls[3]}\n`);
        assert.equal(await page.inputValue('#url'), '', 'the paste does not land in the field');
        const add = page.locator('#queue-batch-add');
        assert.equal(await add.textContent(), 'Add 4 downloads');
        assert.deepEqual(await page.locator('.queue-batch-skipped li').allTextContents(), [
          `Skipped, listed twice: ${urls[0]}`,
          'Skipped, not an http(s) address: 127.0.0.1/no-scheme',
        ]);

        // The form's choices go with every address; each becomes one documented request.
        await page.selectOption('#mode', 'audio');
        const posted = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/api/download')) posted.push(JSON.parse(r.postData()));
        });
        await add.click();
        await page.waitForFunction(() => document.querySelector('.queue-batch-done')?.textContent === '4 downloads added.');
        assert.deepEqual(posted.map((b) => [b.url, b.mode, b.filename]), urls.map((u) => [u, 'audio', '']));
        assert.equal(requests.filter((r) => r.url === '/api/download').length, 4);
        const { body } = await app.api('/api/jobs');
        assert.deepEqual(body.jobs.map((j) => j.url).sort(), [...urls].sort());
        await eventually(async () => (await page.locator('#jobs article.item').count()) === 4, { message: 'four cards' });

        // One address pasted goes into the field as before.
        await page.fill('#url', '');
        await page.focus('#url');
        await page.keyboard.insertText(urls[0]);
        assert.equal(await page.inputValue('#url'), urls[0]);
      });
    });
  });

  test('a .txt file dropped on the page is offered the same way', async () => {
    await withApp({}, async (app) => {
      await withPage(browser, app, { storage: { 'quorvel-language': 'de' } }, async ({ page }) => {
        await drop(page, 'list.txt', `${mediaUrl('ok', 'X')}\nftp://127.0.0.1:9/a\n${mediaUrl('ok', 'Y')}\n`);
        await page.waitForSelector('#queue-batch-add');
        assert.equal(await page.textContent('#queue-batch-add'), '2 Downloads hinzufuegen');
        assert.deepEqual(await page.locator('.queue-batch-skipped li').allTextContents(),
          ['Uebersprungen, keine http(s)-Adresse: ftp://127.0.0.1:9/a']);
        await page.click('#queue-batch-add');
        await page.waitForSelector('.queue-batch-done');
        const { body } = await app.api('/api/jobs');
        assert.equal(body.jobs.length, 2);
      });
    });
  });
});

describe('pause, resume, to the front', () => {
  test('Pause stops a download and shows it paused; Resume starts it again', async () => {
    await withApp({ env: { MAX_CONCURRENT_JOBS: '1' } }, async (app) => {
      const running = await startJob(app, 'zero', 'Going');
      const waiting = await startJob(app, 'zero', 'Waiting');
      const last = await startJob(app, 'zero', 'Last');
      await waitForJob(app, running, (j) => j.status === 'downloading');
      await withPage(browser, app, {}, async ({ page, requests }) => {
        const pause = card(page, running).locator('button.queue-pause');
        await pause.waitFor();
        assert.equal(await pause.getAttribute('aria-label'), 'Pause: ' + mediaUrl('zero', 'Going'));
        // A queued job can be paused or moved up; a running one has no "To the front".
        assert.deepEqual(await card(page, running).locator('.queue-actions button').allTextContents(), ['Pause']);
        assert.deepEqual(await card(page, waiting).locator('.queue-actions button').allTextContents(), ['Pause', 'To the front']);

        await pause.click();
        await waitForDetails(app, running, (d) => d.status === 'paused');
        await eventually(async () => (await cardStatus(page, running)) === 'Paused', { message: 'the card shows Paused' });
        assert.deepEqual(await card(page, running).locator('.queue-actions button').allTextContents(), ['Resume']);
        // Its slot went to the next in line; the paused job can still be cancelled.
        await waitForJob(app, waiting, (j) => j.status === 'downloading');
        assert.equal(await card(page, running).locator('.inline-actions button').textContent(), 'Cancel');
        // The list answer and the details answers that follow keep it shown as paused.
        await listAnswersDrawn(requests, requests.length);
        assert.equal(await cardStatus(page, running), 'Paused');

        // Resumed, it waits behind the last job; moved to the front, it goes first.
        await card(page, running).locator('button.queue-resume').click();
        await waitForDetails(app, running, (d) => d.status === 'queued');
        const front = card(page, running).locator('button.queue-front');
        await front.waitFor();
        await front.click();
        await eventually(() => requests.some((r) => r.url === `/api/jobs/${running}/front` && r.method === 'POST'));
        await app.api(`/api/jobs/${waiting}/cancel`, { method: 'POST' });
        await waitForJob(app, running, (j) => j.status === 'downloading');
        assert.equal((await waitForJob(app, last, () => true)).status, 'queued');
        await eventually(async () => (await cardStatus(page, running)) === 'Downloading', { message: 'downloading again' });
        assert.deepEqual(await card(page, running).locator('.queue-actions button').allTextContents(), ['Pause']);
      });
    });
  });

  test('a refused pause shows the server text', async () => {
    await withApp({}, async (app) => {
      const id = await startJob(app, 'zero', 'Going');
      await waitForJob(app, id, (j) => j.status === 'downloading');
      await withPage(browser, app, {}, async ({ page }) => {
        await page.route('**/api/jobs/*/pause', (route) => route.fulfill({ status: 409, json: { error: 'Not <i>now</i>.' } }));
        await card(page, id).locator('button.queue-pause').click();
        await page.waitForFunction(() => document.getElementById('form-message').textContent === 'Not <i>now</i>.');
      });
    });
  });
});

describe('preferences', () => {
  test('the area shows the stored values, saves a change and shows a refusal', async () => {
    await withApp({ env: { MAX_CONCURRENT_JOBS: '3' } }, async (app) => {
      await withPage(browser, app, {}, async ({ page }) => {
        await page.click('#preferences summary');
        await page.waitForFunction(() => document.getElementById('prefs-max-jobs').value === '3');
        assert.equal(await page.inputValue('#prefs-proxy'), '');

        await page.fill('#prefs-rate-limit', '2M');
        await page.fill('#prefs-max-jobs', '5');
        await page.fill('#prefs-proxy', 'http://user:secret@127.0.0.1:3128');
        await page.click('#prefs-save');
        await page.waitForFunction(() => document.getElementById('prefs-note').textContent === 'Preferences saved.');
        const { body } = await app.api('/api/preferences');
        assert.deepEqual(body, { proxy: 'http://user:***@127.0.0.1:3128', rate_limit: '2M', max_concurrent_jobs: 5 });
        assert.equal(await page.inputValue('#prefs-proxy'), 'http://user:***@127.0.0.1:3128');

        // Saved again with the masked proxy shown: the password stays as stored.
        await page.fill('#prefs-max-jobs', '');
        await page.click('#prefs-save');
        await page.waitForFunction(() => document.getElementById('prefs-max-jobs').value === '3');
        assert.equal((await app.api('/api/preferences')).body.proxy, 'http://user:***@127.0.0.1:3128');

        await page.fill('#prefs-max-jobs', '9');
        await page.click('#prefs-save');
        await page.waitForFunction(() => !['', 'Preferences saved.'].includes(document.getElementById('prefs-note').textContent));
        assert.equal((await app.api('/api/preferences')).body.max_concurrent_jobs, 3);
      });
      // The stored values come back on a fresh page.
      await withPage(browser, app, {}, async ({ page }) => {
        await page.waitForFunction(() => document.getElementById('prefs-rate-limit').value === '2M');
      });
    });
  });
});
