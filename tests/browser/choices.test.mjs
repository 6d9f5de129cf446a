// The download choices: the "More options" disclosure and what each of its controls
// adds to the request, the remembered choices, the browsers offered for cookies and
// the playlist choice after a probe. The choices, playlist and download answers that
// these need are the test's own; every other call reaches the application.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, waitReady, mediaUrl, withPage as withOpenedPage } from './harness.mjs';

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

const CHOICES_KEY = 'quorvel-download-choices';
// The members of a request made without any of the choices, in their order.
const PLAIN_MEMBERS = ['url', 'filename', 'mode', 'compression', 'mp3_bitrate', 'cookie_profile',
  'user_agent_profile', 'normalize_audio', 'user_agent'];
const PLAYLIST_URL = 'http://127.0.0.1:9/list';
const PLAYLIST_PROBE = { title: 'A list', extractor: 'generic' };
const PLAYLIST_DETAILS = { playlist: true, playlist_count: 12 };
const PLAYLIST_ANSWER = {
  title: 'A list',
  playlist_count: 12,
  entries: Array.from({ length: 12 }, (_, i) => ({ index: i + 1, title: 'Part ' + (i + 1) })),
};

// Opens the page with `choices` adding members to the choices answer, PLAYLIST_URL
// answered as a playlist of 12 (the probe, its details and the playlist; `playlistGate`,
// when given, is awaited before the playlist answer), and downloads answered with
// `download` (posted bodies are collected in `posted`).
async function withPage({ choices = {}, download = { job_id: 'fake-1' }, storage, playlistGate } = {}, fn) {
  const posted = [];
  const setup = async (context) => {
    await context.route((url) => url.pathname === '/api/choices', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), ...choices } });
    });
    const playlistAnswers = { '/api/probe': PLAYLIST_PROBE, '/api/probe/details': PLAYLIST_DETAILS, '/api/playlist': PLAYLIST_ANSWER };
    await context.route((url) => url.pathname in playlistAnswers, async (route) => {
      const url = new URL(route.request().url());
      if (url.searchParams.get('url') !== PLAYLIST_URL) {
        await route.continue();
        return;
      }
      if (url.pathname === '/api/playlist' && playlistGate) await playlistGate();
      await route.fulfill({ json: playlistAnswers[url.pathname] });
    });
    await context.route((url) => url.pathname === '/api/download', async (route) => {
      posted.push(JSON.parse(route.request().postData()));
      await route.fulfill({ json: download });
    });
  };
  await withOpenedPage(browser, app, { setup, storage }, (opened) => fn({ ...opened, posted }));
}

// Submits with a valid URL put in place without events, so no probe runs; gives the
// posted body, or null when nothing was posted.
async function submit(page, posted, url = mediaUrl('ok')) {
  const before = posted.length;
  await page.evaluate((u) => {
    if (!document.getElementById('url').value) document.getElementById('url').value = u;
    document.getElementById('form-message').textContent = '';
  }, url);
  await page.click('.primary-action');
  await page.waitForFunction(() =>
    !['', t('add_job'), t('fetching_title')].includes(document.getElementById('form-message').textContent));
  return posted.length > before ? posted[posted.length - 1] : null;
}

// The members after the plain ones, as [name, value] pairs.
const extraMembers = (body) => Object.entries(body).slice(PLAIN_MEMBERS.length);

// What the box and its remembered controls show.
const rememberedShown = (page) =>
  page.evaluate(() => ({
    open: document.getElementById('more-options').open,
    height: document.getElementById('max_height').value,
    subtitles: document.getElementById('subtitles').value,
    langs: document.getElementById('subtitle_langs').value,
    tags: document.getElementById('embed_metadata').checked,
  }));

const openOptions = (page) =>
  page.evaluate(() => {
    document.getElementById('more-options').open = true;
  });

const message = (page) => page.textContent('#form-message');

// Puts `url` in the field without events and probes it once, at once.
const probeNow = (page, url) =>
  page.evaluate(async (u) => {
    document.getElementById('url').value = u;
    await probeUrl(true);
  }, url);

