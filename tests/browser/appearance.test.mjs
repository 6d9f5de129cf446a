// Themes and languages of the page, as the browser renders them.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, openPage, waitReady } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const themeState = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    stored: localStorage.getItem('quorvel-theme'),
    active: [...document.querySelectorAll('.theme-chip.active')].map((c) => c.dataset.themeChoice),
    bg: getComputedStyle(document.body).backgroundColor,
    accent: getComputedStyle(document.querySelector('.primary-action')).backgroundColor,
    // The stored theme is in place before the first paint: no colour is still on its way
    // from the default theme's, and the chosen chip does not fade in.
    transitions: [document.body, document.querySelector('.primary-action'), ...document.querySelectorAll('.theme-chip')]
      .reduce((n, el) => n + el.getAnimations().length, 0),
  }));

describe('themes', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  // stored value → root attribute, storage afterwards, active chip, body and accent colours
  const cases = [
    { stored: null, theme: 'obsidian', active: ['obsidian'], bg: 'rgb(26, 30, 36)', accent: 'rgb(0, 153, 212)' },
    { stored: 'mint', theme: 'ocean', active: ['ocean'], bg: 'rgb(11, 26, 32)', accent: 'rgb(0, 176, 154)' },
    { stored: 'sand', theme: 'obsidian', active: ['obsidian'], bg: 'rgb(26, 30, 36)', accent: 'rgb(0, 153, 212)' },
    { stored: 'ember', theme: 'ember', active: ['ember'], bg: 'rgb(26, 18, 8)', accent: 'rgb(212, 116, 10)' },
    // An unknown name is kept, shows obsidian's colours and lights no chip.
    { stored: 'neon', theme: 'neon', active: [], bg: 'rgb(26, 30, 36)', accent: 'rgb(0, 153, 212)' },
  ];
  for (const c of cases) {
    test(`stored theme ${c.stored ?? '(none)'} shows ${c.theme}`, async () => {
      const storage = c.stored ? { 'quorvel-theme': c.stored } : {};
      const { page, context } = await openPage(browser, app, { storage });
      try {
        assert.deepEqual(await themeState(page), {
          theme: c.theme, stored: c.theme, active: c.active, bg: c.bg, accent: c.accent, transitions: 0,
        });
      } finally {
        await context.close();
      }
    });
  }

  test('a chip click switches the theme and survives a reload', async () => {
    const { page, context } = await openPage(browser, app);
    try {
      await page.click('.theme-chip[data-theme-choice="graphite"]');
      let state = await themeState(page);
      assert.equal(state.theme, 'graphite');
      assert.deepEqual(state.active, ['graphite']);
      assert.equal(state.bg, 'rgb(25, 25, 25)');
      await page.reload();
      await waitReady(page);
      state = await themeState(page);
      assert.equal(state.theme, 'graphite');
      assert.deepEqual(state.active, ['graphite']);
    } finally {
      await context.close();
    }
  });

  test('a long downloads folder is cut with an ellipsis and whole in the tooltip', async () => {
    const { page, context } = await openPage(browser, app);
    try {
      const shown = await page.waitForFunction(() => {
        const el = document.getElementById('download-path');
        return el.textContent && { text: el.textContent, title: el.title };
      });
      const { text, title } = await shown.jsonValue();
      assert.equal(text, app.downloads);
      assert.equal(title, app.downloads);
      // A path far longer than the bar: one line, overflow hidden behind an ellipsis.
      const long = '/' + 'very-long-folder-name/'.repeat(30) + 'end';
      const look = await page.evaluate((p) => {
        const el = document.getElementById('download-path');
        el.textContent = p;
        const cs = getComputedStyle(el);
        return { overflow: el.scrollWidth > el.clientWidth, height: el.getBoundingClientRect().height,
          ellipsis: cs.textOverflow, wrap: cs.whiteSpace };
      }, long);
      assert.equal(look.overflow, true);
      assert.equal(look.ellipsis, 'ellipsis');
      assert.equal(look.wrap, 'nowrap');
      assert.ok(look.height < 30, `one line, got ${look.height}px`);
    } finally {
      await context.close();
    }
  });
});

