'use strict';

// ---------------------------------------------------------------------------
// Download choices beyond the main form: the "More options" disclosure
// (resolution, time range, subtitles, tags and cover), the browsers offered for
// cookies, and the playlist choice after a probe that found a playlist.
// A request carries only the choices that differ from their defaults, so a plain
// request is the same as one from a page without these controls. The lists come
// from GET /api/choices and the playlist from GET /api/probe/details and
// GET /api/playlist, beside the options and the probe, which stay as they are.
// ---------------------------------------------------------------------------
const CHOICES_KEY = 'quorvel-download-choices';
const DEFAULT_MAX_HEIGHTS = [2160, 1440, 1080, 720, 480, 360];
const SUBTITLE_MODES = ['none', 'embed', 'file'];
const DEFAULT_SUBTITLE_LANGS = 'en';

// The remembered resolution, until the first list of resolutions is built.
let pendingMaxHeight = null;
// { count, entries } of the last probe that found a playlist at the address in the
// URL field; null otherwise.
let playlistInfo = null;
// The last good answer of /api/choices, null until one came.
let choicesAnswer = null;
let choicesAsked = 0;
// The promise of the latest /api/choices request (null before the first), settled
// once its answer, or the lists kept from before, have been put in place.
let choicesLoading = null;

// The playlist_items value that asks for every item of a playlist of `count` items.
function wholePlaylistItems(count) {
  return '1-' + count;
}

// ---------------------------------------------------------------------------
// Remembered choices: one JSON entry in local storage. The time range and the
// playlist choice belong to one address and are not kept.
// ---------------------------------------------------------------------------
function storedChoices() {
  let data = null;
  try {
    data = JSON.parse(readStorage(CHOICES_KEY) || 'null');
  } catch (err) {
    data = null;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) data = {};
  const langs = typeof data.subtitle_langs === 'string' ? normalizeLangs(data.subtitle_langs) : '';
  return {
    open: data.open === true,
    max_height: Number.isInteger(data.max_height) && data.max_height > 0 ? data.max_height : 0,
    subtitles: SUBTITLE_MODES.includes(data.subtitles) ? data.subtitles : 'none',
    subtitle_langs: langs || DEFAULT_SUBTITLE_LANGS,
    embed_metadata: data.embed_metadata === true,
  };
}

function saveChoices() {
  writeStorage(CHOICES_KEY, JSON.stringify({
    open: $('more-options').open,
    max_height: pendingMaxHeight !== null ? pendingMaxHeight : Number($('max_height').value) || 0,
    subtitles: $('subtitles').value,
    subtitle_langs: normalizeLangs($('subtitle_langs').value) || DEFAULT_SUBTITLE_LANGS,
    embed_metadata: $('embed_metadata').checked,
  }));
}

function restoreChoices() {
  const stored = storedChoices();
  $('more-options').open = stored.open;
  pendingMaxHeight = stored.max_height;
  // Until the list of resolutions comes, the page's own list offers the remembered one.
  $('max_height').value = String(stored.max_height);
  if (!$('max_height').value) $('max_height').value = '0';
  $('subtitles').value = stored.subtitles;
  $('subtitle_langs').value = stored.subtitle_langs;
  $('embed_metadata').checked = stored.embed_metadata;
  updateSubtitleFields();
}

// ---------------------------------------------------------------------------
// Choices that come from the server: resolutions and browsers, asked at start and
// after every change of language (the browsers' labels are in the page's language).
// A failed request keeps the lists of the last answer, relabelled.
// ---------------------------------------------------------------------------
function loadChoices() {
  const asked = ++choicesAsked;
  choicesLoading = (async () => {
    let answer = null;
    try {
      answer = await callJSON('/api/choices', requestOptions());
    } catch (err) {
      answer = null;
    }
    // A later request (a later language) decides.
    if (asked !== choicesAsked) return;
    if (answer && answer.ok) choicesAnswer = answer.data;
    const data = choicesAnswer || {};
    fillResolutions(data.max_heights);
    fillCookieBrowsers(data.browsers);
    renderChoicesBrief();
    // A failed job's "use a browser's cookies" offers the browsers just listed.
    if (typeof updateJobCards === 'function') updateJobCards();
  })();
  return choicesLoading;
}