describe('More options', () => {
  test('is closed at first, opens and closes from the keyboard, and stays as it was left', async () => {
    await withPage({}, async ({ page }) => {
      const isOpen = () => page.$eval('#more-options', (d) => d.open);
      assert.equal(await isOpen(), false);
      assert.equal(await page.isVisible('#max_height'), false);
      await page.focus('#more-options > summary');
      await page.keyboard.press('Enter');
      assert.equal(await isOpen(), true);
      assert.equal(await page.isVisible('#max_height'), true);
      await page.waitForFunction((key) => (JSON.parse(localStorage.getItem(key)) || {}).open === true, CHOICES_KEY);

      await page.reload();
      await waitReady(page);
      assert.equal(await isOpen(), true);
      await page.focus('#more-options > summary');
      await page.keyboard.press('Space');
      assert.equal(await isOpen(), false);
      await page.waitForFunction((key) => (JSON.parse(localStorage.getItem(key)) || {}).open === false, CHOICES_KEY);
      await page.reload();
      await waitReady(page);
      assert.equal(await isOpen(), false);
    });
  });

  test('each choice adds its members to the request, and only then', async () => {
    // [name, steps on the opened box, the members after the plain ones]
    const cases = [
      ['nothing chosen', async () => {}, []],
      ['a resolution', async (p) => p.selectOption('#max_height', '1080'), [['max_height', 1080]]],
      ['a resolution in audio mode', async (p) => {
        await p.selectOption('#max_height', '720');
        await p.selectOption('#mode', 'audio');
      }, []],
      ['a time range', async (p) => {
        await p.fill('#section_start', ' 1:30 ');
        await p.fill('#section_end', '1:02:03.25');
      }, [['section_start', '1:30'], ['section_end', '1:02:03.25']]],
      ['an end only', async (p) => p.fill('#section_end', '90'), [['section_end', '90']]],
      ['a start only', async (p) => p.fill('#section_start', '0:05.5'), [['section_start', '0:05.5']]],
      ['subtitles as a file', async (p) => p.selectOption('#subtitles', 'file'),
        [['subtitles', 'file'], ['subtitle_langs', 'en']]],
      ['embedded subtitles in two languages', async (p) => {
        await p.selectOption('#subtitles', 'embed');
        await p.fill('#subtitle_langs', ' en , de ');
      }, [['subtitles', 'embed'], ['subtitle_langs', 'en,de']]],
      ['subtitles with the languages emptied', async (p) => {
        await p.selectOption('#subtitles', 'file');
        await p.fill('#subtitle_langs', '');
      }, [['subtitles', 'file'], ['subtitle_langs', 'en']]],
      ['tags and cover', async (p) => p.check('#embed_metadata'), [['embed_metadata', true]]],
      ['everything', async (p) => {
        await p.check('#embed_metadata');
        await p.selectOption('#subtitles', 'embed');
        await p.fill('#section_end', '2:00');
        await p.selectOption('#max_height', '2160');
      }, [['max_height', 2160], ['section_end', '2:00'], ['subtitles', 'embed'], ['subtitle_langs', 'en'],
        ['embed_metadata', true]]],
    ];
    await withPage({}, async ({ page, posted }) => {
      for (const [name, steps, expected] of cases) {
        await page.evaluate((key) => localStorage.removeItem(key), CHOICES_KEY);
        await page.reload();
        await waitReady(page);
        await openOptions(page);
        await steps(page);
        const body = await submit(page, posted);
        assert.ok(body, name);
        assert.deepEqual(Object.keys(body).slice(0, PLAIN_MEMBERS.length), PLAIN_MEMBERS, name);
        assert.deepEqual(extraMembers(body), expected, name);
        assert.equal(await message(page), 'Job fake-1 added.', name);
      }
    });
  });

  test('the resolutions come from the choices answer; without one the page offers its own', async () => {
    const values = (page) => page.$$eval('#max_height option', (os) => os.map((o) => [o.value, o.textContent]));
    const ownList = ['0', '2160', '1440', '1080', '720', '480', '360'];
    await withPage({ choices: { max_heights: [0, 1080, 720] } }, async ({ page }) => {
      assert.deepEqual(await values(page), [['0', 'Best available'], ['1080', '1080p'], ['720', '720p']]);
      await page.selectOption('#language-select', 'de');
      await page.waitForFunction(() => document.querySelector('#max_height option').textContent === 'Beste verfuegbare');
      assert.equal((await values(page)).length, 3);
    });
    await withPage({}, async ({ page }) => {
      assert.deepEqual((await values(page)).map((v) => v[0]), ownList);
    });
    // No answer at all: the page's own list, with the remembered resolution chosen.
    const storage = { [CHOICES_KEY]: JSON.stringify({ max_height: 720 }) };
    const setup = (context) => context.route((url) => url.pathname === '/api/choices', (route) => route.abort());
    await withOpenedPage(browser, app, { setup, storage }, async ({ page }) => {
      assert.deepEqual((await values(page)).map((v) => v[0]), ownList);
      assert.equal(await page.inputValue('#max_height'), '720');
      assert.equal(await page.$$eval('#cookie_profile optgroup', (g) => g.length), 0);
    });
  });

  test('audio mode: no resolution, and subtitles only as a file', async () => {
    await withPage({}, async ({ page }) => {
      await openOptions(page);
      const state = () => page.evaluate(() => ({
        resolution: document.getElementById('max_height').disabled,
        embed: document.querySelector('#subtitles option[value="embed"]').disabled,
        subtitles: document.getElementById('subtitles').value,
        langs: !document.getElementById('subtitle-langs-field').hidden,
      }));
      assert.deepEqual(await state(), { resolution: false, embed: false, subtitles: 'none', langs: false });
      await page.selectOption('#subtitles', 'embed');
      assert.deepEqual(await state(), { resolution: false, embed: false, subtitles: 'embed', langs: true });
      await page.selectOption('#mode', 'audio');
      assert.deepEqual(await state(), { resolution: true, embed: true, subtitles: 'none', langs: false });
      await page.selectOption('#subtitles', 'file');
      await page.selectOption('#mode', 'mp4');
      assert.deepEqual(await state(), { resolution: false, embed: false, subtitles: 'file', langs: true });
    });
  });

  test('the time range is checked on the page', async () => {
    // [from, to, the fault: null or [field, text]]
    const invalid = 'Write times as HH:MM:SS, MM:SS or seconds, for example 1:30 or 90.5.';
    const order = 'The end of the time range must come after its start.';
    const cases = [
      ['1:02:03.5', '', null],
      ['', '0:00:00.1', null],
      ['59', '1:00', null],
      ['0:59', '1:00:00', null],
      ['abc', '', ['section_start', invalid]],
      ['1:60', '', ['section_start', invalid]],
      ['1:00:60', '', ['section_start', invalid]],
      ['1.', '', ['section_start', invalid]],
      ['-5', '', ['section_start', invalid]],
      ['', '1,5', ['section_end', invalid]],
      ['2:00', '1:59.9', ['section_end', order]],
      ['90', '1:30', ['section_end', order]],
      ['', '0', ['section_end', order]],
    ];
    await withPage({}, async ({ page }) => {
      const got = await page.evaluate((rows) => rows.map(([from, to]) => {
        document.getElementById('section_start').value = from;
        document.getElementById('section_end').value = to;
        const problem = timeRangeProblem();
        return problem ? [problem.field, problem.text] : null;
      }), cases);
      assert.deepEqual(got, cases.map((c) => c[2]));
    });
  });

  test('a wrong time range is shown beside its field and nothing is sent', async () => {
    await withPage({}, async ({ page, posted }) => {
      const text = 'The end of the time range must come after its start.';
      await page.evaluate(() => {
        document.getElementById('section_start').value = '1:00';
        document.getElementById('section_end').value = '0:30';
      });
      assert.equal(await submit(page, posted), null);
      assert.equal(await message(page), text);
      // The closed box opens to show the fault, with the focus on the field.
      assert.equal(await page.$eval('#more-options', (d) => d.open), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'section_end');
      assert.equal(await page.getAttribute('#section_end', 'aria-invalid'), 'true');
      assert.equal(await page.textContent('#time-range-error'), text);
      assert.equal(await page.isVisible('#time-range-error'), true);

      // The fault goes away as soon as the text is right.
      await page.fill('#section_end', '1:30');
      assert.equal(await page.isVisible('#time-range-error'), false);
      assert.equal(await page.getAttribute('#section_end', 'aria-invalid'), null);
      const body = await submit(page, posted);
      assert.deepEqual(extraMembers(body), [['section_start', '1:00'], ['section_end', '1:30']]);
      // The time range belonged to that address: it is emptied with it.
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById('section_start').value, document.getElementById('section_end').value]), ['', '']);
    });
  });
});

