'use strict';

// The page's shared state and helpers, the form, the download folder and start-up.
// Loaded last: by the time init() runs, the texts (static/i18n.js), the job and file
// lists (static/lists.js), the Tools area (static/tools.js), the desktop notifications
// (static/notify.js) and the download choices (static/choices.js) are all in place.

const LANGUAGE_KEY = 'quorvel-language';
const PROBE_DELAY_MS = 500;
const REFRESH_INTERVAL_MS = 5000;

let currentLanguage = storedLanguage() || 'en';
let userAgentProfiles = {};
let lastProbedUrl = '';
let probeTimer = null;
// The probe under way: its address, and whether its title is to replace the file name
// (a forced probe asked for while it ran). One probe per address runs at a time.
let probeRunning = null;
// The title the last successful probe found, for the message that names a new job.
let probedTitle = { url: '', title: '' };
// A download request under way: the Download button waits for its answer.
let submitting = false;
// The folder chosen earlier that could not be used at start ('' when there is none).
let unavailableStoredFolder = '';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Language choice
// ---------------------------------------------------------------------------
function storedLanguage() {
  return readStorage(LANGUAGE_KEY) || '';
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------
function t(key, values) {
  const table = TRANSLATIONS[currentLanguage] || TRANSLATIONS.en;
  let text = table[key];
  if (!text) text = TRANSLATIONS.en[key];
  if (!text) text = key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split('{' + name + '}').join(String(value));
    }
  }
  return text;
}

// A text with a count in it, in the plural form the language asks for ("one", "few",
// "many", "other" as Intl.PluralRules names them): key_one, key_few, ... falling back
// to key_other, then to the key itself.
function tn(key, count, values) {
  let form = 'other';
  try {
    form = new Intl.PluralRules(TRANSLATIONS[currentLanguage] ? currentLanguage : 'en').select(count);
  } catch (err) {
    form = count === 1 ? 'one' : 'other';
  }
  const table = TRANSLATIONS[currentLanguage] || TRANSLATIONS.en;
  const english = TRANSLATIONS.en;
  let chosen = key;
  for (const candidate of [key + '_' + form, key + '_other']) {
    if (table[candidate] || english[candidate]) {
      chosen = candidate;
      break;
    }
  }
  return t(chosen, Object.assign({ count: String(count) }, values));
}

function translatePage() {
  document.documentElement.lang = currentLanguage;
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    const text = t(el.dataset.i18n);
    if (el.tagName === 'TITLE') {
      document.title = text;
    } else {
      el.innerHTML = text;
    }
  });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  });
  $('jobs').dataset.emptyJobs = t('empty_jobs');
  $('files').dataset.emptyFiles = t('empty_files');
  renderFolderWarning();
  renderChoices();
}

function setLanguage(code) {
  currentLanguage = code;
  writeStorage(LANGUAGE_KEY, code);
  translatePage();
}

function showMessage(text) {
  $('form-message').textContent = text;
}

// ---------------------------------------------------------------------------
// Talking to the server
// ---------------------------------------------------------------------------
function requestOptions(options = {}) {
  const headers = Object.assign({}, options.headers, { 'X-App-Language': currentLanguage });
  return Object.assign({}, options, { headers });
}