function optionOf(value, text) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  return option;
}

function fillResolutions(offered) {
  let heights = Array.isArray(offered)
    ? offered.filter((h) => Number.isInteger(h) && h > 0)
    : [];
  if (heights.length === 0) heights = DEFAULT_MAX_HEIGHTS;
  const select = $('max_height');
  const wanted = pendingMaxHeight !== null ? pendingMaxHeight : Number(select.value) || 0;
  pendingMaxHeight = null;
  const best = optionOf('0', t('resolution_best'));
  best.dataset.i18n = 'resolution_best';
  select.replaceChildren(best);
  for (const h of new Set(heights)) select.appendChild(optionOf(String(h), h + 'p'));
  select.value = heights.includes(wanted) ? String(wanted) : '0';
}

// Browsers whose cookies can be used, as { value, label } with the values
// "browser:NAME" and "browser:NAME:PROFILE" (a profile is the name or the path the
// choices answer gives). The browser alone where its usual profile folder holds one (not
// only a snap or flatpak copy, which is offered by its profile).
function cookieBrowserOptions(browsers) {
  const out = [];
  for (const browser of Array.isArray(browsers) ? browsers : []) {
    if (!browser || typeof browser.name !== 'string' || !browser.name) continue;
    const label = typeof browser.label === 'string' && browser.label ? browser.label : browser.name;
    if (browser.default !== false) out.push({ value: 'browser:' + browser.name, label });
    for (const profile of Array.isArray(browser.profiles) ? browser.profiles : []) {
      if (typeof profile !== 'string' || !profile) continue;
      out.push({ value: 'browser:' + browser.name + ':' + profile, label: t('cookies_browser_profile', { browser: label, profile }) });
    }
  }
  return out;
}

// The browsers in one group after the fixed choices; rebuilt with every choices answer.
function fillCookieBrowsers(browsers) {
  const select = $('cookie_profile');
  const previous = select.value;
  select.querySelectorAll('optgroup[data-browsers]').forEach((group) => group.remove());
  const group = document.createElement('optgroup');
  group.dataset.browsers = '';
  group.label = t('cookies_browsers_group');
  for (const b of cookieBrowserOptions(browsers)) group.appendChild(optionOf(b.value, b.label));
  if (group.children.length > 0) select.appendChild(group);
  const offered = [...select.options].some((option) => option.value === previous);
  select.value = offered ? previous : 'none';
}

// ---------------------------------------------------------------------------
// The controls inside "More options"
// ---------------------------------------------------------------------------
function normalizeLangs(text) {
  return String(text).split(',').map((code) => code.trim()).filter(Boolean).join(',');
}

function isAudioMode() {
  return $('mode').value === 'audio';
}

// Audio has no picture: no resolution, and subtitles only as a file of their own.
function applyChoiceModeRules() {
  const audio = isAudioMode();
  $('max_height').disabled = audio;
  const subtitles = $('subtitles');
  const embed = subtitles.querySelector('option[value="embed"]');
  embed.disabled = audio;
  embed.hidden = audio;
  if (audio && subtitles.value === 'embed') subtitles.value = 'none';
  updateSubtitleFields();
}

function updateSubtitleFields() {
  $('subtitle-langs-field').hidden = $('subtitles').value === 'none';
  renderChoicesBrief();
}

