'use strict';

// The job and file lists, clearing them, and the preview dialogs of the files.
//
// The job list itself comes every 5 s from GET /api/jobs. What a job's card shows
// beyond that list (bytes, speed, time left, the update hint, the playlist item, the
// job's download choices) comes from GET /api/jobs/details, asked every second while
// any listed job is active, and once more whenever a listed job's details are missing
// or older than its status. The details' status and progress also move the card
// between two lists, so the bar moves smoothly. Their progress is the whole
// download's, which never falls when yt-dlp starts a second stream, while the list's
// is the current stream's: in the same status the details' progress is shown.

const STATUS_LABELS = {
  queued: 'status_queued',
  paused: 'status_paused',
  starting: 'status_starting',
  downloading: 'status_downloading',
  processing: 'status_processing',
  cancelling: 'status_cancelling',
  done: 'status_done',
  cancelled: 'status_cancelled',
  error: 'status_error',
};
const CANCELLABLE_STATUSES = new Set(['queued', 'paused', 'starting', 'downloading', 'processing', 'cancelling']);
const FINISHED_STATUSES = new Set(['done', 'error', 'cancelled']);
const DETAILS_INTERVAL_MS = 1000;
const RETRYABLE_STATUSES = new Set(['error', 'cancelled']);
const MODE_LABELS = { best: 'mode_value_best', mp4: 'mode_value_mp4', audio: 'mode_value_audio' };
const COMPRESSION_LABELS = {
  none: 'compression_value_none',
  light: 'compression_value_light',
  medium: 'compression_value_medium',
  high: 'compression_value_high',
};
const VIDEO_EXTENSION = /\.(mp4|webm|mov|m4v|ogv)$/i;
const AUDIO_EXTENSION = /\.mp3$/i;

// ---------------------------------------------------------------------------
// Job and file lists
// ---------------------------------------------------------------------------
// Once at start: a job list that is not saved until the next start says so, with the
// server's reason in the page's language.
async function loadHistoryStatus() {
  const box = $('history-warning');
  try {
    const { ok, data } = await callJSON('/api/history/status', requestOptions());
    const notWritten = ok && data.writable === false && typeof data.reason === 'string';
    box.hidden = !notWritten;
    box.textContent = notWritten ? data.reason : '';
  } catch (err) {
    // The notice stays as it is.
  }
}

function encodePath(name) {
  return encodeURIComponent(name);
}

function fileLocation(file) {
  const name = textOf(file.name);
  const dir = textOf(file.dir);
  if (!dir) return { label: name, path: encodePath(name) };
  const folder = dir.split('/').filter(Boolean).map(encodePath).join('/');
  return { label: dir + ' / ' + name, path: (folder ? folder + '/' : '') + encodePath(name) };
}

function showEmpty(box, text) {
  box.className = 'stack muted';
  box.textContent = text;
}

// The parts of a card that change while the job runs without changing its shape. The
// bar is a progressbar with its value; a finished job's bar stands still where it
// stopped (a failed or cancelled one drawn as such, never as a full, done bar).
function setProgress(item, job) {
  const status = textOf(job.status);
  const finished = FINISHED_STATUSES.has(status);
  let progress = progressView(job.progress);
  if (status === 'done') progress = progressView(100);
  item.querySelector('.progress-badge').textContent = progress.text;
  const track = item.querySelector('.progress-track');
  track.classList.toggle('stopped', finished && status !== 'done');
  track.setAttribute('aria-label', t('progress_label', { title: jobName(job) }));
  if (progress.width === null) track.removeAttribute('aria-valuenow');
  else track.setAttribute('aria-valuenow', String(Math.round(progress.width * 10) / 10));
  if (progress.width === null) track.setAttribute('aria-valuetext', finished ? t(STATUS_LABELS[status] || 'status_error') : '...');
  else track.setAttribute('aria-valuetext', progress.text);
  const fill = item.querySelector('.progress-fill');
  fill.classList.toggle('indeterminate', progress.width === null && !finished);
  fill.style.width = progress.width === null ? (finished ? '0%' : '') : progress.width + '%';
  const transfer = transferText(job);
  let line = item.querySelector('.transfer');
  if (!transfer) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = el('div', 'transfer');
    track.after(line);
  }
  line.textContent = transfer;
}