function jsonRequest(method, body) {
  return requestOptions({
    method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// Calls an endpoint that answers with JSON. Resolves to { ok, status, data };
// rejects when the request fails or the answer is not JSON.
async function callJSON(path, options) {
  const res = await fetch(path, options);
  const data = await res.json();
  return { ok: res.ok, status: res.status, statusText: res.statusText, data: data || {} };
}

function errorText(data, fallbackKey) {
  return data && typeof data.error === 'string' && data.error ? data.error : t(fallbackKey);
}

// ---------------------------------------------------------------------------
// Options, language and the Browser select
// ---------------------------------------------------------------------------
async function loadOptions() {
  const stored = storedLanguage();
  const query = stored ? '?lang=' + encodeURIComponent(stored) : '';
  const res = await fetch('/api/options' + query, requestOptions());
  if (!res.ok) throw new Error('options: HTTP ' + res.status);
  const data = (await res.json()) || {};

  currentLanguage = stored || data.default_language || data.language || 'en';
  $('language-select').value = currentLanguage;
  translatePage();

  userAgentProfiles = data.user_agent_profiles && typeof data.user_agent_profiles === 'object'
    ? data.user_agent_profiles : {};
  const select = $('user_agent_profile');
  const previous = select.value;
  select.replaceChildren();
  for (const [key, profile] of Object.entries(userAgentProfiles)) {
    const option = document.createElement('option');
    option.value = key;
    option.textContent = profile && profile.label ? profile.label : key;
    select.appendChild(option);
  }
  select.value = Object.prototype.hasOwnProperty.call(userAgentProfiles, previous) ? previous : 'default';
  updateUserAgentFieldState();
}

function updateUserAgentFieldState() {
  const profile = $('user_agent_profile').value;
  const row = $('user-agent-custom-row');
  if (profile === 'custom') {
    row.style.display = 'grid';
    return;
  }
  row.style.display = 'none';
  const entry = userAgentProfiles[profile];
  $('user_agent').value = entry && entry.value ? entry.value : '';
}

async function loadDownloadFolder() {
  try {
    const res = await fetch('/api/settings');
    const data = await res.json();
    if (res.ok && data && data.download_dir) {
      showDownloadFolder(data.download_dir);
      const stored = data.stored_download_dir_unavailable;
      showFolderWarning(typeof stored === 'string' ? stored : '');
    }
  } catch (err) {
    // The folder bar stays as it is.
  }
}

// While the chosen folder is away, every refresh asks for the folder again: the server
// goes back to the chosen one as soon as it can be used.
function showFolderWarning(stored) {
  unavailableStoredFolder = stored;
  renderFolderWarning();
}

function renderFolderWarning() {
  const box = $('folder-warning');
  box.hidden = !unavailableStoredFolder;
  box.textContent = unavailableStoredFolder ? t('folder_unavailable', { folder: unavailableStoredFolder }) : '';
}

function showDownloadFolder(path) {
  const el = $('download-path');
  el.textContent = path;
  el.title = path;
}

async function changeDownloadFolder() {
  let path;
  if (typeof window.chooseDownloadFolder === 'function') {
    try {
      path = await window.chooseDownloadFolder();
    } catch (err) {
      return;
    }
    if (typeof path !== 'string' || !path.trim()) return;
  } else {
    path = window.prompt(t('download_folder_label'), $('download-path').textContent);
    if (path === null || !path.trim()) return;
  }
  try {
    const res = await fetch('/api/settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ download_dir: path.trim() }),
    });
    const data = (await res.json()) || {};
    if (!res.ok) {
      showMessage(t('folder_change_failed', { error: data.error || res.statusText || String(res.status) }));
      return;
    }
    showDownloadFolder(data.download_dir || path.trim());
    showFolderWarning('');
    showMessage(t('folder_changed'));
  } catch (err) {
    showMessage(t('folder_change_failed', { error: err && err.message ? err.message : String(err) }));
  }
}

// ---------------------------------------------------------------------------
// The form
// ---------------------------------------------------------------------------
function applyModeRules() {
  const compression = $('compression');
  if ($('mode').value === 'audio') {
    compression.disabled = true;
    compression.value = 'none';
    $('audio-options').style.display = 'grid';
  } else {
    compression.disabled = false;
    $('audio-options').style.display = 'none';
    if (compression.value === 'none') compression.value = 'medium';
  }
  applyChoiceModeRules();
}

function slugify(title) {
  return String(title)
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9_\s-]/g, '')
    .trim()
    .replace(/\s+/g, '_')
    .slice(0, 80);
}

function urlFieldText() {
  return $('url').value.trim();
}

function onUrlEdited(forced) {
  const text = urlFieldText();
  if (text !== lastProbedUrl) {
    lastProbedUrl = '';
    hidePlaylistChoice();
  }
  if (text) scheduleProbe(forced);
}

