'use strict';

// ---------------------------------------------------------------------------
// Tools: their versions, the update, and the offers to update
// ---------------------------------------------------------------------------
const TOOLS_POLL_MS = 500;
const TOOLS_START_RETRY_MS = 1000;
const TOOLS_START_RETRIES = 10;
const OLD_YTDLP_DAYS = 60;
const UPDATE_RUNNING = new Set(['checking', 'downloading', 'installing']);
const TOOL_SOURCES = {
  managed: 'tools_source_managed',
  embedded: 'tools_source_embedded',
  system: 'tools_source_system',
};
// Dismissing the banner lasts for the session: session storage, never local storage.
const BANNER_DISMISSED_KEY = 'quorvel-tools-banner-dismissed';

let toolsAnswer = null;     // the last answer of /api/tools
let toolNotes = null;       // the last answer of /api/tools/notes
let updateStarting = false; // the POST that starts an update is under way
let updateBefore = null;    // yt-dlp's version when the page began to follow a run
let toolsFollowing = null;  // while a run is followed: the promise of its end
let toolsMessage = { text: '', error: false }; // the outcome of the last run followed
let toolsNotice = '';       // a refusal, shown while the run that caused it goes on
let bannerDismissedHere = false; // where session storage is unavailable

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function toolNamed(name) {
  const tools = toolsAnswer && Array.isArray(toolsAnswer.tools) ? toolsAnswer.tools : [];
  return tools.find((tool) => tool && tool.name === name) || null;
}

function updateState() {
  return (toolsAnswer && toolsAnswer.update) || {};
}

function updateRunning() {
  return updateStarting || UPDATE_RUNNING.has(updateState().status);
}

function ytdlpVersion() {
  const tool = toolNamed('yt-dlp');
  return tool && typeof tool.version === 'string' ? tool.version : '';
}

function ytdlpAge() {
  const tool = toolNamed('yt-dlp');
  return tool && typeof tool.age_days === 'number' ? tool.age_days : null;
}

function ageText(days) {
  return days === 1 ? t('tools_age_one') : t('tools_age', { days: String(days) });
}

function bannerDismissed() {
  if (bannerDismissedHere) return true;
  try {
    return window.sessionStorage.getItem(BANNER_DISMISSED_KEY) === '1';
  } catch (err) {
    return false;
  }
}

function dismissBanner() {
  bannerDismissedHere = true;
  try {
    window.sessionStorage.setItem(BANNER_DISMISSED_KEY, '1');
  } catch (err) {
    // Hidden for this page only.
  }
  renderToolsBanner();
}

async function loadTools() {
  let answer;
  try {
    answer = await callJSON('/api/tools', requestOptions());
  } catch (err) {
    return false;
  }
  if (!answer.ok || !Array.isArray(answer.data.tools)) return false;
  takeToolsAnswer(answer.data);
  return true;
}

// What the Tools area explains beyond the versions: read at the start and after each
// update, never while one is followed.
async function loadToolNotes() {
  let answer;
  try {
    answer = await callJSON('/api/tools/notes', requestOptions());
  } catch (err) {
    return;
  }
  if (!answer.ok || !answer.data || typeof answer.data !== 'object') return;
  toolNotes = answer.data;
  renderToolNotes();
}

function noteTexts() {
  const notes = toolNotes || {};
  const out = [];
  const ytdlp = notes.ytdlp || {};
  if (typeof ytdlp.pinned_tag === 'string' && ytdlp.pinned_tag) {
    out.push(typeof ytdlp.pinned_for === 'string' && ytdlp.pinned_for
      ? t('tools_note_pinned', { tag: ytdlp.pinned_tag, runtime: ytdlp.pinned_for })
      : t('tools_note_pinned_system', { tag: ytdlp.pinned_tag }));
  }
  const deno = notes.deno;
  if (deno && typeof deno === 'object') {
    const onPath = typeof deno.path === 'string' && deno.path;
    const params = { path: textOf(deno.path || ''), version: textOf(deno.path_version || '?'), min: textOf(deno.at_least || '') };
    if (deno.in_use === 'managed') out.push(t(onPath ? 'tools_note_deno_managed_old' : 'tools_note_deno_managed', params));
    else if (deno.in_use === 'path') out.push(t('tools_note_deno_path', params));
    else out.push(t(onPath ? 'tools_note_deno_old' : 'tools_note_deno_none', params));
  }
  const cookies = notes.cookies || {};
  if (cookies.install) out.push(t(cookies.desktop === 'kde' ? 'tools_note_cookies_kde' : 'tools_note_cookies_gnome'));
  return out;
}