// Titles of playlist items, by job id, for jobs that have none of their own yet.
const entryTitles = new Map();

// What names a job to the user: its title, else its file's name, else its address.
function jobName(job) {
  return jobTitle(job) || textOf(job.filename) || textOf(job.url);
}

function jobTitle(job) {
  return textOf(job.title) || entryTitles.get(textOf(job.id)) || '';
}

// A small button of a card; its accessible name carries the job's or file's name.
function cardButton(action, className, label, name, onClick) {
  const button = el('button', className, label);
  button.type = 'button';
  button.dataset.action = action;
  if (name) button.setAttribute('aria-label', label + ': ' + name);
  if (onClick) button.addEventListener('click', onClick);
  return button;
}

// What decides which lines and buttons a card has; a card whose shape changes is
// drawn anew, any other is only updated, so its buttons stay under the pointer.
function entryShape(job) {
  const status = textOf(job.status);
  return [status, playlistItemOf(job), choicesText(job), status === 'error' && job.update_hint === true,
    failureShape(job), job.resumable === true].join('|');
}

function playlistItemOf(job) {
  return Number.isInteger(job.playlist_item) && job.playlist_item > 0 ? job.playlist_item : 0;
}

// The download choices a job was made with, as the "More options" summary writes them.
function choicesText(job) {
  const choices = job.choices;
  if (!choices || typeof choices !== 'object' || Array.isArray(choices)) return '';
  const brief = choicesBriefText({
    maxHeight: textOf(job.mode) === 'audio' ? 0 : Number(choices.max_height) || 0,
    start: textOf(choices.section_start),
    end: textOf(choices.section_end),
    subtitles: choices.subtitles ? textOf(choices.subtitles) : 'none',
    langs: textOf(choices.subtitle_langs),
    metadata: choices.embed_metadata === true,
  });
  const cookies = cookiesText(textOf(choices.cookie_profile));
  return [brief, cookies].filter(Boolean).join(' \u00b7 ');
}

// "cookies: cookies/default.txt", "cookies: firefox (work)"; '' without cookies.
function cookiesText(profile) {
  if (!profile || profile === 'none') return '';
  if (profile === 'default') return t('options_brief_cookies', { source: 'cookies/default.txt' });
  const [kind, name, browserProfile] = profile.split(':');
  if (kind !== 'browser' || !name) return t('options_brief_cookies', { source: profile });
  return t('options_brief_cookies', { source: browserProfile ? name + ' (' + browserProfile + ')' : name });
}

