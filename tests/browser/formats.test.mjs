// The formats a probe found, behind "More options": the short list of choices with
// their sizes and labels, the table of every format, the audio format in audio mode,
// the storage-limit warning, and what a choice adds to the request. The stand-in
// yt-dlp's scenario "formats" lists the formats; downloads are answered by the test.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, mediaUrl, eventually, withPage as withOpenedPage } from './harness.mjs';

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

const URL_WITH_FORMATS = mediaUrl('formats', 'Formats');

// Opens the page on `onApp`, probes URL_WITH_FORMATS and opens "More options"; posted
// download bodies are collected in `posted`.
async function withFormats(onApp, fn) {
  const posted = [];
  const setup = async (context) => {
    await context.route((url) => url.pathname === '/api/download', async (route) => {
      posted.push(JSON.parse(route.request().postData()));
      await route.fulfill({ json: { job_id: 'fake-1' } });
    });
  };
  await withOpenedPage(browser, onApp, { setup }, async ({ page }) => {
    await page.fill('#url', URL_WITH_FORMATS);
    await page.waitForSelector('#format-choice-field:not([hidden])', { state: 'attached' });
    await page.click('#more-options summary');
    await fn({ page, posted });
  });
}

const optionTexts = (page) => page.$$eval('#format_id option', (os) => os.map((o) => [o.value, o.textContent]));

async function submitAndTakeBody(page, posted) {
  await page.click('button[type="submit"]');
  await eventually(() => posted.length > 0, { message: 'the download request' });
  assert.equal(posted.length, 1);
  return posted[0];
}

describe('formats of the page', () => {
  test('the best of each height with its size and label, then the chosen pair in the request', async () => {
    await withFormats(app, async ({ page, posted }) => {
      await page.selectOption('#mode', 'mp4');
      assert.deepEqual(await optionTexts(page), [
        ['', 'Automatic (as the mode chooses)'],
        // H.264 before VP9 at 1080p, with the AAC that keeps it playing everywhere.
        ['137+140', '1080p MP4 \u00b7 ~45.8 MiB \u00b7 plays everywhere'],
        ['136+140', '720p MP4 \u00b7 ~11.6 MiB \u00b7 plays everywhere'],
      ]);
      await page.selectOption('#format_id', '137+140');
      const body = await submitAndTakeBody(page, posted);
      assert.equal(body.format_id, '137+140');
      assert.equal(body.mode, 'mp4');
      assert.equal('audio_format' in body, false);
    });
  });

  test('audio mode lists the audio-only choices and sends the audio format', async () => {
    await withFormats(app, async ({ page, posted }) => {
      assert.equal(await page.isVisible('#audio-format-field'), false);
      await page.selectOption('#mode', 'audio');
      assert.equal(await page.isVisible('#audio-format-field'), true);
      const texts = await optionTexts(page);
      assert.deepEqual(texts.map(([v]) => v), ['', '251', '140', '139']);
      assert.equal(texts[1][1], 'Audio WEBM \u00b7 130 kbps \u00b7 976.6 KiB \u00b7 modern players');
      assert.equal(texts[2][1], 'Audio M4A \u00b7 128 kbps \u00b7 ~937.5 KiB \u00b7 plays everywhere');
      await page.selectOption('#format_id', '140');
      await page.selectOption('#audio_format', 'original');
      const body = await submitAndTakeBody(page, posted);
      assert.equal(body.mode, 'audio');
      assert.equal(body.format_id, '140');
      assert.equal(body.audio_format, 'original');
    });
  });

  test('"Show all formats" lists every format, and any of them can be chosen', async () => {
    await withFormats(app, async ({ page }) => {
      await page.click('#format-all summary');
      const rows = await page.$$eval('#format-table-body tr', (rs) => rs.map((r) => [...r.cells].slice(0, 6).map((c) => c.textContent)));
      assert.deepEqual(rows.map((r) => r[0]), ['137', '248', '136', '251', '140', '139']);
      assert.deepEqual(rows[1], ['248', 'WEBM', 'vp9 1080p 30 fps', '\u2013', '~17.9 MiB', 'modern players']);
      await page.click('#format-table-body tr:nth-child(2) button');
      assert.equal(await page.inputValue('#format_id'), '248');
      // A new address forgets the list.
      await page.fill('#url', mediaUrl('ok', 'Other'));
      await page.waitForSelector('#format-choice-field[hidden]', { state: 'attached' });
    });
  });

  test('the page says so when a choice would go past the storage limit', async () => {
    const limited = await startApp({ env: { MAX_DOWNLOAD_SIZE_MB: '20' } });
    try {
      await withFormats(limited, async ({ page }) => {
        await page.selectOption('#format_id', '136+140');
        assert.equal(await page.isVisible('#format-storage-warning'), false);
        await page.selectOption('#format_id', '137+140');
        assert.equal(await page.textContent('#format-storage-warning'),
          'This download (~45.8 MiB) would go past the storage limit: 20.0 MiB left.');
        await page.selectOption('#format_id', '');
        assert.equal(await page.isVisible('#format-storage-warning'), false);
      });
    } finally {
      await limited.stop();
    }
  });
});
