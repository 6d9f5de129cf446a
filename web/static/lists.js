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
  starting: 'status_starting',
  downloading: 'status_downloading',
  processing: 'status_processing',
  cancelling: 'status_cancelling',
  done: 'status_done',
  cancelled: 'status_cancelled',
  error: 'status_error',
};
const CANCELLABLE_STATUSES = new Set(['queued', 'starting', 'downloading', 'processing', 'cancelling']);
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

// The parts of a card that change while the job runs without changing its shape.
function setProgress(item, job) {
  const progress = progressView(job.progress);
  item.querySelector('.progress-badge').textContent = progress.text;
  const fill = item.querySelector('.progress-fill');
  fill.classList.toggle('indeterminate', progress.width === null);
  fill.style.width = progress.width === null ? '' : progress.width + '%';
  const transfer = transferText(job);
  let line = item.querySelector('.transfer');
  if (!transfer) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = el('div', 'transfer');
    item.querySelector('.progress-track').after(line);
  }
  line.textContent = transfer;
}

// What decides which lines and buttons a card has; a card whose shape changes is
// drawn anew, any other is only updated, so its buttons stay under the pointer.
function entryShape(job) {
  const status = textOf(job.status);
  return [status, playlistItemOf(job), choicesText(job), status === 'error' && job.update_hint === true,
    failureShape(job)].join('|');
}

function playlistItemOf(job) {
  return Number.isInteger(job.playlist_item) && job.playlist_item > 0 ? job.playlist_item : 0;
}

// The download choices a job was made with, as the "More options" summary writes them.
function choicesText(job) {
  const choices = job.choices;
  if (!choices || typeof choices !== 'object' || Array.isArray(choices)) return '';
  return choicesBriefText({
    maxHeight: textOf(job.mode) === 'audio' ? 0 : Number(choices.max_height) || 0,
    start: textOf(choices.section_start),
    end: textOf(choices.section_end),
    subtitles: choices.subtitles ? textOf(choices.subtitles) : 'none',
    langs: textOf(choices.subtitle_langs),
    metadata: choices.embed_metadata === true,
  });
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
  track.appendChild(el('div', 'progress-fill'));
  item.appendChild(track);
  setProgress(item, job);

  const title = textOf(job.title);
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
  if (filename) {
    const link = el('a', '', t('download_file'));
    link.href = '/downloads/' + encodePath(filename);
    actions.appendChild(link);
  }
  if (CANCELLABLE_STATUSES.has(status)) {
    const cancel = el('button', 'ghost small danger', t('cancel_button'));
    cancel.type = 'button';
    cancel.addEventListener('click', () => cancelJob(textOf(job.id)));
    actions.appendChild(cancel);
  }
  if (RETRYABLE_STATUSES.has(status)) {
    const retry = el('button', 'ghost small', t('retry_button'));
    retry.type = 'button';
    retry.addEventListener('click', () => retryJob(textOf(job.id)));
    actions.appendChild(retry);
  }
  item.appendChild(actions);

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
  if (VIDEO_EXTENSION.test(name)) {
    const play = el('button', 'ghost small', t('preview_file'));
    play.type = 'button';
    play.dataset.previewFile = location.path;
    actions.appendChild(play);
  } else if (AUDIO_EXTENSION.test(name)) {
    const play = el('button', 'ghost small', t('preview_audio_file'));
    play.type = 'button';
    play.dataset.previewAudioFile = location.path;
    actions.appendChild(play);
  }
  const link = el('a', '', t('download_file'));
  link.href = '/downloads/' + location.path;
  actions.appendChild(link);
  item.appendChild(actions);
  return item;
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
    box.replaceChildren(...shown.map(jobEntry));
    drawBatchSummaries(box, shown.filter((job) => job && typeof job === 'object'));
  }
  followDetails();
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
    else item.replaceWith(jobEntry(shown));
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
  box.replaceChildren(...answer.data.files.map(fileEntry));
}

async function cancelJob(id) {
  try {
    const answer = await callJSON('/api/jobs/' + encodeURIComponent(id) + '/cancel', requestOptions({ method: 'POST' }));
    showMessage(answer.ok ? t('cancelling_job', { id }) : errorText(answer.data, 'cancel_failed'));
  } catch (err) {
    showMessage(t('cancel_failed'));
  }
  refreshJobs();
}

// A failed or cancelled job started again as a new job, which takes its place.
async function retryJob(id) {
  try {
    const answer = await callJSON('/api/jobs/' + encodeURIComponent(id) + '/retry', requestOptions({ method: 'POST' }));
    showMessage(answer.ok ? t('job_added', { id: textOf(answer.data.job_id) }) : errorText(answer.data, 'retry_failed'));
  } catch (err) {
    showMessage(t('retry_failed'));
  }
  refreshJobs();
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
  $('clear-files-text').textContent = t('clear_files_confirm', { count: String(count), folder: $('download-path').textContent });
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
  if (typeof dialog.showModal === 'function') {
    if (!dialog.open) dialog.showModal();
  } else {
    dialog.setAttribute('open', '');
  }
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
  if (typeof dialog.close === 'function') {
    if (dialog.open) dialog.close();
  } else {
    dialog.removeAttribute('open');
  }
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