function jobEntry(job) {
  const status = textOf(job.status);
  const item = el('article', 'item');
  item.dataset.jobId = textOf(job.id);
  item.dataset.shape = entryShape(job);

  const head = el('div', 'item-row');
  head.appendChild(el('strong', '', STATUS_LABELS[status] ? t(STATUS_LABELS[status]) : status));
  head.appendChild(el('span', 'progress-badge'));
  item.appendChild(head);

  const track = el('div', 'progress-track');
  track.setAttribute('role', 'progressbar');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', '100');
  track.appendChild(el('div', 'progress-fill'));
  item.appendChild(track);
  setProgress(item, job);

  const title = jobTitle(job);
  if (title) item.appendChild(el('div', 'title', title));
  const playlistItem = playlistItemOf(job);
  if (playlistItem) item.appendChild(el('div', 'job-note', t('playlist_item_line', { index: playlistItem })));
  item.appendChild(el('div', 'url', textOf(job.url)));
  const choices = choicesText(job);
  if (choices) item.appendChild(el('div', 'job-note', t('job_choices_line', { choices })));

  const mode = textOf(job.mode);
  const modeLabel = MODE_LABELS[mode] ? t(MODE_LABELS[mode]) : mode;
  if (mode === 'audio') {
    item.appendChild(el('div', 'meta', t('status_mode_audio', { mode: modeLabel, bitrate: textOf(job.mp3_bitrate) })));
  } else {
    const compression = textOf(job.compression);
    const compressionLabel = COMPRESSION_LABELS[compression] ? t(COMPRESSION_LABELS[compression]) : compression;
    item.appendChild(el('div', 'meta', t('status_mode_video', { mode: modeLabel, compression: compressionLabel })));
  }
  item.appendChild(el('div', 'meta', t('status_user_agent', { profile: textOf(job.user_agent_profile) || 'default' })));
  item.appendChild(el('div', 'meta', t('created_at', { value: textOf(job.created_at) })));
  const finished = textOf(job.finished_at);
  if (finished) item.appendChild(el('div', 'meta', t('finished_at', { value: finished })));

  const actions = el('div', 'inline-actions');
  const filename = textOf(job.filename);
  const name = jobName(job);
  const id = textOf(job.id);
  if (filename) {
    const link = el('a', '', t('download_file'));
    link.href = '/downloads/' + encodePath(filename);
    link.setAttribute('aria-label', t('download_file') + ': ' + name);
    actions.appendChild(link);
  }
  if (CANCELLABLE_STATUSES.has(status)) {
    actions.appendChild(cardButton('cancel', 'ghost small danger', t('cancel_button'), name, () => cancelJob(id)));
  }
  if (RETRYABLE_STATUSES.has(status)) {
    actions.appendChild(cardButton('retry', 'ghost small', t('retry_button'), name, () => retryJob(id)));
  }
  if (FINISHED_STATUSES.has(status)) {
    actions.appendChild(cardButton('remove', 'ghost small', t('remove_job_button'), name,
      (event) => askRemoveJob(id, event.currentTarget)));
  }
  item.appendChild(actions);
  // Pause, resume and to the front (queue.js).
  if (typeof queueActions === 'function') {
    const queue = queueActions(job, name);
    if (queue) item.appendChild(queue);
  }

  const error = textOf(job.error);
  const errorLine = error ? item.appendChild(el('div', 'error', error)) : null;
  const failure = RETRYABLE_STATUSES.has(status) ? failureOf(job.failure) : null;
  // A site or format failure that a newer yt-dlp often fixes, unless the cause's own
  // action already updates it.
  if (status === 'error' && job.update_hint === true && actionOf(failure) !== 'update_retry') {
    item.appendChild(updateHint());
  }
  // The cause's sentence stands for the error text, which stays behind its "Details".
  addFailureLines(item, failure ? job : Object.assign({}, job, { failure: null }));
  if (failure && errorLine) errorLine.hidden = true;
  return item;
}

function fileEntry(file) {
  const location = fileLocation(file);
  const item = el('article', 'item');

  const head = el('div', 'item-row');
  head.appendChild(el('strong', '', location.label));
  head.appendChild(el('span', '', textOf(file.size_mb) + ' MB'));
  item.appendChild(head);
  item.appendChild(el('div', 'meta', textOf(file.modified)));

  const actions = el('div', 'inline-actions');
  const name = textOf(file.name);
  item.dataset.fileKey = location.path;
  if (VIDEO_EXTENSION.test(name)) {
    const play = cardButton('play', 'ghost small', t('preview_file'), location.label);
    play.dataset.previewFile = location.path;
    actions.appendChild(play);
  } else if (AUDIO_EXTENSION.test(name)) {
    const play = cardButton('play', 'ghost small', t('preview_audio_file'), location.label);
    play.dataset.previewAudioFile = location.path;
    actions.appendChild(play);
  }
  const link = el('a', '', t('download_file'));
  link.href = '/downloads/' + location.path;
  link.setAttribute('aria-label', t('download_file') + ': ' + location.label);
  actions.appendChild(link);
  const remove = cardButton('delete', 'ghost small danger', t('delete_file_button'), location.label);
  remove.dataset.deleteFile = location.path;
  actions.appendChild(remove);
  item.appendChild(actions);
  return item;
}

