// Shared pieces of the browser tests: the application as a child process with the
// fake media tools first on PATH, and Debian's Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const fakeTools = path.join(repoRoot, 'tests', 'fixtures', 'browser-tools');
const fixtureBin = path.join(repoRoot, 'tests', 'fixtures', 'bin');

export const binary = process.env.QUORVEL_BINARY || path.join(repoRoot, 'build', 'quorvel');
export const chromiumPath = process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium';

// The page addresses that the fake yt-dlp understands (see its header).
export function mediaUrl(scenario, title) {
  return 'http://127.0.0.1:9/' + scenario + (title === undefined ? '' : '/' + encodeURIComponent(title));
}

const LISTENING = /HTTP server listening on 127\.0\.0\.1:(\d+) \(downloads → (.*)\)/;

// Starts the application in a scratch home. `env` adds variables; `files` maps names
// in the downloads folder to contents (a Buffer, a text, or { copyFrom: path });
// `bins` lists folders searched before the fake tools.
export async function startApp(options = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-browser-'));
  try {
    return await startAppIn(scratch, options);
  } catch (err) {
    fs.rmSync(scratch, { recursive: true, force: true });
    throw err;
  }
}

async function startAppIn(scratch, options) {
  const { env = {}, files = {}, bins = [] } = options;
  const downloads = path.join(scratch, 'downloads');
  fs.mkdirSync(downloads, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(downloads, name);
    if (content && typeof content.copyFrom === 'string') fs.copyFileSync(content.copyFrom, target);
    else fs.writeFileSync(target, content);
  }

  const childEnv = { ...process.env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  Object.assign(childEnv, {
    HOME: scratch,
    XDG_CACHE_HOME: path.join(scratch, '.cache'),
    XDG_DATA_HOME: path.join(scratch, '.local', 'share'),
    DOWNLOAD_DIR: downloads,
    TOOLS_AUTO_UPDATE: 'off',
    PATH: [...bins, fakeTools, fixtureBin, process.env.PATH].join(':'),
    ...env,
  });

  const child = spawn(binary, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no listening line within 30 s:\n' + log)), 30000);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = LISTENING.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`application ended (${code ?? signal}) before listening:\n${log}`));
    });
  }).catch((err) => {
    child.kill('SIGKILL');
    throw err;
  });
  child.removeAllListeners('exit');

  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    scratch,
    downloads,
    log: () => log,
    // JSON call to the API, for setting up and checking state beside the page.
    async api(pathname, options = {}) {
      const res = await fetch(origin + pathname, {
        ...options,
        headers: { 'Content-Type': 'application/json', ...(options.headers || {}) },
      });
      const text = await res.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      return { status: res.status, body };
    },
    // Stops the application as a user's close would (SIGTERM) and starts it again in the
    // same home folder, on a new port; gives the new application.
    async restart() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      return startAppIn(scratch, { ...options, files: {} });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await ended;
        clearTimeout(timer);
      }
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// A fresh browser profile (empty local storage) looking at the application. Every
// request that leaves the application (the web-font service) is refused, so the
// tests never touch the network. `storage` is written into local storage before
// the page first loads. `setup` is given the context before the page opens (to route
// some API calls to answers of the test's own, say).
export async function openPage(browser, app, { storage = {}, viewport = { width: 1200, height: 820 }, initScript, setup } = {}) {
  const context = await browser.newContext({ viewport });
  await context.route(
    (url) => url.origin !== app.origin,
    (route) => route.abort(),
  );
  if (setup) await setup(context);
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const requests = [];
  page.on('request', (req) => {
    if (req.url().startsWith(app.origin + '/api/')) {
      requests.push({ url: req.url().slice(app.origin.length), method: req.method(), headers: req.headers(), at: Date.now() });
    }
  });
  if (Object.keys(storage).length > 0) {
    await page.goto(app.origin + '/healthz');
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(app.origin + '/');
  await waitReady(page);
  return { page, context, requests };
}

// Opens the page as openPage does, gives { page, context, requests } to `fn`, and closes
// the page's context once `fn` has ended.
export async function withPage(browser, app, options, fn) {
  const opened = await openPage(browser, app, options);
  try {
    return await fn(opened);
  } finally {
    // A route's handler still fetching when the context goes would fail after the test.
    await opened.context.unrouteAll({ behavior: 'ignoreErrors' });
    await opened.context.close();
  }
}

// The page is ready once the options have loaded (the Browser select then holds the
// server's profiles instead of the single placeholder) and the download choices' lists
// have been put in place.
export async function waitReady(page) {
  await page.waitForFunction(() => document.querySelectorAll('#user_agent_profile option').length > 1 &&
    typeof choicesLoading !== 'undefined' && choicesLoading !== null);
  await page.evaluate(() => choicesLoading);
}

// Polls fn until it returns a truthy value; gives that value.
export async function eventually(fn, { timeout = 15000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message} (last: ${last})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until the page has asked for the job list `lists` times since requests[mark] and
// then for the details twice more. The details are asked one after another, a second
// apart, so by then the last list answer has been drawn. Needs a job that keeps the
// details asked (one under way). `requests` is what openPage records.
export async function listAnswersDrawn(requests, mark, lists = 1, options = {}) {
  const asked = (r, url) => r.method === 'GET' && r.url === url;
  return eventually(() => {
    const later = requests.slice(mark);
    let seen = 0;
    const last = later.findIndex((r) => asked(r, '/api/jobs') && ++seen === lists);
    return last >= 0 && later.slice(last + 1).filter((r) => asked(r, '/api/jobs/details')).length >= 2;
  }, { message: `${lists} list answers drawn`, ...options });
}

// Starts a download of mediaUrl(scenario, title) through the API, `extra` added to the
// request after the URL; gives the job's id.
export async function startJob(app, scenario, title, extra = {}) {
  const { status, body } = await app.api('/api/download', {
    method: 'POST',
    body: JSON.stringify({ url: mediaUrl(scenario, title), ...extra }),
  });
  assert.equal(status, 200, JSON.stringify(body));
  return body.job_id;
}

// A job's record from the API, once `predicate` holds for it.
export async function waitForJob(app, id, predicate, message) {
  return eventually(async () => {
    const { body } = await app.api('/api/jobs');
    const job = (body.jobs || []).find((j) => j.id === id);
    return job && predicate(job) ? job : null;
  }, { message: message || `job ${id}` });
}

// A job's entry of GET /api/jobs/details, once `predicate` holds for it.
export async function waitForDetails(app, id, predicate, message) {
  return eventually(async () => {
    const { body } = await app.api('/api/jobs/details');
    const details = body && body.jobs ? body.jobs[id] : undefined;
    return details && predicate(details) ? details : null;
  }, { message: message || `details of job ${id}` });
}

// Real media made by the system's ffmpeg (never the fake one on our PATH).
let mediaDir = null;
export function generatedMedia() {
  if (mediaDir) return mediaDir;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-media-'));
  const ffmpeg = fs.existsSync('/usr/bin/ffmpeg') ? '/usr/bin/ffmpeg' : 'ffmpeg';
  const run = (args) => execFileSync(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: 'pipe' });
  run(['-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=10', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-movflags', '+faststart', path.join(dir, 'clip.mp4')]);
  run(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:a', 'libmp3lame', '-b:a', '64k',
    path.join(dir, 'tone.mp3')]);
  mediaDir = { dir, clip: path.join(dir, 'clip.mp4'), tone: path.join(dir, 'tone.mp3') };
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return mediaDir;
}
