'use strict';

// ---------------------------------------------------------------------------
// Choices that fit the video: after a probe, the formats its run found (from
// GET /api/probe/details) as a short list of sensible choices behind "More options"
// (the best of each height with its estimated size, then the audio-only ones), a
// table of every format for experts, and in audio mode the audio format. A choice
// that would go past the storage limit is said so before the download starts.
// The request carries format_id and audio_format only when one was chosen.
// ---------------------------------------------------------------------------
const AUDIO_FORMATS = ['mp3', 'original', 'm4a', 'opus', 'flac'];

// The formats of the last details answer for the address probed last ([] when none),
// and the room left under the storage limit (null when there is no limit).
let probedFormats = [];
let storageFree = null;

function hasVideo(f) {
  return typeof f.vcodec === 'string' || Number.isInteger(f.height);
}

function hasAudio(f) {
  return typeof f.acodec === 'string';
}

function knownSize(f) {
  return Number.isFinite(f.size) && f.size > 0;
}

// The label of a compatibility value, or ''.
function compatText(compat) {
  if (compat === 'everywhere') return t('format_everywhere');
  if (compat === 'modern') return t('format_modern');
  return '';
}

function sizeText(size, approx) {
  if (!Number.isFinite(size) || size <= 0) return t('format_size_unknown');
  return (approx ? '~' : '') + byteText(size);
}

function containerText(f) {
  return typeof f.container === 'string' && f.container ? f.container.toUpperCase() : '';
}

// The better of two formats of the same kind: the one that plays everywhere, then the
// larger (more bits per second), then the later one (yt-dlp lists the best last).
function betterFormat(a, b) {
  const rank = (f) => (f.compat === 'everywhere' ? 2 : f.compat === 'modern' ? 1 : 0);
  if (rank(a) !== rank(b)) return rank(a) > rank(b) ? a : b;
  if (knownSize(a) && knownSize(b) && a.size !== b.size) return a.size > b.size ? a : b;
  return b;
}

// The audio to pair a video-only format with: AAC beside H.264 in MP4 (so that it
// plays everywhere), otherwise the best audio.
function audioFor(video, audios) {
  if (audios.length === 0) return null;
  const fits = video.compat === 'everywhere' ? audios.filter((a) => a.compat === 'everywhere') : [];
  return (fits.length ? fits : audios).reduce(betterFormat);
}

// The sensible choices: { id, label, size, approx, audio } in the order shown.
function formatChoices(formats) {
  const audios = formats.filter((f) => hasAudio(f) && !hasVideo(f));
  const byHeight = new Map();
  for (const f of formats) {
    if (!hasVideo(f) || !Number.isInteger(f.height)) continue;
    const known = byHeight.get(f.height);
    byHeight.set(f.height, known ? betterFormat(known, f) : f);
  }
  const choices = [];
  for (const height of [...byHeight.keys()].sort((a, b) => b - a)) {
    const video = byHeight.get(height);
    const audio = hasAudio(video) ? null : audioFor(video, audios);
    const parts = audio ? [video, audio] : [video];
    const size = parts.every(knownSize) ? parts.reduce((sum, f) => sum + f.size, 0) : null;
    const approx = parts.some((f) => f.size_approx === true);
    const compat = audio && audio.compat !== video.compat ? 'modern' : video.compat;
    const label = [height + 'p ' + containerText(video), sizeText(size, approx), compatText(compat)]
      .filter(Boolean).join(' \u00b7 ');
    choices.push({ id: parts.map((f) => f.id).join('+'), label, size, approx, audio: false });
  }
  for (const a of [...audios].reverse()) {
    const kbps = Number.isFinite(a.abr) ? Math.round(a.abr) + ' kbps' : '';
    const label = [t('format_audio', { container: containerText(a) }).trim(), kbps,
      sizeText(a.size, a.size_approx === true), compatText(a.compat)].filter(Boolean).join(' \u00b7 ');
    choices.push({ id: a.id, label, size: knownSize(a) ? a.size : null, approx: a.size_approx === true, audio: true });
  }
  return choices;
}

function audioMode() {
  return $('mode').value === 'audio';
}

// Called with the details answer of the address probed last, or null to forget.
function showFormatChoices(details) {
  probedFormats = details && Array.isArray(details.formats) ? details.formats : [];
  storageFree = details && Number.isFinite(details.storage_free) ? details.storage_free : null;
  const select = $('format_id');
  if (select) select.value = '';
  renderFormatChoices();
}

