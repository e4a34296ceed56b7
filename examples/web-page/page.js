// The example page's wiring: the form in, the helper's replies out, and a way forward for
// every state the user can get stuck in. The calls themselves are in helper-client.js.
import { complete, defaultHelper, health, imagePart, plainWords } from './helper-client.js';

const $ = (id) => document.getElementById(id);

// ?helper=http://127.0.0.1:PORT points the page at a helper on another port.
$('helper').value = new URLSearchParams(location.search).get('helper') ?? defaultHelper;
const options = (more = {}) => ({ helper: $('helper').value.trim(), ...more });

// Where users download the helper's installer: set it in index.html's meta element.
const installerUrl = document.querySelector('meta[name="lumetra-helper-installer"]')?.content ?? '';
const setupUrl = 'https://docs.anthropic.com/en/docs/claude-code/setup';

// The browser asks the user about local network access at the first call to the helper; it
// should follow a click, so a first visit waits for "Connect".
const connectedKey = 'lumetra-helper-connected';
const connectedBefore = () => {
  try {
    return localStorage.getItem(connectedKey) === '1';
  } catch {
    return false;
  }
};

function link(href, text) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  a.target = '_blank';
  a.rel = 'noopener';
  return a;
}

function para(...parts) {
  const p = document.createElement('p');
  p.append(...parts);
  return p;
}

// Links that go with a word's way forward.
function links(error) {
  if (error === 'not_running' && installerUrl) return [para(link(installerUrl, 'Download the helper'))];
  if (error === 'not_installed') return [para(link(setupUrl, 'How to install Claude Code'))];
  return [];
}

// A word, its sentence, the way forward, and the detail the helper or browser gave.
function showWord(box, kind, error, message, help = '', detail = '') {
  const word = document.createElement('code');
  word.textContent = error;
  const head = para(word, ' ' + message);
  head.className = 'head';
  box.replaceChildren(head);
  if (help) box.append(para(help));
  box.append(...links(error));
  if (detail) {
    const d = para(detail);
    d.className = 'detail';
    box.append(d);
  }
  box.className = kind;
  box.dataset.word = error;
  box.hidden = false;
}

function yesNo(el, value, extra = '') {
  el.textContent = (value ? 'yes' : 'no') + extra;
  el.className = value ? 'yes' : 'no';
}

let recheck;

async function checkHealth() {
  clearTimeout(recheck);
  $('connect').hidden = true;
  $('check').hidden = false;
  $('check').disabled = true;
  $('health-status').textContent = 'Asking the helper…';
  const r = await health(options());
  $('check').disabled = false;
  $('health-status').textContent = '';
  const box = $('state');
  if (!r.ok) {
    $('health').hidden = true;
    showWord(box, 'error', r.error, r.message, r.help, r.detail);
    // A helper being installed or started shows up by itself.
    if (r.error === 'not_running') recheck = setTimeout(checkHealth, 30_000);
    return;
  }
  try {
    localStorage.setItem(connectedKey, '1');
  } catch {}
  const h = r.health;
  yesNo($('installed'), h.installed);
  $('path').textContent = h.path ?? '—';
  // A version probe that printed nothing reports an empty version.
  $('version').textContent = h.version || '—';
  yesNo($('logged-in'), h.logged_in, h.auth_method ? ` (${h.auth_method})` : '');
  $('health').hidden = false;
  if (!h.installed) {
    showWord(box, 'error', 'not_installed', 'Claude Code is not installed on this computer.',
      'Install Claude Code, then press "Check again". This page also checks every 30 s.');
  } else if (!h.logged_in) {
    showWord(box, 'error', 'not_logged_in', 'Claude Code is installed, but you are not logged in.',
      'Open a terminal, run claude, and log in. The helper notices within 30 s; this page checks ' +
        'again every 30 s, or press "Check again".');
  } else {
    showWord(box, 'good', 'running', `The helper ${h.helper} is running and Claude Code is ready.`);
    return;
  }
  recheck = setTimeout(checkHealth, 30_000);
}

// The request from the form, or a failure for what the page can check itself.
async function buildRequest() {
  let schema;
  try {
    schema = JSON.parse($('schema').value);
  } catch (e) {
    return { problem: `The JSON schema does not parse: ${e.message}` };
  }
  const content = [];
  if ($('text').value.trim()) content.push({ type: 'text', text: $('text').value });
  const file = $('picture').files[0];
  if (file) {
    const picture = await imagePart(file);
    if (!picture.ok) return { problem: picture.detail };
    content.push(picture.part);
  }
  if (content.length === 0) return { problem: 'Write a message or pick a picture.' };
  return {
    request: {
      system: $('system').value,
      content,
      schema,
      model: $('model').value.trim(),
      effort: $('effort').value,
      timeout_s: Number($('timeout').value) || 0,
    },
  };
}

let running = null;

async function send(event) {
  event.preventDefault();
  $('outcome').hidden = true;
  $('ask-error').hidden = true;
  $('finished').hidden = true;
  const { request, problem } = await buildRequest();
  $('outcome').hidden = !problem;
  if (problem) {
    const w = plainWords.not_sent;
    showWord($('ask-error'), 'error', 'not_sent', w.message, w.help, problem);
    return;
  }
  running = new AbortController();
  $('send').disabled = true;
  $('stop').disabled = false;
  $('ask-status').textContent =
    'Waiting for Claude Code… If another request is using it, this one waits up to 90 s for its turn.';
  const r = await complete(request, options({ signal: running.signal }));
  running = null;
  $('send').disabled = false;
  $('stop').disabled = true;
  $('ask-status').textContent = '';
  $('outcome').hidden = false;
  if (!r.ok) {
    showWord($('ask-error'), 'error', r.error, r.message, r.help, r.detail);
    // A run that failed shows what it left, never as an answer.
    if (r.error === 'claude_failed') showRun(r, null);
    return;
  }
  showRun(r, r.answer);
}

function showRun(run, answer) {
  $('exit').textContent = String(run.exit);
  $('exit').className = run.exit === 0 ? 'yes' : 'no';
  $('answer-row').hidden = answer === null;
  $('answer').textContent = JSON.stringify(answer);
  $('result').textContent = run.result ? JSON.stringify(run.result, null, 2) : 'null (no result event)';
  $('output').textContent = run.output || '(empty)';
  $('finished').hidden = false;
}

$('picture').addEventListener('change', () => {
  const file = $('picture').files[0];
  const picture = file?.type.startsWith('image/');
  $('preview').hidden = !picture;
  if (picture) $('preview').src = URL.createObjectURL(file);
});
$('connect').addEventListener('click', checkHealth);
$('check').addEventListener('click', checkHealth);
$('ask').addEventListener('submit', send);
// Stopping makes the browser drop the connection; the helper then ends the run.
$('stop').addEventListener('click', () => running?.abort());

if (connectedBefore()) checkHealth();
else $('connect').hidden = false;
