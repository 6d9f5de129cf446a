'use strict';

// Failures that lead to a fix. A failed job's details (GET /api/jobs/details) and a failed
// probe's (GET /api/probe/details) name the failure's cause: one sentence from the server,
// in the job's or the request's language, at most one action, and the tool's own words.
// The card and the form show the sentence, a button for the action and, behind
// "Details", the tool's words with a Copy button. A job that ran once more after a
// yt-dlp update says so. The jobs of one playlist download get one summary above them:
// how many are done and failed, the failures grouped by cause, one retry for them all.

const CAUSE_NAMES = new Set(['address', 'site_changed', 'sign_in', 'geo', 'format', 'rate_limited',
  'network', 'disk_full', 'ffmpeg', 'cancelled', 'other']);
const ACTION_LABELS = {
  edit_address: 'action_edit_address',
  update_retry: 'action_update_retry',
  browser_cookies: 'action_browser_cookies',
  retry_best: 'action_retry_best',
  retry_later: 'action_retry',
  retry: 'action_retry',
  open_files: 'action_open_files',
  details: 'action_details',
};

// The failure member of a details answer, when it is one.
function failureOf(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  if (typeof value.cause !== 'string' || typeof value.text !== 'string') return null;
  return value;
}

function actionOf(failure) {
  return failure && Object.prototype.hasOwnProperty.call(ACTION_LABELS, failure.action) ? failure.action : '';
}

// What of the failure decides a card's lines and buttons.
function failureShape(job) {
  const failure = failureOf(job.failure);
  const auto = job.auto_retry && typeof job.auto_retry === 'object' ? textOf(job.auto_retry.text) : '';
  // The cookies action is drawn with the browsers known when it is drawn.
  const browsers = failure && actionOf(failure) === 'browser_cookies'
    ? cookieBrowserChoices().map((b) => b.value).join(',') : '';
  return [failure ? failure.cause + ':' + actionOf(failure) : '', auto, browsers].join('|');
}

// The browsers whose cookies can be used, as the choices answer lists them.
function cookieBrowserChoices() {
  return cookieBrowserOptions(choicesAnswer ? choicesAnswer.browsers : null);
}

async function copyText(text, button) {
  let copied = false;
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      copied = true;
    }
  } catch (err) {
    copied = false;
  }
  if (!copied) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    area.remove();
  }
  button.textContent = t(copied ? 'details_copied' : 'details_copy_failed');
  setTimeout(() => { button.textContent = t('details_copy'); }, 2000);
}

// "Details" with the tool's words and a Copy button.
function failureDetails(text) {
  const box = el('details', 'failure-details');
  box.appendChild(el('summary', '', t('details_label')));
  box.appendChild(el('pre', 'failure-raw', text));
  const copy = el('button', 'ghost small failure-copy', t('details_copy'));
  copy.type = 'button';
  copy.addEventListener('click', () => copyText(text, copy));
  box.appendChild(copy);
  return box;
}

