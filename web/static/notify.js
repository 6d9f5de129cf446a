'use strict';

// ---------------------------------------------------------------------------
// Desktop notifications: when a job that this page has followed (seen under way, or
// started from here) ends "done" or "error", the page tells the desktop window, which
// shows a notification while it is not the active window. Jobs that had ended before
// the page loaded are never reported. In a plain browser there is no window to tell.
// ---------------------------------------------------------------------------
const NOTIFY_KEY = 'quorvel-notifications';
const ENDED_STATUSES = new Set(['done', 'error']);

let notifyOn = readStorage(NOTIFY_KEY) !== 'off';
const followedJobs = new Set(); // ids of the jobs whose end is to be reported
let jobListsSent = 0;           // job-list requests sent
let jobListRead = 0;            // the newest request whose answer has been read

// The window's message handler, or null outside the desktop window.
function jobEndedHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return (handlers && handlers.quorvelJobEnded) || null;
}

function bindNotifySwitch() {
  const box = $('notify-switch');
  $('notify-row').hidden = !jobEndedHandler();
  box.checked = notifyOn;
  box.addEventListener('change', () => {
    notifyOn = box.checked;
    writeStorage(NOTIFY_KEY, notifyOn ? 'on' : 'off');
  });
}

function followJob(id) {
  followedJobs.add(textOf(id));
}

// Numbers a job-list request, so that an answer that arrives after a newer one is
// not read as news: the job it shows under way has already been reported.
function jobListRequested() {
  return ++jobListsSent;
}

function noteJobEnds(jobs, request) {
  if (request < jobListRead) return;
  jobListRead = request;
  for (const job of jobs) {
    if (!job || typeof job !== 'object') continue;
    const id = textOf(job.id);
    const status = textOf(job.status);
    if (ENDED_STATUSES.has(status)) {
      if (followedJobs.delete(id)) {
        reportJobEnded(job);
        announceJobEnded(job);
      }
    } else if (status === 'cancelled') {
      if (followedJobs.delete(id)) announceJobEnded(job);
    } else {
      followedJobs.add(id);
    }
  }
}

function reportJobEnded(job) {
  const handler = jobEndedHandler();
  if (!handler || !notifyOn) return;
  const error = textOf(job.error);
  let outcome = t('notify_done');
  if (textOf(job.status) === 'error') outcome = error ? t('notify_failed_reason', { error }) : t('notify_failed');
  const message = { title: textOf(job.title) || textOf(job.url), outcome, filename: textOf(job.filename) };
  try {
    Promise.resolve(handler.postMessage(message)).catch(() => {});
  } catch (err) {
    // The window could not be told; the job list shows the end anyway.
  }
}