describe('languages', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { APP_LANGUAGE: 'pl' } });
  });
  after(async () => {
    await app?.stop();
  });

  const texts = (page) =>
    page.evaluate(() => ({
      lang: document.documentElement.lang,
      select: document.getElementById('language-select').value,
      url: document.querySelector('label[for="url"]').textContent,
      mode: [...document.querySelectorAll('#mode option')].map((o) => o.textContent),
      hint: document.querySelector('.hint-box').innerHTML,
      placeholder: document.getElementById('filename').placeholder,
      emptyJobs: document.getElementById('jobs').dataset.emptyJobs,
      profile: document.querySelector('#user_agent_profile option[value="default"]').textContent,
      stored: localStorage.getItem('quorvel-language'),
    }));

  test('the application language is shown first, then the language the user picks', async () => {
    const { page, context, requests } = await openPage(browser, app);
    try {
      // Polish from the application's default; nothing stored. The first options call
      // went out in English, so the server's profile labels are still English.
      assert.deepEqual(await texts(page), {
        lang: 'pl',
        select: 'pl',
        url: 'Link URL',
        mode: ['Najlepsza jakość', 'Preferuj MP4', 'Tylko sciezka dzwiekowa MP3'],
        hint: 'Tryb audio zapisuje sam dźwięk jako plik <strong>.mp3</strong>, bez obrazu.',
        placeholder: 'Nazwa uzupelni sie automatycznie',
        emptyJobs: 'Brak aktywnych zadań.',
        profile: 'Default yt-dlp',
        stored: null,
      });
      const first = requests.find((r) => r.url.startsWith('/api/options'));
      assert.equal(first.url, '/api/options');
      assert.equal(first.headers['x-app-language'], 'en');

      await page.selectOption('#language-select', 'de');
      await page.waitForFunction(() =>
        document.querySelector('#user_agent_profile option[value="default"]').textContent === 'Standard yt-dlp');
      const german = {
        lang: 'de',
        select: 'de',
        url: 'URL-Link',
        mode: ['Beste Qualitaet', 'MP4 bevorzugen', 'Nur Audio MP3'],
        hint: 'Der Audio-Modus speichert nur den Ton als <strong>.mp3</strong>-Datei ohne Video.',
        placeholder: 'Der Dateiname wird automatisch ausgefuellt',
        emptyJobs: 'Keine aktiven Aufgaben.',
        profile: 'Standard yt-dlp',
        stored: 'de',
      };
      assert.deepEqual(await texts(page), german);
      const again = requests.filter((r) => r.url.startsWith('/api/options')).at(-1);
      assert.equal(again.url, '/api/options?lang=de');
      assert.equal(again.headers['x-app-language'], 'de');
      assert.equal(await page.title(), 'Quorvel');

      // After a restart of the page the stored choice wins over the application's.
      requests.length = 0;
      await page.reload();
      await waitReady(page);
      await page.waitForFunction(() => document.documentElement.lang === 'de');
      assert.deepEqual(await texts(page), german);
      const reloaded = requests.find((r) => r.url.startsWith('/api/options'));
      assert.equal(reloaded.headers['x-app-language'], 'de');
    } finally {
      await context.close();
    }
  });

  test('every call but the settings calls names the current language', async () => {
    const { page, context, requests } = await openPage(browser, app);
    try {
      await page.waitForFunction(() => document.getElementById('download-path').textContent !== '');
      await page.click('#jobs-refresh');
      await page.waitForTimeout(300);
      const byPath = (p) => requests.filter((r) => r.url.split('?')[0] === p);
      assert.ok(byPath('/api/settings').length >= 1);
      for (const r of byPath('/api/settings')) assert.equal(r.headers['x-app-language'], undefined);
      assert.ok(byPath('/api/jobs').length >= 1);
      for (const r of byPath('/api/jobs')) assert.equal(r.headers['x-app-language'], 'pl');
    } finally {
      await context.close();
    }
  });

  test('a stored language outside the four falls back to English texts', async () => {
    const { page, context } = await openPage(browser, app, { storage: { 'quorvel-language': 'fr' } });
    try {
      const state = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        selected: document.getElementById('language-select').selectedIndex,
        url: document.querySelector('label[for="url"]').textContent,
      }));
      assert.deepEqual(state, { lang: 'fr', selected: -1, url: 'URL link' });
    } finally {
      await context.close();
    }
  });

  test('every language has every English key, and German and Spanish are ASCII', async () => {
    const { page, context } = await openPage(browser, app);
    try {
      const report = await page.evaluate(() => {
        const keys = Object.keys(TRANSLATIONS.en);
        const out = { count: keys.length, missing: [], extra: [], nonAscii: [] };
        for (const [lang, table] of Object.entries(TRANSLATIONS)) {
          for (const k of keys) if (!table[k]) out.missing.push(lang + ':' + k);
          for (const k of Object.keys(table)) if (!(k in TRANSLATIONS.en)) out.extra.push(lang + ':' + k);
          if (lang === 'de' || lang === 'es') {
            for (const [k, v] of Object.entries(table)) if (/[^\x20-\x7e]/.test(v)) out.nonAscii.push(lang + ':' + k);
          }
        }
        // Every marked element names a key of the table.
        out.unknownMarks = [...document.querySelectorAll('[data-i18n],[data-i18n-placeholder]')]
          .map((e) => e.dataset.i18n || e.dataset.i18nPlaceholder)
          .filter((k) => !(k in TRANSLATIONS.en));
        return out;
      });
      assert.deepEqual(report, { count: 269, missing: [], extra: [], nonAscii: [], unknownMarks: [] });
    } finally {
      await context.close();
    }
  });

  test('t fills placeholders and falls back to English, then to the key', async () => {
    const { page, context } = await openPage(browser, app, { storage: { 'quorvel-language': 'de' } });
    try {
      const out = await page.evaluate(() => {
        const results = {
          de: t('files_deleted', { count: 3 }),
          unfilled: t('job_added'),
          unknown: t('no_such_key'),
        };
        currentLanguage = 'en';
        results.en = t('files_deleted', { count: 3 });
        currentLanguage = 'xx';
        results.xx = t('cancel_button');
        return results;
      });
      assert.deepEqual(out, {
        de: '3 Dateien wurden aus den Downloads geloescht.',
        unfilled: 'Aufgabe {id} wurde hinzugefuegt.',
        unknown: 'no_such_key',
        en: 'Deleted 3 files from downloads.',
        xx: 'Cancel',
      });
    } finally {
      await context.close();
    }
  });
});