function renderToolNotes() {
  const list = $('tools-notes');
  if (!list) return;
  list.replaceChildren(...noteTexts().map((text) => el('li', 'tools-note', text)));
}

// Every answer about the tools passes here: a running update is followed until it
// ends, and its end gives the outcome line.
function takeToolsAnswer(data) {
  toolsAnswer = data;
  const update = updateState();
  if (UPDATE_RUNNING.has(update.status)) {
    if (updateBefore === null) updateBefore = ytdlpVersion();
    followUpdate();
  } else if (updateBefore !== null && !updateStarting && (update.status === 'done' || update.status === 'failed')) {
    toolsMessage = updateOutcome(update, updateBefore);
    updateBefore = null;
    toolsNotice = '';
    loadToolNotes();
  }
  renderTools();
}

// What an update ended with. A run that updated yt-dlp and then failed on another part
// (Deno, say) says both: the update in the normal colour, the failure after it.
function updateOutcome(update, before) {
  const version = ytdlpVersion();
  if (update.status === 'failed') {
    const error = typeof update.error === 'string' && update.error ? update.error : t('tools_update_failed');
    if (version && version !== before) {
      return { text: t('tools_updated', { version }), error: false, failed: t('tools_part_failed', { error }) };
    }
    return { text: error, error: true };
  }
  if (version && version !== before) return { text: t('tools_updated', { version }), error: false };
  if (update.available === true) return { text: t('tools_banner_available'), error: false };
  return { text: t('tools_up_to_date'), error: false };
}

// Follows the run under way until it ends; resolves then. Every caller shares one loop.
function followUpdate() {
  if (!toolsFollowing) {
    toolsFollowing = (async () => {
      try {
        do {
          await sleep(TOOLS_POLL_MS);
          await loadTools();
        } while (UPDATE_RUNNING.has(updateState().status));
      } finally {
        toolsFollowing = null;
      }
    })();
  }
  return toolsFollowing;
}

async function startToolsUpdate(fromJob) {
  if (updateRunning()) return;
  const panel = $('tools-panel');
  panel.open = true;
  if (fromJob) panel.scrollIntoView({ block: 'nearest' });
  updateStarting = true;
  updateBefore = ytdlpVersion();
  toolsMessage = { text: '', error: false };
  toolsNotice = '';
  renderTools();
  let answer = null;
  try {
    answer = await callJSON('/api/tools/update', requestOptions({ method: 'POST' }));
  } catch (err) {
    answer = null;
  }
  updateStarting = false;
  if (answer && answer.ok) {
    takeToolsAnswer({ tools: toolsAnswer ? toolsAnswer.tools : [], update: answer.data });
    return;
  }
  const text = answer ? errorText(answer.data, 'tools_update_start_failed') : t('tools_update_start_failed');
  toolsMessage = { text, error: true };
  if (answer && answer.status === 409) {
    // Another run (an automatic check, another window) is under way: follow that one.
    toolsNotice = text;
    if (await loadTools()) return;
  }
  updateBefore = null;
  toolsNotice = '';
  renderTools();
}

// The server reads the versions in the background just after it starts; until then
// a yt-dlp that is there has none, and the page asks again a few times.
async function loadToolsAtStart() {
  for (let attempt = 0; ; attempt++) {
    const loaded = await loadTools();
    if (loaded && attempt === 0 && updateState().status === 'failed' && !toolsMessage.text) {
      toolsMessage = updateOutcome(updateState(), ytdlpVersion());
      renderTools();
    }
    const ytdlp = toolNamed('yt-dlp');
    const pending = !loaded || (ytdlp && ytdlp.path && !ytdlp.version);
    if (!pending || attempt >= TOOLS_START_RETRIES) {
      loadToolNotes();
      return;
    }
    await sleep(TOOLS_START_RETRY_MS);
  }
}

