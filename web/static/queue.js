// The queue in the user's hands: many addresses at once (pasted into the address field
// or dropped as a .txt file), pause, resume and "to the front" on the job cards, and
// the Preferences area (proxy, speed limit, downloads at once). Each address becomes
// one POST /api/download with the form's choices.
'use strict';

const QUEUE_ACTIVE = new Set(['queued', 'starting', 'downloading']);

// The addresses in a text, one per line or separated by spaces: the http(s) ones in
// order, once each, and what was skipped.
function parseAddresses(text) {
  const urls = [];
  const duplicates = [];
  const invalid = [];
  const seen = new Set();
  for (const token of String(text).split(/\s+/)) {
    if (!token) continue;
    let ok = false;
    if (/^https?:\/\//i.test(token)) {
      try {
        ok = Boolean(new URL(token).host);
      } catch (err) {
        ok = false;
      }
    }
    if (!ok) invalid.push(token);
    else if (seen.has(token)) duplicates.push(token);
    else {
      seen.add(token);
      urls.push(token);
    }
  }
  return { urls, duplicates, invalid };
}

function queueBatchBox() {
  let box = document.getElementById('queue-batch');
  if (!box) {
    box = el('div', 'queue-batch');
    box.id = 'queue-batch';
    box.setAttribute('role', 'status');
    const form = $('download-form');
    form.parentNode.insertBefore(box, form.nextSibling);
  }
  return box;
}

// Offers "Add N downloads" for the addresses of `text`, listing what is skipped.
function offerBatch(text) {
  const batch = parseAddresses(text);
  const box = queueBatchBox();
  box.replaceChildren();
  if (batch.urls.length) {
    const add = el('button', 'button queue-batch-add', tn('batch_add', batch.urls.length));
    add.type = 'button';
    add.id = 'queue-batch-add';
    add.addEventListener('click', () => addBatch(batch.urls));
    box.append(add);
  }
  if (batch.duplicates.length || batch.invalid.length) {
    const list = el('ul', 'queue-batch-skipped');
    for (const url of batch.duplicates) list.append(el('li', '', t('batch_skipped_duplicate', { url })));
    for (const text of batch.invalid) list.append(el('li', '', t('batch_skipped_invalid', { text })));
    box.append(list);
  }
  box.hidden = false;
  return batch;
}

async function addBatch(urls) {
  // The form's choices; a file name, a format and playlist items belong to one
  // address, so each job names its own file.
  const base = downloadRequest();
  base.filename = '';
  delete base.format_id;
  delete base.playlist_items;
  let added = 0;
  let failure = '';
  for (const url of urls) {
    try {
      const answer = await callJSON('/api/download', jsonRequest('POST', Object.assign({}, base, { url })));
      if (answer.ok) {
        added += 1;
        followJob(answer.data.job_id);
        markFreshJob(answer.data.job_id);
      } else if (!failure) {
        failure = errorText(answer.data, 'add_job_failed');
      }
    } catch (err) {
      if (!failure) failure = t('add_job_failed');
    }
  }
  const box = queueBatchBox();
  box.replaceChildren(el('p', 'queue-batch-done', tn('batch_added', added)));
  if (failure) box.append(el('p', 'queue-batch-failed', failure));
  $('url').value = '';
  refreshJobs();
}

// A paste of two or more addresses (or anything with a line break) is a batch; a
// single address goes into the field as before.
function onAddressPaste(event) {
  const text = event.clipboardData ? event.clipboardData.getData('text') : '';
  if (!/\s/.test(text.trim())) return;
  event.preventDefault();
  offerBatch(text);
}

function onPageDragOver(event) {
  if (event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files')) {
    event.preventDefault();
  }
}

async function onPageDrop(event) {
  const files = event.dataTransfer ? Array.from(event.dataTransfer.files || []) : [];
  const list = files.find((f) => /\.txt$/i.test(f.name) || f.type === 'text/plain');
  if (!list) return;
  event.preventDefault();
  offerBatch(await list.text());
}

// ---- pause, resume, to the front ----