// Seconds in "HH:MM:SS", "MM:SS" or a plain number of seconds, each with an optional
// fraction; null for any other text.
function parseClipTime(text) {
  const m = /^(?:(\d+):(\d{1,2}):(\d{1,2})|(\d+):(\d{1,2})|(\d+))(\.\d+)?$/.exec(text);
  if (!m) return null;
  const fraction = m[7] ? Number(m[7]) : 0;
  if (m[1] !== undefined) {
    const [h, min, s] = [Number(m[1]), Number(m[2]), Number(m[3])];
    return min < 60 && s < 60 ? h * 3600 + min * 60 + s + fraction : null;
  }
  if (m[4] !== undefined) {
    const [min, s] = [Number(m[4]), Number(m[5])];
    return s < 60 ? min * 60 + s + fraction : null;
  }
  return Number(m[6]) + fraction;
}

// The first fault of the time range as { field, text }, or null.
function timeRangeProblem() {
  const startText = $('section_start').value.trim();
  const endText = $('section_end').value.trim();
  const start = startText ? parseClipTime(startText) : 0;
  if (start === null) return { field: 'section_start', text: t('time_range_invalid') };
  if (!endText) return null;
  const end = parseClipTime(endText);
  if (end === null) return { field: 'section_end', text: t('time_range_invalid') };
  if (end <= start) return { field: 'section_end', text: t('time_range_order') };
  return null;
}

function showFieldProblem(errorId, fieldIds, problem) {
  const box = $(errorId);
  box.hidden = !problem;
  box.textContent = problem ? problem.text : '';
  for (const id of fieldIds) {
    if (problem && problem.field === id) $(id).setAttribute('aria-invalid', 'true');
    else $(id).removeAttribute('aria-invalid');
  }
}

function checkTimeRange() {
  const problem = timeRangeProblem();
  showFieldProblem('time-range-error', ['section_start', 'section_end'], problem);
  return problem;
}

// A short line in the closed disclosure's summary, naming the choices that change a
// download, so none of them goes unnoticed.
function renderChoicesBrief() {
  $('more-options-brief').textContent = choicesBriefText({
    maxHeight: isAudioMode() ? 0 : Number($('max_height').value) || 0,
    start: $('section_start').value.trim(),
    end: $('section_end').value.trim(),
    subtitles: $('subtitles').value,
    langs: $('subtitle_langs').value,
    metadata: $('embed_metadata').checked,
  });
}

// "720p · 1:30–end · subtitles: en · tags and cover": the choices that change a
// download, also shown on the card of a job made with them.
function choicesBriefText({ maxHeight, start, end, subtitles, langs, metadata }) {
  const parts = [];
  if (maxHeight > 0) parts.push(maxHeight + 'p');
  if (start || end) parts.push((start || '0:00') + '\u2013' + (end || t('time_end_placeholder')));
  if (subtitles && subtitles !== 'none') {
    parts.push(t('options_brief_subtitles', { langs: normalizeLangs(langs) || DEFAULT_SUBTITLE_LANGS }));
  }
  if (metadata) parts.push(t('options_brief_metadata'));
  return parts.join(' \u00b7 ');
}

// ---------------------------------------------------------------------------
// The playlist choice
// ---------------------------------------------------------------------------
function playlistChoice() {
  const checked = document.querySelector('input[name="playlist_choice"]:checked');
  return checked ? checked.value : 'single';
}

// After every successful probe: asks what the probe's run found about the address,
// and for a playlist its entries (a run of its own on the server, so only then).
// `query` holds the probe's own parameters. Answers for an address that is no longer
// the one probed last in the URL field are dropped.
async function loadPlaylistChoice(url, query) {
  const current = () => urlFieldText() === url && lastProbedUrl === url;
  let details;
  try {
    details = await callJSON('/api/probe/details?' + query, requestOptions());
  } catch (err) {
    return;
  }
  if (!current()) return;
  showFormatChoices(details.ok ? details.data : null);
  if (!details.ok || details.data.playlist !== true) {
    hidePlaylistChoice();
    return;
  }
  let playlist;
  try {
    playlist = await callJSON('/api/playlist?' + query, requestOptions());
  } catch (err) {
    return;
  }
  if (!current() || !playlist.ok) return;
  showPlaylistChoice(playlist.data);
}