describe('remembered choices', () => {
  test('come back after a reload, without the time range', async () => {
    await withPage({}, async ({ page, posted }) => {
      await openOptions(page);
      await page.selectOption('#max_height', '480');
      await page.selectOption('#subtitles', 'file');
      await page.fill('#subtitle_langs', 'de, fr');
      await page.press('#subtitle_langs', 'Tab');
      await page.check('#embed_metadata');
      await page.fill('#section_start', '10');
      await page.reload();
      await waitReady(page);
      const state = { ...(await rememberedShown(page)), start: await page.inputValue('#section_start') };
      assert.deepEqual(state, { open: true, height: '480', subtitles: 'file', langs: 'de,fr', tags: true, start: '' });
      const body = await submit(page, posted);
      assert.deepEqual(extraMembers(body), [['max_height', 480], ['subtitles', 'file'], ['subtitle_langs', 'de,fr'],
        ['embed_metadata', true]]);
    });
  });

  test('the closed box names what it will change', async () => {
    const storage = {
      [CHOICES_KEY]: JSON.stringify({ open: false, max_height: 720, subtitles: 'embed', subtitle_langs: 'en', embed_metadata: true }),
    };
    await withPage({ storage }, async ({ page }) => {
      assert.equal(await page.textContent('#more-options-brief'), '720p · subtitles: en · tags and cover');
      await page.selectOption('#mode', 'audio');
      assert.equal(await page.textContent('#more-options-brief'), 'tags and cover');
    });
  });

  test('anything else in storage gives the defaults', async () => {
    const stored = [
      '{not json',
      '[1, 2]',
      'null',
      '"1080"',
      JSON.stringify({ open: 'yes', max_height: '1080', subtitles: 'all', subtitle_langs: 7, embed_metadata: 'yes' }),
      JSON.stringify({ max_height: 4320, subtitles: 'embed', subtitle_langs: ' , ' }),
    ];
    const expected = [
      { open: false, height: '0', subtitles: 'none', langs: 'en', tags: false },
      { open: false, height: '0', subtitles: 'none', langs: 'en', tags: false },
      { open: false, height: '0', subtitles: 'none', langs: 'en', tags: false },
      { open: false, height: '0', subtitles: 'none', langs: 'en', tags: false },
      { open: false, height: '0', subtitles: 'none', langs: 'en', tags: false },
      // A resolution that is not offered gives way to the best one; the rest stays.
      { open: false, height: '0', subtitles: 'embed', langs: 'en', tags: false },
    ];
    for (const [i, value] of stored.entries()) {
      await withPage({ storage: { [CHOICES_KEY]: value } }, async ({ page, posted }) => {
        assert.deepEqual(await rememberedShown(page), expected[i], value);
        if (i < 5) {
          const body = await submit(page, posted);
          assert.deepEqual(Object.keys(body), PLAIN_MEMBERS, value);
        }
      });
    }
  });
});

