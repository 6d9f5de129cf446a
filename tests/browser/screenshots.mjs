// Screenshots of the page in every theme, wide (1200×820) and narrow (800 px, whole
// page), with jobs in several states and a few files, an old yt-dlp (so the update
// banner shows) and the Tools area open, for looking at by eye.
//   QUORVEL_BINARY=build/quorvel node tests/browser/screenshots.mjs OUTDIR
import fs from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, openPage, mediaUrl, waitForJob, generatedMedia } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'screenshots');
fs.mkdirSync(out, { recursive: true });

const media = generatedMedia();
const app = await startApp({
  env: { MAX_CONCURRENT_JOBS: '8', QUORVEL_FAKE_CLIP: media.clip, QUORVEL_FAKE_YTDLP_VERSION: '2023.03.04' },
  files: { 'Evening news.mp4': { copyFrom: media.clip }, 'song.mp3': { copyFrom: media.tone }, 'talk.mkv': Buffer.alloc(3 * 1048576) },
});
const browser = await launchBrowser();
try {
  const start = async (scenario, title, extra = {}) => {
    const { body } = await app.api('/api/download', {
      method: 'POST',
      body: JSON.stringify({ url: mediaUrl(scenario, title), compression: 'medium', ...extra }),
    });
    return body.job_id;
  };
  const done = await start('ok', 'A finished clip with a rather long title that needs room');
  const failed = await start('fail', 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found');
  await waitForJob(app, done, (j) => j.status === 'done');
  await waitForJob(app, failed, (j) => j.status === 'error');
  await start('over', 'Over', { mode: 'audio', mp3_bitrate: '320k' });
  await start('zero', 'Zero');
  await start('null', 'Unknown');
  await new Promise((r) => setTimeout(r, 800));

  for (const [label, viewport, fullPage] of [['wide', { width: 1200, height: 820 }, false], ['narrow', { width: 800, height: 820 }, true]]) {
    // The failed job is one that an update may fix.
    const setup = (context) => context.route((url) => url.pathname === '/api/jobs/details', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.jobs && body.jobs[failed]) body.jobs[failed].update_hint = true;
      await route.fulfill({ response, json: body });
    });
    const { page, context } = await openPage(browser, app, { viewport, setup });
    await page.waitForSelector('#jobs .update-hint');
    await page.waitForFunction(() => !document.getElementById('tools-banner').hidden);
    await page.click('#tools-panel > summary');
    await page.waitForFunction(() => document.querySelectorAll('#jobs article.item').length >= 5);
    await page.waitForFunction(() => document.querySelectorAll('#files article.item').length >= 3);
    await page.fill('#url', mediaUrl('ok', 'Probed title'));
    await page.waitForFunction(() => document.getElementById('filename').value !== '');
    for (const theme of ['obsidian', 'graphite', 'ocean', 'ember']) {
      await page.click(`.theme-chip[data-theme-choice="${theme}"]`);
      await page.mouse.move(0, 0);
      await page.screenshot({ path: path.join(out, `${theme}-${label}.png`), fullPage, animations: 'disabled' });
    }
    await page.selectOption('#mode', 'audio');
    await page.selectOption('#user_agent_profile', 'custom');
    await page.screenshot({ path: path.join(out, `audio-custom-${label}.png`), fullPage, animations: 'disabled' });
    await page.click('#files [data-preview-file="Evening%20news.mp4"]');
    await page.waitForFunction(() => document.getElementById('video-preview-player').readyState >= 2);
    await page.screenshot({ path: path.join(out, `video-dialog-${label}.png`), animations: 'disabled' });
    await page.click('#video-preview-close');
    await page.click('#files [data-preview-audio-file]');
    await page.screenshot({ path: path.join(out, `audio-dialog-${label}.png`), animations: 'disabled' });
    await context.close();
  }
  console.log('screenshots in ' + out);
} finally {
  await browser.close();
  await app.stop();
}
