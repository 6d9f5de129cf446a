'use strict';

// What the desktop window asks the page. Loaded before app.js; uses t() and tn()
// from there, which are in place by the time the window calls.

// The question the window puts before it closes while downloads are in progress: null when
// none is queued, starting, downloading or processing (the window then closes at once),
// otherwise the dialog's title, question and button labels in the page's language.
window.quorvelCloseQuestion = async function quorvelCloseQuestion() {
  let count = 0;
  try {
    const res = await fetch('/api/jobs/in-progress', { signal: AbortSignal.timeout(2000) });
    const data = await res.json();
    count = Number(data && data.in_progress) || 0;
  } catch (err) {
    // The server is gone or stuck: no job of it can be saved by staying open.
    return null;
  }
  if (count <= 0) return null;
  return {
    title: t('close_title'),
    question: tn('close_question', count),
    quit: t('close_quit'),
    cancel: t('close_cancel'),
  };
};