describe('cookies from a browser', () => {
  const browsers = [
    { name: 'firefox', label: 'Firefox', profiles: ['default-release', 'work'] },
    { name: 'chromium', label: 'Chromium', profiles: [] },
    { name: '', label: 'Nameless' },
  ];
  const cookieOptions = (page) =>
    page.$$eval('#cookie_profile option', (os) => os.map((o) => [o.value, o.textContent, o.parentElement.tagName]));

  test('the browsers of the choices answer are offered, and the choice is sent', async () => {
    await withPage({ choices: { browsers } }, async ({ page, posted, requests }) => {
      assert.deepEqual(await cookieOptions(page), [
        ['none', 'None', 'SELECT'],
        ['default', 'Use cookies/default.txt', 'SELECT'],
        ['browser:firefox', 'Firefox', 'OPTGROUP'],
        ['browser:firefox:default-release', 'Firefox, profile default-release', 'OPTGROUP'],
        ['browser:firefox:work', 'Firefox, profile work', 'OPTGROUP'],
        ['browser:chromium', 'Chromium', 'OPTGROUP'],
      ]);
      assert.equal(await page.$eval('#cookie_profile optgroup', (g) => g.label), 'From a browser');
      assert.equal(await page.inputValue('#cookie_profile'), 'none');

      await page.selectOption('#cookie_profile', 'browser:firefox:work');
      // A language change relabels the group and keeps the choice.
      await page.selectOption('#language-select', 'pl');
      await page.waitForFunction(() => document.querySelector('#cookie_profile optgroup').label === 'Z przeglądarki');
      assert.equal(await page.inputValue('#cookie_profile'), 'browser:firefox:work');
      assert.equal((await cookieOptions(page))[4][1], 'Firefox, profil work');

      await probeNow(page, mediaUrl('ok', 'T'));
      const probe = requests.find((r) => r.url.startsWith('/api/probe?'));
      assert.equal(new URL(app.origin + probe.url).searchParams.get('cookie_profile'), 'browser:firefox:work');
      const body = await submit(page, posted);
      assert.equal(body.cookie_profile, 'browser:firefox:work');
    });
  });

  test('without browsers in the answer, the two fixed choices stay alone', async () => {
    await withPage({ choices: { browsers: [] } }, async ({ page }) => {
      assert.deepEqual(await cookieOptions(page), [
        ['none', 'None', 'SELECT'],
        ['default', 'Use cookies/default.txt', 'SELECT'],
      ]);
    });
  });
});