function actionButton(label, onClick) {
  const button = el('button', 'small failure-action', label);
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

// The action's controls; `run(action, value)` does it (value: the chosen cookies).
function failureActionControls(failure, details, run) {
  const action = actionOf(failure);
  const row = el('div', 'failure-actions');
  if (!action) return row;
  if (action === 'browser_cookies') {
    const browsers = cookieBrowserChoices();
    if (browsers.length === 0) {
      row.appendChild(el('span', 'failure-note', t('no_cookie_browsers')));
      return row;
    }
    const select = el('select', 'failure-browser');
    select.setAttribute('aria-label', t('browser_cookies_label'));
    for (const b of browsers) select.appendChild(optionOf(b.value, b.label));
    row.appendChild(select);
    row.appendChild(actionButton(t(ACTION_LABELS[action]), () => run(action, select.value)));
    return row;
  }
  if (action === 'details') {
    row.appendChild(actionButton(t(ACTION_LABELS[action]), () => { details.open = true; }));
    return row;
  }
  row.appendChild(actionButton(t(ACTION_LABELS[action]), () => run(action, '')));
  return row;
}

// The block a failed job's card or the form shows.
function failureBlock(failure, run) {
  const box = el('div', 'failure');
  box.dataset.cause = CAUSE_NAMES.has(failure.cause) ? failure.cause : 'other';
  box.appendChild(el('p', 'failure-text', failure.text));
  const details = failureDetails(textOf(failure.details));
  box.appendChild(failureActionControls(failure, details, run));
  box.appendChild(details);
  return box;
}

// ---------------------------------------------------------------------------
// Job cards
// ---------------------------------------------------------------------------
// Adds what the job's details tell of its failure and of its automatic retry.
function addFailureLines(item, job) {
  const auto = job.auto_retry && typeof job.auto_retry === 'object' ? textOf(job.auto_retry.text) : '';
  if (auto) item.appendChild(el('div', 'job-note auto-retry', auto));
  const failure = failureOf(job.failure);
  if (!failure) return false;
  item.appendChild(failureBlock(failure, (action, value) => runJobAction(job, action, value)));
  return true;
}

function retryBody(action, value) {
  if (action === 'update_retry') return { update_tools: true };
  if (action === 'browser_cookies') return { cookie_profile: value };
  if (action === 'retry_best') return { best: true };
  return null;
}

async function runJobAction(job, action, value) {
  const id = textOf(job.id);
  if (action === 'edit_address') {
    editAddress(textOf(job.url));
    return;
  }
  if (action === 'open_files') {
    openFilesList();
    return;
  }
  if (action === 'update_retry') showMessage(t('updating_then_retrying'));
  await retryJob(id, retryBody(action, value));
  if (action === 'update_retry' && typeof loadTools === 'function') loadTools();
}

function editAddress(url) {
  const field = $('url');
  field.value = url;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.focus();
  field.select();
  field.scrollIntoView({ block: 'nearest' });
}

function openFilesList() {
  const box = $('files');
  refreshFiles();
  box.scrollIntoView({ block: 'nearest' });
}

// ---------------------------------------------------------------------------
// Playlist batches
// ---------------------------------------------------------------------------
// The listed jobs of each playlist download (two or more), in list order.
function listedBatches(jobs) {
  const batches = new Map();
  for (const job of jobs) {
    const batch = textOf(job.batch);
    if (!batch) continue;
    if (!batches.has(batch)) batches.set(batch, []);
    batches.get(batch).push(job);
  }
  return [...batches].filter(([, members]) => members.length > 1);
}

// "2 private, 1 not available in your country": the failed jobs by cause, most first.
function causeCountsText(failed) {
  const counts = new Map();
  for (const job of failed) {
    const failure = failureOf(job.failure);
    const cause = failure && CAUSE_NAMES.has(failure.cause) ? failure.cause : 'other';
    counts.set(cause, (counts.get(cause) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1])
    .map(([cause, n]) => t('batch_cause_count', { count: n, cause: t('cause_short_' + cause) }))
    .join(', ');
}

function batchSummary(batch, members) {
  const done = members.filter((job) => textOf(job.status) === 'done').length;
  const failed = members.filter((job) => textOf(job.status) === 'error');
  const box = el('div', 'batch-summary');
  box.dataset.batch = batch;
  box.appendChild(el('strong', 'batch-counts', t('batch_counts', { done, total: members.length })));
  if (failed.length > 0) {
    box.appendChild(el('span', 'batch-failed', t('batch_failed', { count: failed.length, causes: causeCountsText(failed) })));
    const retry = el('button', 'small batch-retry', t('batch_retry_failed'));
    retry.type = 'button';
    retry.addEventListener('click', () => retryFailedOnes(failed.map((job) => textOf(job.id))));
    box.appendChild(retry);
  }
  return box;
}

async function retryFailedOnes(ids) {
  let added = 0;
  for (const id of ids) {
    try {
      const answer = await postJobAction(id, 'retry');
      if (answer.ok) added += 1;
    } catch (err) {
      // counted as not retried
    }
  }
  showMessage(added === ids.length ? t('batch_retried', { count: added }) : t('retry_failed'));
  refreshJobs();
}

// Puts one summary above the first card of each playlist download in the list.
function drawBatchSummaries(box, jobs) {
  box.querySelectorAll(':scope > .batch-summary').forEach((node) => node.remove());
  for (const [batch, members] of listedBatches(jobs)) {
    const first = box.querySelector(`:scope > article.item[data-job-id="${CSS.escape(textOf(members[0].id))}"]`);
    if (first) first.before(batchSummary(batch, members));
  }
}

// ---------------------------------------------------------------------------
// The form: a probe that failed
// ---------------------------------------------------------------------------
let probeFailureAsked = 0;

function hideProbeFailure() {
  ++probeFailureAsked;
  const box = $('probe-failure');
  box.hidden = true;
  box.replaceChildren();
}

// Asks the probe's details for the cause of the failure just answered, and shows it
// under the address while the address is still the one probed.
async function showProbeFailure(url, query) {
  const asked = ++probeFailureAsked;
  let answer;
  try {
    answer = await callJSON('/api/probe/details?' + query, requestOptions());
  } catch (err) {
    return;
  }
  if (asked !== probeFailureAsked || urlFieldText() !== url) return;
  const failure = answer.ok ? null : failureOf(answer.data.failure);
  const box = $('probe-failure');
  if (!failure) {
    box.hidden = true;
    return;
  }
  box.replaceChildren(failureBlock(failure, (action, value) => runProbeAction(action, value)));
  box.hidden = false;
}

async function runProbeAction(action, value) {
  if (action === 'edit_address') {
    editAddress(urlFieldText());
    return;
  }
  if (action === 'open_files') {
    openFilesList();
    return;
  }
  if (action === 'browser_cookies') {
    $('cookie_profile').value = value;
    $('cookie_profile').dispatchEvent(new Event('change', { bubbles: true }));
  } else if (action === 'retry_best') {
    $('mode').value = 'best';
    $('max_height').value = '0';
  } else if (action === 'update_retry') {
    showMessage(t('updating_then_retrying'));
    await updateToolsNow();
  }
  probeUrl(true);
}

// Starts a tool update (or follows the one under way) and waits for its end; the Tools
// area follows it meanwhile.
async function updateToolsNow() {
  try {
    await callJSON('/api/tools/update', requestOptions({ method: 'POST' }));
  } catch (err) {
    return;
  }
  if ((await loadTools()) && UPDATE_RUNNING.has(updateState().status)) await followUpdate();
}