async function queueJobAction(id, action) {
  let answer;
  try {
    answer = await postJobAction(id, action, {});
  } catch (err) {
    showMessage(t('queue_request_failed'));
    return;
  }
  if (!answer.ok) showMessage(errorText(answer.data, 'queue_request_failed'));
  refreshJobs();
  // The details tell "paused".
  refreshJobDetailsNow();
}

// The buttons that fit a job's state, for its card (lists.js puts them under the
// card's own actions); null when none fits. The job is the card's: the list's members
// with its details' beside them.
function queueActions(job, name) {
  const status = textOf(job.status);
  const id = textOf(job.id);
  const want = [];
  if (QUEUE_ACTIVE.has(status)) want.push('pause');
  if (status === 'queued') want.push('front');
  if (status === 'paused' || job.resumable === true) want.push('resume');
  if (!want.length) return null;
  const bar = el('div', 'queue-actions');
  for (const action of want) {
    bar.appendChild(cardButton(action, 'ghost small queue-' + action, t('job_' + action), name,
      () => queueJobAction(id, action)));
  }
  return bar;
}

// ---- preferences ----

function preferencesArea() {
  const area = el('details', 'preferences');
  area.id = 'preferences';
  const summary = el('summary', '', t('prefs_title'));
  summary.dataset.i18n = 'prefs_title';
  const field = (id, key, type) => {
    const label = el('label', 'field');
    const caption = el('span', '', t(key));
    caption.dataset.i18n = key;
    const input = el('input');
    input.id = id;
    input.type = type;
    input.spellcheck = false;
    label.append(caption, input);
    return label;
  };
  const save = el('button', 'button', t('prefs_save'));
  save.type = 'button';
  save.id = 'prefs-save';
  save.dataset.i18n = 'prefs_save';
  const note = el('p', 'prefs-note');
  note.id = 'prefs-note';
  note.setAttribute('role', 'status');
  area.append(summary, field('prefs-proxy', 'prefs_proxy', 'text'), field('prefs-rate-limit', 'prefs_rate_limit', 'text'),
    field('prefs-max-jobs', 'prefs_max_jobs', 'number'));
  // The window's clipboard offer is a preference too (kept by the page, shown only in the
  // window); its switch takes effect at once.
  const clipboard = $('clipboard-row');
  if (clipboard) area.append(clipboard);
  area.append(save, note);
  const max = area.querySelector('#prefs-max-jobs');
  max.min = '1';
  max.max = '8';
  save.addEventListener('click', savePreferences);
  return area;
}

function showPreferences(p) {
  $('prefs-proxy').value = p.proxy || '';
  $('prefs-rate-limit').value = p.rate_limit || '';
  $('prefs-max-jobs').value = p.max_concurrent_jobs;
}

async function loadPreferences() {
  try {
    const answer = await callJSON('/api/preferences', requestOptions());
    if (answer.ok) showPreferences(answer.data);
  } catch (err) {
    /* the area stays empty */
  }
}

async function savePreferences() {
  // An empty count goes back to the default; what is not a whole number is sent as
  // typed, for the server's refusal.
  const typed = $('prefs-max-jobs').value.trim();
  const max = Number(typed);
  const body = { proxy: $('prefs-proxy').value, rate_limit: $('prefs-rate-limit').value,
    max_concurrent_jobs: typed === '' ? null : Number.isInteger(max) ? max : typed };
  let answer;
  try {
    answer = await callJSON('/api/preferences', jsonRequest('POST', body));
  } catch (err) {
    $('prefs-note').textContent = t('queue_request_failed');
    return;
  }
  if (answer.ok) showPreferences(answer.data);
  $('prefs-note').textContent = answer.ok ? t('prefs_saved') : errorText(answer.data, 'queue_request_failed');
}

function startQueue() {
  $('url').addEventListener('paste', onAddressPaste);
  document.addEventListener('dragover', onPageDragOver);
  document.addEventListener('drop', onPageDrop);
  const form = $('download-form');
  form.parentNode.insertBefore(preferencesArea(), form.nextSibling);
  loadPreferences();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startQueue);
else startQueue();
