'use strict';

// ---------------------------------------------------------------------------
// Addresses from outside the page: a quorvel: address that the browser (or the
// bookmarklet) opened reaches the server, which keeps it for this page; and, in the
// desktop window where the user has turned it on, an address in the clipboard when the
// window gets the focus. Either only fills the address field (and the page probes it as
// if typed): the user starts the download.
// ---------------------------------------------------------------------------
const CLIPBOARD_OFFER_KEY = 'quorvel-clipboard-offer';
const OFFER_POLL_MS = 1500;
const MAX_OFFERED_BYTES = 8192;
const BOOKMARKLET = "javascript:location.href='quorvel:add?url='+encodeURIComponent(location.href)";

let clipboardOfferOn = readStorage(CLIPBOARD_OFFER_KEY) === 'on';
// Clipboard texts offered once already; each is offered only once.
const clipboardOffered = new Set();
let clipboardNotice = null; // the address the notice offers, or null when it is hidden

// The window's message handler for the clipboard switch, or null outside the window.
function clipboardHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return (handlers && handlers.quorvelClipboardOffer) || null;
}

function offerableAddress(text) {
  if (typeof text !== 'string' || !text || new TextEncoder().encode(text).length > MAX_OFFERED_BYTES) {
    return false;
  }
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.host !== '';
  } catch (err) {
    return false;
  }
}

// Puts the addresses into the form: one is probed as a typed address would be; many are
// offered as a pasted list is ("Add N downloads"), and nothing starts until the user asks.
function fillOfferedAddresses(urls) {
  const field = $('url');
  if (urls.length > 1 && typeof offerBatch === 'function') {
    offerBatch(urls.join('\n'));
    field.focus();
    return;
  }
  field.value = urls.join(' ');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  if (urls.length === 1) onUrlEdited(true);
  field.focus();
}

async function takeOfferedAddresses() {
  let answer;
  try {
    answer = await callJSON('/api/window/offered');
  } catch (err) {
    return; // the server is busy or gone: the next round asks again
  }
  const urls = answer && answer.data && Array.isArray(answer.data.urls) ? answer.data.urls : [];
  const taken = urls.filter(offerableAddress);
  if (taken.length) fillOfferedAddresses(taken);
}

function showClipboardNotice(url) {
  clipboardNotice = url;
  $('clipboard-notice-text').textContent = t('clipboard_offer', { url: url.length > 80 ? url.slice(0, 79) + '…' : url });
  $('clipboard-notice').hidden = false;
}

function hideClipboardNotice() {
  clipboardNotice = null;
  $('clipboard-notice').hidden = true;
}

// Called by the window with the clipboard's text when it has just got the focus.
window.quorvelClipboardText = function quorvelClipboardText(text) {
  if (!clipboardOfferOn || typeof text !== 'string') return false;
  const url = text.trim();
  if (!offerableAddress(url) || clipboardOffered.has(url) || url === urlFieldText()) return false;
  clipboardOffered.add(url);
  showClipboardNotice(url);
  return true;
};

function tellWindowClipboardOffer() {
  const handler = clipboardHandler();
  if (handler) handler.postMessage(clipboardOfferOn);
}

function bindHandoff() {
  const link = $('bookmarklet');
  link.href = BOOKMARKLET;
  // Dragged to the bookmarks bar, not followed here.
  link.addEventListener('click', (event) => event.preventDefault());

  const box = $('clipboard-switch');
  $('clipboard-row').hidden = !clipboardHandler();
  box.checked = clipboardOfferOn;
  box.addEventListener('change', () => {
    clipboardOfferOn = box.checked;
    writeStorage(CLIPBOARD_OFFER_KEY, clipboardOfferOn ? 'on' : 'off');
    if (!clipboardOfferOn) hideClipboardNotice();
    tellWindowClipboardOffer();
  });
  tellWindowClipboardOffer();

  $('clipboard-add').addEventListener('click', () => {
    const url = clipboardNotice;
    hideClipboardNotice();
    if (url) fillOfferedAddresses([url]);
  });
  $('clipboard-dismiss').addEventListener('click', hideClipboardNotice);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && clipboardNotice !== null) hideClipboardNotice();
  });

  takeOfferedAddresses();
  setInterval(takeOfferedAddresses, OFFER_POLL_MS);
  window.addEventListener('focus', takeOfferedAddresses);
}

bindHandoff();