// ---------------------------------------------------------------------------
// Cards updated in place, keyed by job id or file path: a refresh changes only what
// changed, so focus, scroll, a half-done click and an open player survive it.
// ---------------------------------------------------------------------------
// Two elements are "the same" when tag, class and action match; then the old one is
// kept and brought up to the new one's attributes and children.
function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName &&
    (a.nodeType !== Node.ELEMENT_NODE ||
      (a.className === b.className && a.dataset.action === b.dataset.action));
}

// Attributes the page sets on a shown card itself, which a refresh leaves alone.
const PAGE_OWNED_ATTRIBUTES = new Set(['data-fresh']);

function morphNode(old, fresh) {
  if (old.nodeType === Node.TEXT_NODE) {
    if (old.nodeValue !== fresh.nodeValue) old.nodeValue = fresh.nodeValue;
    return;
  }
  for (const attr of [...old.attributes]) {
    if (!fresh.hasAttribute(attr.name) && !PAGE_OWNED_ATTRIBUTES.has(attr.name)) old.removeAttribute(attr.name);
  }
  for (const attr of fresh.attributes) {
    if (old.getAttribute(attr.name) !== attr.value) old.setAttribute(attr.name, attr.value);
  }
  // A button keeps its own listener: it acts on the same job or file, by the same key.
  if (old.nodeName === 'BUTTON' && old.dataset.action && fresh.dataset.action === old.dataset.action) {
    if (old.textContent !== fresh.textContent) old.textContent = fresh.textContent;
    return;
  }
  const wanted = [...fresh.childNodes];
  wanted.forEach((node, i) => {
    const current = old.childNodes[i];
    let match = current && sameKind(current, node) ? current : null;
    for (let j = i + 1; !match && j < old.childNodes.length; j += 1) {
      if (sameKind(old.childNodes[j], node)) match = old.childNodes[j];
    }
    if (!match) {
      old.insertBefore(node, current || null);
      return;
    }
    if (match !== current) old.insertBefore(match, current);
    morphNode(match, node);
  });
  while (old.childNodes.length > wanted.length) old.lastChild.remove();
}

// Puts `cards` into `box` in their order, keeping the card already shown under the same
// key (data-<key>) and moving none that is already in place.
function placeCards(box, cards, key) {
  const shown = new Map();
  for (const node of [...box.childNodes]) {
    if (node.nodeType === Node.ELEMENT_NODE && node.dataset[key] !== undefined && !shown.has(node.dataset[key])) {
      shown.set(node.dataset[key], node);
    } else {
      node.remove();
    }
  }
  const wantedKeys = new Set(cards.map((card) => card.dataset[key]));
  for (const [k, node] of shown) {
    if (!wantedKeys.has(k)) {
      node.remove();
      shown.delete(k);
    }
  }
  cards.forEach((card, i) => {
    const old = shown.get(card.dataset[key]);
    shown.delete(card.dataset[key]);
    const target = old || card;
    if (old) morphNode(old, card);
    if (box.children[i] !== target) box.insertBefore(target, box.children[i] || null);
  });
}

// A job started here is brought into view and marked for a moment once it is listed.
const freshJobs = new Set();
const FRESH_MS = 2500;

function markFreshJob(id) {
  freshJobs.add(textOf(id));
}