// Called with the playlist answer for the address in the URL field.
function showPlaylistChoice(answer) {
  const count = answer ? answer.playlist_count : undefined;
  if (!Number.isInteger(count) || count < 1 || !Array.isArray(answer.entries)) {
    hidePlaylistChoice();
    return;
  }
  const same = playlistInfo !== null && playlistInfo.count === count;
  playlistInfo = { count, entries: answer.entries };
  if (!same) resetPlaylistControls();
  const list = $('playlist-entries');
  list.replaceChildren();
  for (const entry of answer.entries) {
    if (!entry || typeof entry !== 'object') continue;
    list.appendChild(playlistEntryRow(entry));
  }
  syncPlaylistChecks();
  $('playlist-options').hidden = false;
  renderPlaylistChoice();
}

// One entry of the playlist: a checkbox with its number, title and, when known, length.
function playlistEntryRow(entry) {
  const title = typeof entry.title === 'string' ? entry.title : '';
  const item = el('li');
  const label = el('label', 'checkbox');
  const box = el('input');
  box.type = 'checkbox';
  if (Number.isInteger(entry.index)) box.value = String(entry.index);
  box.dataset.title = title;
  label.appendChild(box);
  label.appendChild(el('span', '', (Number.isInteger(entry.index) ? entry.index + '. ' : '') + title));
  if (typeof entry.duration === 'number' && entry.duration > 0) {
    label.appendChild(el('span', 'meta', durationText(entry.duration)));
  }
  item.appendChild(label);
  return item;
}

function playlistBoxes() {
  return [...$('playlist-entries').querySelectorAll('input[type="checkbox"]')].filter((box) => box.value);
}

// The ticked items as the shortest "1-3,5" list.
function checkedItemsText() {
  const numbers = playlistBoxes().filter((box) => box.checked).map((box) => Number(box.value)).sort((a, b) => a - b);
  const parts = [];
  for (let i = 0; i < numbers.length; i += 1) {
    let j = i;
    while (j + 1 < numbers.length && numbers[j + 1] === numbers[j] + 1) j += 1;
    parts.push(i === j ? String(numbers[i]) : numbers[i] + '-' + numbers[j]);
    i = j;
  }
  return parts.join(',');
}

// The boxes follow the typed items, where they are a valid list.
function syncPlaylistChecks() {
  const parsed = playlistInfo ? parsePlaylistItems($('playlist_items').value, playlistInfo.count) : null;
  const chosen = new Set();
  if (parsed) {
    for (const part of parsed.split(',')) {
      const [first, last] = part.split('-').map(Number);
      for (let n = first; n <= (last || first); n += 1) chosen.add(n);
    }
  }
  for (const box of playlistBoxes()) box.checked = chosen.has(Number(box.value));
  renderPlaylistChosen();
}

function renderPlaylistChosen() {
  const count = playlistBoxes().filter((box) => box.checked).length;
  $('playlist-chosen').textContent = playlistInfo ? tn('playlist_chosen', count) : '';
}

// The boxes wrote the items: the text field takes them, and its check runs again.
function takePlaylistChecks() {
  $('playlist_items').value = checkedItemsText();
  renderPlaylistChosen();
  if (!$('playlist-items-error').hidden) checkPlaylistItems();
}

// Titles of what was already fetched: finished jobs in the list and the downloaded files.
function titlesAlreadyHad() {
  const had = new Set();
  for (const job of listedJobs) {
    if (job && typeof job === 'object' && textOf(job.status) === 'done' && textOf(job.title)) {
      had.add(slugify(textOf(job.title)).toLowerCase());
    }
  }
  for (const strong of $('files').querySelectorAll('article.item .item-row > strong')) {
    had.add(slugify(strong.textContent.replace(/\.[^.]*$/, '')).toLowerCase());
  }
  had.delete('');
  return had;
}

let lastPlaylistClick = null;