function scheduleProbe(forced) {
  if (probeTimer !== null) clearTimeout(probeTimer);
  probeTimer = setTimeout(() => {
    probeTimer = null;
    probeUrl(forced);
  }, PROBE_DELAY_MS);
}

async function probeUrl(forced) {
  const url = urlFieldText();
  if (!url) return;
  if (!forced && url === lastProbedUrl) return;
  if (probeRunning && probeRunning.url === url) {
    probeRunning.forced = probeRunning.forced || forced;
    return;
  }
  const running = { url, forced };
  probeRunning = running;
  try {
    await probeOnce(running);
  } finally {
    if (probeRunning === running) probeRunning = null;
  }
}

async function probeOnce(running) {
  const url = running.url;
  showMessage(t('fetching_title'));
  hideProbeFailure();
  const params = new URLSearchParams();
  params.set('url', url);
  params.set('cookie_profile', $('cookie_profile').value);
  params.set('user_agent_profile', $('user_agent_profile').value);
  params.set('user_agent', $('user_agent').value);
  params.set('lang', currentLanguage);
  let answer;
  try {
    answer = await callJSON('/api/probe?' + params.toString(), requestOptions());
  } catch (err) {
    answer = null;
  }
  // Probes are neither queued nor cancelled: an answer for a URL that is no
  // longer in the field (edited, cleared, or submitted meanwhile) is stale.
  if (urlFieldText() !== url) return;
  if (!answer) {
    showMessage(t('probe_failed'));
    return;
  }
  if (!answer.ok) {
    showMessage(errorText(answer.data, 'probe_failed'));
    if (answer.status === 400) showProbeFailure(url, params.toString());
    return;
  }
  lastProbedUrl = url;
  const title = typeof answer.data.title === 'string' ? answer.data.title : '';
  probedTitle = { url, title };
  const filename = $('filename');
  if (running.forced || !filename.value.trim()) filename.value = slugify(title || 'video');
  showMessage(title ? t('title_detected', { title }) : t('metadata_loaded'));
  loadPlaylistChoice(url, params.toString());
}

function downloadRequest() {
  const request = {
    url: $('url').value,
    filename: $('filename').value,
    mode: $('mode').value,
    compression: $('compression').value,
    mp3_bitrate: $('mp3_bitrate').value,
    cookie_profile: $('cookie_profile').value,
    user_agent_profile: $('user_agent_profile').value,
    normalize_audio: $('normalize_audio').checked,
    user_agent: $('user_agent').value,
  };
  return Object.assign(request, choiceMembers());
}

async function submitDownload(event) {
  event.preventDefault();
  if (submitting) return;
  const problem = checkChoices();
  if (problem) {
    showMessage(problem);
    return;
  }
  const button = $('download-form').querySelector('.primary-action');
  submitting = true;
  button.disabled = true;
  try {
    await sendDownload();
  } finally {
    submitting = false;
    button.disabled = false;
  }
}