function showFreshJobs() {
  let first = true;
  for (const id of [...freshJobs]) {
    const card = $('jobs').querySelector(`article.item[data-job-id="${CSS.escape(id)}"]`);
    if (!card) continue;
    freshJobs.delete(id);
    card.dataset.fresh = '';
    setTimeout(() => delete card.dataset.fresh, FRESH_MS);
    if (first) card.scrollIntoView({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
    first = false;
  }
}

function reducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// What the polite live region beside the list says when a job ends.
function announceJobEnded(job) {
  const key = { done: 'announce_done', error: 'announce_error', cancelled: 'announce_cancelled' }[textOf(job.status)];
  if (!key) return;
  $('jobs-live').textContent = t(key, { title: jobName(job) });
}

// ---------------------------------------------------------------------------
// What the cards show: the list's jobs, with the freshest status and progress known
// and the details' other members
// ---------------------------------------------------------------------------
// Job-list and details requests are numbered from one counter, in the order they are
// sent. An answer never overrides what an answer to a later request has shown, and a
// finished job never becomes active again, so a late answer can neither move a bar
// back nor bring a finished job back to life.
let jobAnswersSent = 0;
const liveJobs = new Map();   // id -> { sent, status, progress }
const jobDetails = new Map(); // id -> { sent, status, progress, members }
let detailsFailed = false;    // the last details request got no answer to read
let listedJobs = [];          // the jobs of the list drawn last, as the list gave them
let detailsTimer = null;
let detailsInFlight = false;
let detailsWanted = false;    // some listed job is active

function noteLive(id, sent, status, progress) {
  const known = liveJobs.get(id);
  if (known && known.sent > sent) return;
  if (known && FINISHED_STATUSES.has(known.status) && !FINISHED_STATUSES.has(textOf(status))) return;
  liveJobs.set(id, { sent, status: textOf(status), progress });
}

// The job as its card shows it: the list's members, the details' members beside them,
// and the freshest status and progress.
function shownJob(job) {
  const id = textOf(job.id);
  const details = jobDetails.get(id);
  const live = liveJobs.get(id);
  const shown = Object.assign({}, details ? details.members : {}, job);
  if (live) {
    shown.status = live.status;
    shown.progress = live.progress;
  }
  // The list shows a paused job as queued; its details tell it is paused.
  if (details && details.status === 'paused' && shown.status === 'queued') shown.status = 'paused';
  if (details && !detailsFailed && details.status === shown.status) shown.progress = details.progress;
  return shown;
}

function listedIds() {
  return listedJobs.map((job) => textOf(job && job.id));
}

function drawJobList(jobs, sent) {
  listedJobs = jobs;
  const ids = new Set();
  for (const job of jobs) {
    if (!job || typeof job !== 'object') continue;
    const id = textOf(job.id);
    ids.add(id);
    noteLive(id, sent, job.status, job.progress);
  }
  for (const map of [liveJobs, jobDetails]) {
    for (const id of [...map.keys()]) if (!ids.has(id)) map.delete(id);
  }
  const box = $('jobs');
  if (jobs.length === 0) {
    showEmpty(box, box.dataset.emptyJobs);
  } else {
    box.className = 'stack';
    const shown = jobs.map((job) => (job && typeof job === 'object' ? shownJob(job) : job));
    placeCards(box, shown.map(jobEntry), 'jobId');
    drawBatchSummaries(box, shown.filter((job) => job && typeof job === 'object'));
  }
  followDetails();
  showFreshJobs();
}

// Brings the cards up to date after a details answer: a card whose shape is unchanged
// keeps its elements, so its bar slides to the new width.
function updateJobCards() {
  const byId = new Map(listedJobs.filter((job) => job && typeof job === 'object').map((job) => [textOf(job.id), job]));
  for (const item of [...$('jobs').querySelectorAll(':scope > article.item')]) {
    const job = byId.get(item.dataset.jobId);
    if (!job) continue;
    const shown = shownJob(job);
    if (item.dataset.shape === entryShape(shown)) setProgress(item, shown);
    else morphNode(item, jobEntry(shown));
  }
  drawBatchSummaries($('jobs'), [...byId.values()].map(shownJob));
}

function anyListedJobActive() {
  return listedIds().some((id) => liveJobs.has(id) && CANCELLABLE_STATUSES.has(liveJobs.get(id).status));
}

// After a list answer: starts or stops the 1 s details poll, and asks once for details
// that are missing or older than a job's status (a job that ended between two polls,
// or jobs that had ended before the page was loaded).
function followDetails() {
  detailsWanted = anyListedJobActive();
  if (!detailsWanted && detailsTimer !== null) {
    clearTimeout(detailsTimer);
    detailsTimer = null;
  }
  const behind = listedIds().some((id) => {
    const details = jobDetails.get(id);
    const live = liveJobs.get(id);
    return live && (!details || details.status !== live.status);
  });
  if ((detailsWanted || behind) && detailsTimer === null && !detailsInFlight) refreshJobDetails();
}

// Asks the details now, in place of the poll's next turn.
function refreshJobDetailsNow() {
  if (detailsTimer !== null) {
    clearTimeout(detailsTimer);
    detailsTimer = null;
  }
  if (!detailsInFlight) refreshJobDetails();
}

async function refreshJobDetails() {
  detailsTimer = null;
  detailsInFlight = true;
  const sent = ++jobAnswersSent;
  let answer = null;
  try {
    answer = await callJSON('/api/jobs/details', requestOptions());
  } catch (err) {
    answer = null;
  }
  detailsInFlight = false;
  const jobs = answer && answer.ok ? answer.data.jobs : null;
  detailsFailed = !jobs || typeof jobs !== 'object' || Array.isArray(jobs);
  if (!detailsFailed) takeJobDetails(jobs, sent);
  detailsWanted = anyListedJobActive();
  if (detailsWanted && detailsTimer === null) detailsTimer = setTimeout(refreshJobDetails, DETAILS_INTERVAL_MS);
}

// Takes the details of the listed jobs from the answer to request number `sent`.
function takeJobDetails(jobs, sent) {
  const listed = new Set(listedIds());
  for (const [id, entry] of Object.entries(jobs)) {
    if (!listed.has(id) || !entry || typeof entry !== 'object') continue;
    const known = jobDetails.get(id);
    if (known && known.sent > sent) continue;
    const { status, progress, ...members } = entry;
    noteLive(id, sent, status, progress);
    jobDetails.set(id, { sent, status: textOf(status), progress, members });
  }
  updateJobCards();
}

async function refreshJobs() {
  const request = jobListRequested();
  const sent = ++jobAnswersSent;
  let answer;
  try {
    answer = await callJSON('/api/jobs', requestOptions());
  } catch (err) {
    return;
  }
  if (!answer.ok || !Array.isArray(answer.data.jobs)) return;
  noteJobEnds(answer.data.jobs, request);
  drawJobList(answer.data.jobs, sent);
}

async function refreshFiles() {
  let answer;
  try {
    answer = await callJSON('/api/files', requestOptions());
  } catch (err) {
    return;
  }
  if (!answer.ok || !Array.isArray(answer.data.files)) return;
  const box = $('files');
  if (answer.data.files.length === 0) {
    showEmpty(box, box.dataset.emptyFiles);
    return;
  }
  box.className = 'stack';
  placeCards(box, answer.data.files.map(fileEntry), 'fileKey');
}

// POST /api/jobs/<id>/<action>, with `body` as JSON when there is one; the answer as
// callJSON gives it.
function postJobAction(id, action, body) {
  const path = '/api/jobs/' + encodeURIComponent(id) + '/' + action;
  return callJSON(path, body ? jsonRequest('POST', body) : requestOptions({ method: 'POST' }));
}

async function cancelJob(id) {
  try {
    const answer = await postJobAction(id, 'cancel');
    showMessage(answer.ok ? t('cancelling_job', { id }) : errorText(answer.data, 'cancel_failed'));
  } catch (err) {
    showMessage(t('cancel_failed'));
  }
  refreshJobs();
}

// A failed or cancelled job started again as a new job, which takes its place; `body`
// holds the choices a failure's action changes (causes.js).
async function retryJob(id, body) {
  try {
    const answer = await postJobAction(id, 'retry', body);
    showMessage(answer.ok ? t('job_added', { id: textOf(answer.data.job_id) }) : errorText(answer.data, 'retry_failed'));
  } catch (err) {
    showMessage(t('retry_failed'));
  }
  refreshJobs();
}

// Asks before a finished job leaves the list; the button that asked gets focus back.
function askRemoveJob(id, opener) {
  // The name as the card shows it now: a title may have come since the card was drawn.
  const listed = listedJobs.find((job) => job && typeof job === 'object' && textOf(job.id) === id);
  const name = listed ? jobName(shownJob(listed)) : id;
  askConfirm({
    title: t('remove_job_button'),
    text: t('remove_job_confirm', { title: name }),
    confirm: t('remove_job_button'),
    opener,
    action: () => removeJob(id),
  });
}

async function removeJob(id) {
  try {
    const answer = await postJobAction(id, 'remove');
    showMessage(answer.ok ? t('job_removed') : errorText(answer.data, 'job_remove_failed'));
  } catch (err) {
    showMessage(t('job_remove_failed'));
  }
  refreshJobs();
}

function askDeleteFile(encoded, opener) {
  const name = decodeName(encoded);
  askConfirm({
    title: t('delete_file_button'),
    text: t('delete_file_confirm', { name }),
    confirm: t('delete_file_button'),
    opener,
    action: () => deleteFile(encoded, name),
  });
}

async function deleteFile(encoded, name) {
  try {
    const answer = await callJSON('/api/files/' + encoded, requestOptions({ method: 'DELETE' }));
    showMessage(answer.ok ? t('file_deleted', { name }) : errorText(answer.data, 'file_delete_failed'));
  } catch (err) {
    showMessage(t('file_delete_failed'));
  }
  await refreshFiles();
}

async function clearCompletedJobs() {
  try {
    const answer = await callJSON('/api/jobs/completed', requestOptions({ method: 'DELETE' }));
    showMessage(answer.ok ? t('history_cleared') : errorText(answer.data, 'history_clear_failed'));
  } catch (err) {
    showMessage(t('history_clear_failed'));
  }
  refreshJobs();
}

// Clearing asks first, naming how many files the freshly loaded list holds and the
// folder they are in.
async function askClearFiles() {
  await refreshFiles();
  const count = $('files').querySelectorAll('article.item').length;
  $('clear-files-text').textContent = tn('clear_files_confirm', count, { folder: $('download-path').textContent });
  showDialog($('clear-files-dialog'));
}

async function clearFiles() {
  hideDialog($('clear-files-dialog'));
  try {
    const answer = await callJSON('/api/files', requestOptions({ method: 'DELETE' }));
    showMessage(answer.ok
      ? t('files_deleted', { count: String(Number(answer.data.deleted) || 0) })
      : errorText(answer.data, 'files_delete_failed'));
  } catch (err) {
    showMessage(t('files_delete_failed'));
  }
  await refreshFiles();
  refreshJobs();
}

// ---------------------------------------------------------------------------
// Preview dialogs
// ---------------------------------------------------------------------------
const PREVIEWS = {
  video: { dialog: 'video-preview-dialog', title: 'video-preview-title', player: 'video-preview-player', close: 'video-preview-close' },
  audio: { dialog: 'audio-preview-dialog', title: 'audio-preview-title', player: 'audio-preview-player', close: 'audio-preview-close' },
};

function decodeName(encoded) {
  try {
    return decodeURIComponent(encoded);
  } catch (err) {
    return encoded;
  }
}

function openPreview(kind, encodedName) {
  const parts = PREVIEWS[kind];
  const dialog = $(parts.dialog);
  const player = $(parts.player);
  $(parts.title).textContent = decodeName(encodedName);
  player.src = '/media/' + encodedName;
  player.load();
  showDialog(dialog);
}

// Stops playback and lets go of the file, so that it is no longer held open.
function releasePlayer(player) {
  player.pause();
  if (!player.hasAttribute('src')) return;
  player.removeAttribute('src');
  player.load();
}

function closePreview(kind) {
  const parts = PREVIEWS[kind];
  const dialog = $(parts.dialog);
  releasePlayer($(parts.player));
  hideDialog(dialog);
}

function bindPreview(kind) {
  const parts = PREVIEWS[kind];
  const dialog = $(parts.dialog);
  const player = $(parts.player);
  $(parts.close).addEventListener('click', () => closePreview(kind));
  // Escape on a modal dialog: release the player before the dialog goes away.
  dialog.addEventListener('cancel', () => releasePlayer(player));
  dialog.addEventListener('close', () => releasePlayer(player));
}