function bindPlaylistPick() {
  const list = $('playlist-entries');
  list.addEventListener('click', (event) => {
    const box = event.target.closest('input[type="checkbox"]');
    if (!box) return;
    // Shift-click ticks or clears everything between the last box clicked and this one.
    const boxes = playlistBoxes();
    if (event.shiftKey && lastPlaylistClick && boxes.includes(lastPlaylistClick)) {
      const [a, b] = [boxes.indexOf(lastPlaylistClick), boxes.indexOf(box)].sort((x, y) => x - y);
      for (let i = a; i <= b; i += 1) boxes[i].checked = box.checked;
    }
    lastPlaylistClick = box;
    takePlaylistChecks();
  });
  $('playlist-pick-all').addEventListener('click', () => {
    for (const box of playlistBoxes()) box.checked = true;
    takePlaylistChecks();
  });
  $('playlist-pick-none').addEventListener('click', () => {
    for (const box of playlistBoxes()) box.checked = false;
    takePlaylistChecks();
  });
  $('playlist-skip-have').addEventListener('click', () => {
    const had = titlesAlreadyHad();
    for (const box of playlistBoxes()) {
      if (had.has(slugify(box.dataset.title).toLowerCase())) box.checked = false;
    }
    takePlaylistChecks();
  });
}

// The jobs of a playlist, one per item in the order asked: each is named by its entry's
// title until yt-dlp gives the job its own.
function notePlaylistTitles(ids, items) {
  if (!playlistInfo || !items || !Array.isArray(ids)) return;
  const numbers = [];
  for (const part of String(items).split(',')) {
    const [first, last] = part.split('-').map(Number);
    for (let n = first; n <= (last || first) && numbers.length < ids.length; n += 1) numbers.push(n);
  }
  const titles = new Map(playlistInfo.entries.filter((e) => e && Number.isInteger(e.index)).map((e) => [e.index, textOf(e.title)]));
  ids.forEach((id, i) => {
    const title = titles.get(numbers[i]);
    if (title) entryTitles.set(textOf(id), title);
  });
}

function hidePlaylistChoice() {
  playlistInfo = null;
  $('playlist-options').hidden = true;
  $('playlist-entries').replaceChildren();
  resetPlaylistControls();
}

function resetPlaylistControls() {
  document.querySelector('input[name="playlist_choice"][value="single"]').checked = true;
  $('playlist_items').value = '';
  updatePlaylistFields();
  syncPlaylistChecks();
}

function updatePlaylistFields() {
  const items = playlistChoice() === 'items';
  $('playlist_items').disabled = !items;
  $('playlist-entries').hidden = !items || $('playlist-entries').children.length === 0;
  $('playlist-pick').hidden = $('playlist-entries').hidden;
  if (!items) showFieldProblem('playlist-items-error', ['playlist_items'], null);
}

function renderPlaylistChoice() {
  $('playlist-found').textContent = playlistInfo ? t('playlist_found', { count: playlistInfo.count }) : '';
  $('playlist-entries').setAttribute('aria-label', t('playlist_entries_label'));
  renderPlaylistChosen();
}

// The items as "1-5,8" (no spaces), or null when the text is not a list of item
// numbers and ascending ranges within the playlist.
function parsePlaylistItems(text, count) {
  const parts = String(text).split(',').map((part) => part.trim());
  if (parts.length === 0 || parts.some((part) => !part)) return null;
  for (const part of parts) {
    const m = /^(\d+)(?:\s*-\s*(\d+))?$/.exec(part);
    if (!m) return null;
    const first = Number(m[1]);
    const last = m[2] === undefined ? first : Number(m[2]);
    if (first < 1 || last < first || last > count) return null;
  }
  return parts.map((part) => part.replace(/\s+/g, '')).join(',');
}

function playlistItemsProblem() {
  if (!playlistInfo || playlistChoice() !== 'items') return null;
  if (parsePlaylistItems($('playlist_items').value, playlistInfo.count) !== null) return null;
  return { field: 'playlist_items', text: t('playlist_items_invalid', { count: playlistInfo.count }) };
}