async function sendDownload() {
  showMessage(t('add_job'));
  const request = downloadRequest();
  let answer;
  try {
    answer = await callJSON('/api/download', jsonRequest('POST', request));
  } catch (err) {
    showMessage(t('add_job_failed'));
    return;
  }
  if (!answer.ok) {
    showMessage(errorText(answer.data, 'add_job_failed'));
    return;
  }
  const ids = Array.isArray(answer.data.job_ids) ? answer.data.job_ids : [];
  const firstId = answer.data.job_id !== undefined ? answer.data.job_id : ids[0];
  const title = probedTitle.url === request.url.trim() && probedTitle.title ? probedTitle.title : request.filename.trim();
  if (ids.length > 1) showMessage(tn('jobs_added', ids.length));
  else showMessage(t('job_added', { id: firstId }));
  // The status line keeps its number; the line above the list names what was added.
  $('jobs-live').textContent = title ? t('job_added_title', { title }) : '';
  for (const id of ids.length ? ids : [firstId]) {
    followJob(id);
    markFreshJob(id);
  }
  notePlaylistTitles(ids, request.playlist_items);
  $('url').value = '';
  $('filename').value = '';
  lastProbedUrl = '';
  clearAddressChoices();
  refreshJobs();
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

function progressView(progress) {
  if (typeof progress !== 'number' || Number.isNaN(progress)) return { text: '...', width: null };
  const value = Math.min(100, Math.max(0, progress));
  const text = value >= 10 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  return { text: text + '%', width: value };
}

// ---------------------------------------------------------------------------
// Transfer line of a running job: "12.3 MiB of 45.0 MiB · 2.1 MiB/s · 0:15 left", with
// "~45.0 MiB" where the total is an estimate
// ---------------------------------------------------------------------------
const BYTE_UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

function knownCount(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

function byteText(bytes) {
  if (bytes < 1024) return Math.round(bytes) + ' B';
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // The decimal mark of the page language ("12,3" in Polish); English for any other.
  const locale = TRANSLATIONS[currentLanguage] ? currentLanguage : 'en';
  const number = value.toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return number + ' ' + BYTE_UNITS[unit];
}

function durationText(seconds) {
  const total = Math.round(seconds);
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
}

// The known parts only; '' for a finished job or one without figures.
function transferText(job) {
  if (!CANCELLABLE_STATUSES.has(textOf(job.status))) return '';
  const parts = [];
  if (knownCount(job.downloaded_bytes)) {
    const done = byteText(job.downloaded_bytes);
    if (knownCount(job.total_bytes) && job.total_bytes > 0) {
      const total = (job.total_estimated === true ? '~' : '') + byteText(job.total_bytes);
      parts.push(t('transfer_of', { done, total }));
    } else {
      parts.push(done);
    }
  }
  if (knownCount(job.speed)) parts.push(byteText(job.speed) + '/s');
  if (knownCount(job.eta)) parts.push(t('transfer_left', { time: durationText(job.eta) }));
  return parts.join(' \u00b7 ');
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------
// Every dialog gives focus back to the element that had it when the dialog opened
// (or to `opener`), however it is closed.
const dialogOpeners = new WeakMap();

function showDialog(dialog, opener) {
  if (!dialog.open) dialogOpeners.set(dialog, opener || document.activeElement);
  if (typeof dialog.showModal === 'function') {
    if (!dialog.open) dialog.showModal();
  } else {
    dialog.setAttribute('open', '');
  }
}

function hideDialog(dialog) {
  if (typeof dialog.close === 'function') {
    if (dialog.open) dialog.close();
  } else {
    dialog.removeAttribute('open');
    restoreFocus(dialog);
  }
}

function restoreFocus(dialog) {
  const opener = dialogOpeners.get(dialog);
  dialogOpeners.delete(dialog);
  if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  else $('url').focus();
}

function bindDialogFocus() {
  document.querySelectorAll('dialog').forEach((dialog) => {
    dialog.addEventListener('close', () => restoreFocus(dialog));
  });
}

// One question with a confirm button, for deleting one file or removing one job.
let confirmAction = null;

function askConfirm({ title, text, confirm, opener, action }) {
  confirmAction = action;
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = confirm;
  showDialog($('confirm-dialog'), opener);
  $('confirm-cancel').focus();
}

function bindConfirm() {
  $('confirm-ok').addEventListener('click', () => {
    const action = confirmAction;
    confirmAction = null;
    hideDialog($('confirm-dialog'));
    if (action) action();
  });
  $('confirm-cancel').addEventListener('click', () => {
    confirmAction = null;
    hideDialog($('confirm-dialog'));
  });
}

// ---------------------------------------------------------------------------
// High contrast: every text raised to WCAG AA, chosen in the Tools area or taken from
// the system (prefers-contrast: more) until the user chooses
// ---------------------------------------------------------------------------
const CONTRAST_KEY = 'quorvel-contrast';

function contrastWanted() {
  const stored = readStorage(CONTRAST_KEY);
  if (stored === 'more') return true;
  if (stored === 'normal') return false;
  return Boolean(window.matchMedia && window.matchMedia('(prefers-contrast: more)').matches);
}

function applyContrast(on) {
  document.documentElement.toggleAttribute('data-contrast-more', on);
  $('contrast-switch').checked = on;
}

function bindContrast() {
  applyContrast(contrastWanted());
  $('contrast-switch').addEventListener('change', (event) => {
    writeStorage(CONTRAST_KEY, event.target.checked ? 'more' : 'normal');
    applyContrast(event.target.checked);
  });
  if (window.matchMedia) {
    window.matchMedia('(prefers-contrast: more)').addEventListener('change', () => applyContrast(contrastWanted()));
  }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
function bindControls() {
  document.querySelectorAll('.theme-chip').forEach((chip) => {
    chip.addEventListener('click', () => applyTheme(chip.dataset.themeChoice));
  });
  $('language-select').addEventListener('change', async (event) => {
    setLanguage(event.target.value);
    renderTools();
    try {
      await loadOptions();
    } catch (err) {
      return;
    }
    refreshJobs();
    refreshFiles();
    loadChoices();
  });
  $('change-folder-btn').addEventListener('click', changeDownloadFolder);
  $('tools-update-btn').addEventListener('click', () => startToolsUpdate(false));
  $('tools-banner-update').addEventListener('click', () => startToolsUpdate(false));
  $('tools-banner-dismiss').addEventListener('click', dismissBanner);
  bindNotifySwitch();

  const url = $('url');
  url.addEventListener('input', () => onUrlEdited(false));
  url.addEventListener('paste', () => setTimeout(() => onUrlEdited(true), 0));
  url.addEventListener('change', () => onUrlEdited(true));
  url.addEventListener('blur', () => probeUrl(false));

  $('url-clear').addEventListener('click', () => {
    url.value = '';
    $('filename').value = '';
    lastProbedUrl = '';
    hidePlaylistChoice();
    showMessage('');
    url.focus();
  });
  $('filename-clear').addEventListener('click', () => {
    $('filename').value = '';
    $('filename').focus();
  });
  $('mode').addEventListener('change', applyModeRules);
  $('user_agent_profile').addEventListener('change', updateUserAgentFieldState);
  $('download-form').addEventListener('submit', submitDownload);
  bindChoices();

  $('jobs-refresh').addEventListener('click', refreshJobs);
  $('jobs-clear').addEventListener('click', clearCompletedJobs);
  $('files-refresh').addEventListener('click', refreshFiles);
  $('files-clear').addEventListener('click', askClearFiles);
  $('clear-files-confirm').addEventListener('click', clearFiles);
  $('clear-files-cancel').addEventListener('click', () => hideDialog($('clear-files-dialog')));
  $('files').addEventListener('click', (event) => {
    const video = event.target.closest('[data-preview-file]');
    if (video) {
      openPreview('video', video.dataset.previewFile);
      return;
    }
    const audio = event.target.closest('[data-preview-audio-file]');
    if (audio) {
      openPreview('audio', audio.dataset.previewAudioFile);
      return;
    }
    const remove = event.target.closest('[data-delete-file]');
    if (remove) askDeleteFile(remove.dataset.deleteFile, remove);
  });
  bindConfirm();
  bindDialogFocus();
  bindContrast();
  bindPreview('video');
  bindPreview('audio');
}

function startPolling() {
  refreshJobs();
  refreshFiles();
  setInterval(() => {
    refreshJobs();
    refreshFiles();
    if (unavailableStoredFolder) loadDownloadFolder();
  }, REFRESH_INTERVAL_MS);
}

async function init() {
  applyTheme(readStorage(THEME_KEY) || 'obsidian');
  bindControls();
  restoreChoices();
  // Transitions come back once the marked chip has been drawn.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.documentElement.classList.remove('starting');
  }));
  try {
    await loadOptions();
  } catch (err) {
    console.error('Quorvel: options could not be loaded', err);
    return;
  }
  loadDownloadFolder();
  loadChoices();
  loadHistoryStatus();
  applyModeRules();
  loadToolsAtStart();
  startPolling();
}

init();