function renderFormatTable(select) {
  const body = $('format-table-body');
  body.replaceChildren();
  for (const f of [...probedFormats].reverse()) {
    const row = el('tr');
    const video = hasVideo(f)
      ? [f.vcodec || '', Number.isInteger(f.height) ? f.height + 'p' : '', Number.isFinite(f.fps) ? f.fps + ' fps' : '']
        .filter(Boolean).join(' ')
      : '\u2013';
    const audio = hasAudio(f)
      ? [f.acodec, Number.isFinite(f.abr) ? Math.round(f.abr) + ' kbps' : ''].filter(Boolean).join(' ')
      : '\u2013';
    row.append(el('td', '', f.id), el('td', '', containerText(f)), el('td', '', video), el('td', '', audio),
      el('td', '', sizeText(f.size, f.size_approx === true)), el('td', '', compatText(f.compat)));
    const choose = el('button', 'ghost', t('format_choose'));
    choose.type = 'button';
    choose.addEventListener('click', () => {
      if (![...select.options].some((o) => o.value === f.id)) {
        select.append(optionOf(f.id, f.id + ' \u00b7 ' + containerText(f)));
      }
      select.value = f.id;
      checkFormatStorage();
    });
    const last = el('td');
    last.append(choose);
    row.append(last);
    body.append(row);
  }
}

// Draws the list for the current formats, mode and language; the choice is kept when
// it is still offered.
function renderFormatChoices() {
  const box = $('format-choices');
  if (!box) return;
  const audioField = $('audio-format-field');
  audioField.hidden = !audioMode();
  const select = $('format_id');
  const kept = select.value;
  const choices = formatChoices(probedFormats).filter((c) => c.audio === audioMode());
  select.replaceChildren(optionOf('', t('format_auto')));
  for (const c of choices) {
    const option = optionOf(c.id, c.label);
    if (c.size !== null) option.dataset.size = String(c.size);
    select.append(option);
  }
  select.value = choices.some((c) => c.id === kept) ? kept : '';
  $('format-choice-field').hidden = probedFormats.length === 0;
  $('format-all').hidden = probedFormats.length === 0;
  renderFormatTable(select);
  for (const option of $('audio_format').options) {
    option.textContent = t('audio_format_' + option.value);
  }
  checkFormatStorage();
}

// The warning for a choice whose size would go past the storage limit.
function checkFormatStorage() {
  const warning = $('format-storage-warning');
  const option = $('format_id').selectedOptions[0];
  const size = option && option.dataset.size ? Number(option.dataset.size) : null;
  if (storageFree === null || size === null || size <= storageFree) {
    warning.hidden = true;
    warning.textContent = '';
    return;
  }
  warning.textContent = t('format_storage_warning', { size: '~' + byteText(size), free: byteText(storageFree) });
  warning.hidden = false;
}

// The request members of the choice: {} when the mode chooses.
function formatMembers() {
  const members = {};
  const select = $('format_id');
  if (select && select.value && !$('format-choice-field').hidden) members.format_id = select.value;
  const audio = $('audio_format');
  if (audio && audioMode() && audio.value !== 'mp3') members.audio_format = audio.value;
  return members;
}

// The controls, made once inside the box the page keeps for them. This runs as the script
// loads, before app.js has given the page $ and el.
function buildFormatControls() {
  const box = document.getElementById('format-choices');
  if (!box) return;
  box.innerHTML =
    '<div class="form-grid">' +
    '<div id="format-choice-field" class="field" hidden>' +
    '<label for="format_id" data-i18n="format_label">Format</label>' +
    '<select id="format_id" name="format_id"></select>' +
    '<p id="format-storage-warning" class="field-error" role="alert" hidden></p>' +
    '</div>' +
    '<div id="audio-format-field" class="field" hidden>' +
    '<label for="audio_format" data-i18n="audio_format_label">Audio format</label>' +
    '<select id="audio_format" name="audio_format">' +
    AUDIO_FORMATS.map((f) => '<option value="' + f + '"></option>').join('') +
    '</select></div></div>' +
    '<details id="format-all" class="format-all" hidden>' +
    '<summary data-i18n="format_show_all">Show all formats</summary>' +
    '<table class="format-table"><thead><tr>' +
    ['id', 'container', 'video', 'audio', 'size', 'compat']
      .map((c) => '<th data-i18n="format_col_' + c + '"></th>').join('') +
    '<th></th></tr></thead><tbody id="format-table-body"></tbody></table></details>';
  document.getElementById('format_id').addEventListener('change', checkFormatStorage);
  document.getElementById('mode').addEventListener('change', renderFormatChoices);
  document.getElementById('url').addEventListener('input', () => {
    if (probedFormats.length) showFormatChoices(null);
  });
}

buildFormatControls();