function toolDetail(tool) {
  const parts = [];
  if (TOOL_SOURCES[tool.source]) parts.push(t(TOOL_SOURCES[tool.source]));
  else if (tool.source) parts.push(textOf(tool.source));
  if (typeof tool.age_days === 'number') parts.push(ageText(tool.age_days));
  return parts.join(' \u00b7 ');
}

function toolVersionText(tool) {
  if (!tool.path) return t('tools_not_found');
  return typeof tool.version === 'string' && tool.version ? tool.version : t('tools_version_unknown');
}

function toolRow(tool) {
  const row = el('div', 'tools-row');
  row.dataset.tool = textOf(tool.name);
  row.appendChild(el('strong', 'tools-name', textOf(tool.name)));
  row.appendChild(el('span', tool.path ? 'tools-version' : 'tools-version missing', toolVersionText(tool)));
  row.appendChild(el('span', 'tools-detail', toolDetail(tool)));
  if (tool.path) row.title = textOf(tool.path);
  return row;
}

function toolsBrief() {
  const ytdlp = toolNamed('yt-dlp');
  if (!ytdlp) return '';
  return ['yt-dlp ' + toolVersionText(ytdlp), toolDetail(ytdlp)].filter(Boolean).join(' \u00b7 ');
}

function runningText(update) {
  if (update.status === 'downloading') {
    const progress = typeof update.progress === 'number' ? progressView(update.progress).text : '';
    return t('tools_downloading', { progress }).trim();
  }
  if (update.status === 'installing') return t('tools_installing');
  return t('tools_checking');
}

function hintText() {
  const age = ytdlpAge();
  return age === null ? t('update_hint_unknown') : t('update_hint', { age: ageText(age) });
}

function updateHint() {
  const hint = el('div', 'update-hint');
  hint.appendChild(el('span', 'update-hint-text', hintText()));
  const button = el('button', 'ghost small', t('tools_update_button'));
  button.type = 'button';
  button.dataset.toolsUpdate = '';
  button.disabled = updateRunning();
  button.addEventListener('click', () => startToolsUpdate(true));
  hint.appendChild(button);
  return hint;
}

function renderToolsBanner() {
  const age = ytdlpAge();
  const old = age !== null && age > OLD_YTDLP_DAYS;
  const show = (old || updateState().available === true) && !bannerDismissed();
  $('tools-banner').hidden = !show;
  if (show) {
    $('tools-banner-text').textContent = old ? t('tools_banner_old', { age: ageText(age) }) : t('tools_banner_available');
  }
}

function renderTools() {
  const update = updateState();
  const running = updateRunning();
  const tools = toolsAnswer && Array.isArray(toolsAnswer.tools) ? toolsAnswer.tools : [];

  $('tools-brief').textContent = toolsBrief();
  $('tools-list').replaceChildren(...tools.filter((tool) => tool && typeof tool.name === 'string').map(toolRow));

  const track = $('tools-progress');
  const fill = track.firstElementChild;
  track.hidden = !running;
  const progress = update.status === 'downloading' ? progressView(update.progress) : { width: null };
  fill.classList.toggle('indeterminate', progress.width === null);
  fill.style.width = progress.width === null ? '' : progress.width + '%';

  const message = $('tools-message');
  const shown = running ? { text: toolsNotice || runningText(update), error: Boolean(toolsNotice) } : toolsMessage;
  message.replaceChildren();
  message.appendChild(el('span', shown.error ? 'error' : 'ok', shown.text));
  if (shown.failed) message.appendChild(el('span', 'error', shown.failed));
  message.classList.toggle('error', Boolean(shown.error));
  $('tools-checked').textContent = update.checked_at ? t('tools_checked_at', { time: textOf(update.checked_at) }) : '';

  document.querySelectorAll('[data-tools-update]').forEach((button) => {
    button.disabled = running;
  });
  document.querySelectorAll('.update-hint-text').forEach((line) => {
    line.textContent = hintText();
  });
  renderToolsBanner();
  renderToolNotes();
}