describe('playlists', () => {
  const probed = (page, title = 'A list') =>
    page.waitForFunction((m) => document.getElementById('form-message').textContent === m, 'Detected title: ' + title);
  // After the probe of a playlist, the choice shows once its entries have come.
  const playlistShown = async (page) => {
    await probed(page);
    await page.waitForSelector('#playlist-options', { state: 'visible' });
  };

  test('a probe that finds a playlist offers the choice; each choice posts its items', async () => {
    // [choice, items text, the playlist_items sent (undefined: none)]
    const cases = [
      ['single', '', undefined],
      ['all', '', '1-12'],
      ['items', '1-5,8', '1-5,8'],
      ['items', ' 2 - 3 , 12 ', '2-3,12'],
      ['items', '7', '7'],
    ];
    await withPage({}, async ({ page, posted }) => {
      for (const [choice, items, expected] of cases) {
        const name = `${choice} ${items}`;
        await page.evaluate(() => {
          document.getElementById('form-message').textContent = '';
        });
        await page.fill('#url', PLAYLIST_URL);
        await playlistShown(page);
        assert.equal(await page.textContent('#playlist-found'), 'This address belongs to a playlist of 12 items.');
        assert.equal(await page.isChecked('input[name="playlist_choice"][value="single"]'), true, name);
        assert.equal(await page.isEnabled('#playlist_items'), false, name);
        await page.check(`input[name="playlist_choice"][value="${choice}"]`);
        if (choice === 'items') {
          assert.equal(await page.isVisible('#playlist-entries'), true);
          assert.equal(await page.textContent('#playlist-entries li:nth-child(2)'), '2. Part 2');
          assert.equal(await page.evaluate(() => document.activeElement.id), 'playlist_items');
          await page.fill('#playlist_items', items);
        }
        const body = await submit(page, posted);
        assert.equal(body.playlist_items, expected, name);
        if (expected === undefined) assert.deepEqual(Object.keys(body), PLAIN_MEMBERS, name);
        else assert.deepEqual(extraMembers(body), [['playlist_items', expected]], name);
        // The address is gone after the submit, and the playlist choice with it.
        assert.equal(await page.isVisible('#playlist-options'), false, name);
      }
    });
  });

  test('wrong items are shown and nothing is sent', async () => {
    const text = 'Give item numbers from 1 to 12, separated by commas, with ranges like 1-5.';
    await withPage({}, async ({ page, posted }) => {
      // Probed without focusing the URL field, so no later probe writes the status line.
      await probeNow(page, PLAYLIST_URL);
      await page.waitForSelector('#playlist-options', { state: 'visible' });
      await page.check('input[name="playlist_choice"][value="items"]');
      for (const items of ['', '0', '5-3', '13', '1-13', '1,,2', '1;2', 'a', '-3', '3-']) {
        await page.fill('#playlist_items', items);
        await page.evaluate(() => {
          document.getElementById('form-message').textContent = '';
        });
        assert.equal(await submit(page, posted), null, items);
        assert.equal(await message(page), text, items);
        assert.equal(await page.textContent('#playlist-items-error'), text, items);
        assert.equal(await page.getAttribute('#playlist_items', 'aria-invalid'), 'true', items);
      }
      // Back to one video: the fault goes and the request is a plain one.
      await page.check('input[name="playlist_choice"][value="single"]');
      assert.equal(await page.isVisible('#playlist-items-error'), false);
      const body = await submit(page, posted);
      assert.deepEqual(Object.keys(body), PLAIN_MEMBERS);
    });
  });

  test('a single video offers no choice and asks for no playlist; a changed address takes the choice away', async () => {
    await withPage({}, async ({ page, posted, requests }) => {
      const url = mediaUrl('ok', 'One');
      const details = page.waitForResponse((r) => r.url().includes('/api/probe/details?'));
      await page.fill('#url', url);
      await probed(page, 'One');
      assert.deepEqual(await (await details).json(), { playlist: false });
      // The details are asked with the probe's own parameters.
      const [probe, asked] = ['/api/probe?', '/api/probe/details?'].map((p) => requests.find((r) => r.url.startsWith(p)));
      assert.equal(asked.url.slice(asked.url.indexOf('?')), probe.url.slice(probe.url.indexOf('?')));
      assert.equal(await page.isVisible('#playlist-options'), false);
      assert.equal(requests.filter((r) => r.url.startsWith('/api/playlist')).length, 0);

      await page.fill('#url', PLAYLIST_URL);
      await playlistShown(page);
      await page.check('input[name="playlist_choice"][value="all"]');
      await page.type('#url', '2');
      assert.equal(await page.isVisible('#playlist-options'), false);
      await page.click('#url-clear');
      await page.fill('#url', PLAYLIST_URL);
      await playlistShown(page);
      assert.equal(await page.isChecked('input[name="playlist_choice"][value="single"]'), true);
      await page.click('#url-clear');
      assert.equal(await page.isVisible('#playlist-options'), false);
      const body = await submit(page, posted);
      assert.deepEqual(Object.keys(body), PLAIN_MEMBERS);
    });
  });

  test('a playlist answer that comes after the address changed is dropped', async () => {
    let entered;
    const asked = new Promise((resolve) => { entered = resolve; });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const playlistGate = () => {
      entered();
      return held;
    };
    await withPage({ playlistGate }, async ({ page }) => {
      await probeNow(page, PLAYLIST_URL);
      await asked;
      await page.fill('#url', mediaUrl('ok', 'Another'));
      const answered = page.waitForResponse((r) => r.url().includes('/api/playlist?'));
      release();
      await answered;
      // The new address's probe answers half a second later, long after the old list.
      await probed(page, 'Another');
      assert.equal(await page.isVisible('#playlist-options'), false);
    });
  });

  test('a playlist found by the application itself: its count and entries on the page', async () => {
    await withPage({}, async ({ page, requests }) => {
      await probeNow(page, mediaUrl('list', 'Real'));
      await page.waitForSelector('#playlist-options', { state: 'visible' });
      assert.equal(await page.textContent('#playlist-found'), 'This address belongs to a playlist of 3 items.');
      await page.check('input[name="playlist_choice"][value="items"]');
      assert.deepEqual(await page.$$eval('#playlist-entries li', (items) => items.map((e) => e.textContent)),
        ['1. Part 1', '2. Part 2', '3. Part 3']);
      assert.equal(requests.filter((r) => r.url.startsWith('/api/playlist?')).length, 1);
    });
  });

  test('a download answer with several jobs says how many were added', async () => {
    await withPage({ download: { job_id: 'a1', job_ids: ['a1', 'a2', 'a3'] } }, async ({ page, posted }) => {
      await page.fill('#url', PLAYLIST_URL);
      await playlistShown(page);
      await page.check('input[name="playlist_choice"][value="all"]');
      await submit(page, posted);
      assert.equal(await message(page), '3 jobs added.');
    });
  });
});