function checkPlaylistItems() {
  const problem = playlistItemsProblem();
  showFieldProblem('playlist-items-error', ['playlist_items'], problem);
  return problem;
}

// '' for this video only (no member in the request).
function playlistItemsValue() {
  if (!playlistInfo) return '';
  switch (playlistChoice()) {
    case 'all':
      return wholePlaylistItems(playlistInfo.count);
    case 'items':
      return parsePlaylistItems($('playlist_items').value, playlistInfo.count) || '';
    default:
      return '';
  }
}

// ---------------------------------------------------------------------------
// The request
// ---------------------------------------------------------------------------
// Checks the choices before a submit. Shows the first fault beside its field, opens
// the disclosure that holds it and focuses it; gives its text, or '' when all is well.
function checkChoices() {
  const time = checkTimeRange();
  const items = checkPlaylistItems();
  const problem = time || items;
  if (!problem) return '';
  if (time) $('more-options').open = true;
  $(problem.field).focus();
  return problem.text;
}

// The members that differ from their defaults, in a fixed order, to be added after
// the form's own members.
function choiceMembers() {
  const members = {};
  const height = Number($('max_height').value) || 0;
  if (!isAudioMode() && height > 0) members.max_height = height;
  const start = $('section_start').value.trim();
  const end = $('section_end').value.trim();
  if (start) members.section_start = start;
  if (end) members.section_end = end;
  const subtitles = $('subtitles').value;
  if (subtitles !== 'none') {
    members.subtitles = subtitles;
    members.subtitle_langs = normalizeLangs($('subtitle_langs').value) || DEFAULT_SUBTITLE_LANGS;
  }
  if ($('embed_metadata').checked) members.embed_metadata = true;
  const items = playlistItemsValue();
  if (items) members.playlist_items = items;
  return Object.assign(members, formatMembers());
}

// After a job was added: the address is gone, and so are the choices that belonged
// to it.
function clearAddressChoices() {
  $('section_start').value = '';
  $('section_end').value = '';
  checkTimeRange();
  hidePlaylistChoice();
  renderChoicesBrief();
}

function renderChoices() {
  renderFormatChoices();
  renderPlaylistChoice();
  renderChoicesBrief();
  if (!$('time-range-error').hidden) checkTimeRange();
  if (!$('playlist-items-error').hidden) checkPlaylistItems();
}

function bindChoices() {
  $('more-options').addEventListener('toggle', saveChoices);
  for (const id of ['max_height', 'embed_metadata']) {
    $(id).addEventListener('change', () => {
      // A resolution picked before the list came is the one to keep.
      if (id === 'max_height') pendingMaxHeight = null;
      saveChoices();
      renderChoicesBrief();
    });
  }
  $('subtitles').addEventListener('change', () => {
    updateSubtitleFields();
    saveChoices();
  });
  $('subtitle_langs').addEventListener('change', () => {
    $('subtitle_langs').value = normalizeLangs($('subtitle_langs').value) || DEFAULT_SUBTITLE_LANGS;
    saveChoices();
    renderChoicesBrief();
  });
  for (const id of ['section_start', 'section_end']) {
    // A shown fault goes away as soon as the text is right; a new one shows when
    // the field is left.
    $(id).addEventListener('input', () => {
      if (!$('time-range-error').hidden) checkTimeRange();
      renderChoicesBrief();
    });
    $(id).addEventListener('change', checkTimeRange);
  }
  document.querySelectorAll('input[name="playlist_choice"]').forEach((radio) => {
    radio.addEventListener('change', () => {
      updatePlaylistFields();
      if (playlistChoice() === 'items') $('playlist_items').focus();
    });
  });
  $('playlist_items').addEventListener('input', () => {
    if (!$('playlist-items-error').hidden) checkPlaylistItems();
    syncPlaylistChecks();
  });
  bindPlaylistPick();
  $('playlist_items').addEventListener('change', checkPlaylistItems);
}
