'use strict';

// The job and file lists, clearing them, and the preview dialogs of the files.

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

function jobEntry(job) {
  const status = textOf(job.status);
  const item = el('article', 'item');

  const head = el('div', 'item-row');
  head.appendChild(el('strong', '', STATUS_LABELS[status] ? t(STATUS_LABELS[status]) : status));
  const progress = progressView(job.progress);
  head.appendChild(el('span', 'progress-badge', progress.text));
  item.appendChild(head);

  const track = el('div', 'progress-track');
  const fill = el('div', 'progress-fill');
  if (progress.width === null) fill.classList.add('indeterminate');
  else fill.style.width = progress.width + '%';
  track.appendChild(fill);
  item.appendChild(track);
  const transfer = transferText(job);
  if (transfer) item.appendChild(el('div', 'transfer', transfer));

  const title = textOf(job.title);
  if (title) item.appendChild(el('div', 'title', title));
  item.appendChild(el('div', 'url', textOf(job.url)));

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
  if (error) item.appendChild(el('div', 'error', error));
  // A site or format failure that a newer yt-dlp often fixes.
  if (status === 'error' && job.update_hint === true) item.appendChild(updateHint());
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

async function refreshJobs() {
  const request = jobListRequested();
  let answer;
  try {
    answer = await callJSON('/api/jobs', requestOptions());
  } catch (err) {
    return;
  }
  if (!answer.ok || !Array.isArray(answer.data.jobs)) return;
  noteJobEnds(answer.data.jobs, request);
  const box = $('jobs');
  if (answer.data.jobs.length === 0) {
    showEmpty(box, box.dataset.emptyJobs);
    return;
  }
  box.className = 'stack';
  box.replaceChildren(...answer.data.jobs.map(jobEntry));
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
