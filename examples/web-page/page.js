// The example page's wiring: the form in, the helper's replies out, a streamed run followed
// as it goes, and a way forward for every state the user can get stuck in. The calls
// themselves are in helper-client.js; the sentences for people come from it too.
import { complete, defaultHelper, health, imagePart } from './helper-client.js';

const $ = (id) => document.getElementById(id);

// ?helper=http://127.0.0.1:PORT points the page at a helper on another port.
$('helper').value = new URLSearchParams(location.search).get('helper') ?? defaultHelper;
const options = (more = {}) => ({ helper: $('helper').value.trim(), ...more });

// Where users download the helper's installer: set it in index.html's meta element.
const installerUrl = document.querySelector('meta[name="lumetra-helper-installer"]')?.content ?? '';
const setupUrl = 'https://docs.anthropic.com/en/docs/claude-code/setup';

// The most of an answer the page shows at first; the rest on request.
const shownChars = 4000;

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

// What screen readers hear: the polite live region. The same text twice in a row is
// announced again only if the region changes in between.
function announce(text) {
  const region = $('announce');
  if (region.textContent === text) region.textContent = '';
  region.textContent = text;
}

function link(href, text) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  a.target = '_blank';
  a.rel = 'noopener';
  return a;
}

function para(className, ...parts) {
  const p = document.createElement('p');
  if (className) p.className = className;
  p.append(...parts);
  return p;
}

// Links that go with a word's way forward.
function links(word) {
  if (word === 'not_running' && installerUrl) return [para('', link(installerUrl, 'Download the helper'))];
  if (word === 'not_installed' || word === 'not_working') return [para('', link(setupUrl, 'How to install Claude Code'))];
  return [];
}

// A sentence, the way forward, and, folded away for developers, the word and the detail the
// helper or browser gave.
function showWord(box, kind, word, message, help = '', detail = '') {
  box.replaceChildren(para('head', message));
  if (help) box.append(para('', help));
  box.append(...links(word));
  const more = document.createElement('details');
  const summary = document.createElement('summary');
  summary.textContent = 'Details for developers';
  more.append(summary, para('word', `Word: ${word}`));
  if (detail) more.append(para('detail', detail));
  box.append(more);
  box.className = kind;
  box.dataset.word = word;
  box.hidden = false;
}

function yesNo(el, value, extra = '') {
  el.textContent = (value ? 'yes' : 'no') + extra;
  el.className = value ? 'yes' : 'no';
}

let recheck;
let checking = false;

async function checkHealth() {
  if (checking) return;
  checking = true;
  clearTimeout(recheck);
  // The button that was pressed hides itself: the focus goes to the one that takes its place.
  const hadFocus = document.activeElement === $('connect');
  $('connect').hidden = true;
  $('check').hidden = false;
  if (hadFocus) $('check').focus();
  // Not disabled, which would drop the focus: marked busy, and presses wait for the answer.
  $('check').setAttribute('aria-disabled', 'true');
  $('health-status').textContent = 'Asking the helper…';
  const r = await health(options());
  checking = false;
  $('check').removeAttribute('aria-disabled');
  $('health-status').textContent = '';
  const box = $('state');
  if (!r.ok) {
    $('health').hidden = true;
    $('where').hidden = true;
    showWord(box, 'error', r.error, r.message, r.help, r.detail);
    announce(r.message);
    // A helper being installed or started shows up by itself.
    if (r.error === 'not_running') recheck = setTimeout(checkHealth, 30_000);
    return;
  }
  try {
    localStorage.setItem(connectedKey, '1');
  } catch {}
  const h = r.health;
  yesNo($('installed'), h.installed);
  // A version probe that printed nothing reports an empty version; one that failed, none.
  $('version').textContent = h.version || '—';
  yesNo($('logged-in'), h.logged_in, h.auth_method ? ` (${h.auth_method})` : '');
  $('health').hidden = false;
  // The path holds the user's home folder: shown only when asked for.
  $('path').textContent = h.path ?? '';
  $('where').hidden = !h.path;
  $('where').open = false;
  if (r.state === 'ready') {
    showWord(box, 'good', r.state, r.message, '', `Helper ${h.helper}.`);
    announce(r.message);
    return;
  }
  showWord(box, 'error', r.state, r.message, `${r.help} This page also checks every 30 s.`, `Helper ${h.helper}.`);
  announce(r.message);
  recheck = setTimeout(checkHealth, 30_000);
}

// The request from the form, or a failure for what the page can check itself.
async function buildRequest() {
  let schema;
  try {
    schema = JSON.parse($('schema').value);
  } catch (e) {
    return { problem: { message: 'The JSON schema of the answer is not valid JSON.', detail: `The JSON schema does not parse: ${e.message}` } };
  }
  const content = [];
  if ($('text').value.trim()) content.push({ type: 'text', text: $('text').value });
  const file = $('picture').files[0];
  if (file) {
    const picture = await imagePart(file);
    if (!picture.ok) return { problem: picture };
    content.push(picture.part);
  }
  if (content.length === 0) return { problem: { message: 'Write a message or pick a picture.', detail: 'No content part.' } };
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

// What a streamed run shows while it goes on: where it stands, for how long, and the answer
// as it is built.
class RunView {
  constructor() {
    this.phase = 'waiting';
    this.ahead = -1;
    this.startedAt = 0;
    this.retry = '';
    this.text = '';
    this.deltas = false;
    this.tick = undefined;
    $('so-far').textContent = '';
    $('progress').hidden = true;
    // What a helper that does not stream leaves standing until the reply.
    this.show('Waiting for Claude Code… If another request is using it, this one waits up to 90 s for its turn.');
  }

  show(status) {
    $('ask-status').textContent = status;
  }

  working() {
    const s = Math.floor((performance.now() - this.startedAt) / 1000);
    return `Claude Code is working… ${s} s`;
  }

  onProgress(record) {
    if (record.type === 'queued') {
      if (record.ahead === this.ahead) return;
      this.ahead = record.ahead;
      const said = `waiting for Claude Code, ${record.ahead} ${record.ahead === 1 ? 'request' : 'requests'} ahead`;
      this.show(said[0].toUpperCase() + said.slice(1));
      announce($('ask-status').textContent);
    } else if (record.type === 'started') {
      this.phase = 'working';
      this.startedAt = performance.now();
      this.show(this.working());
      announce('Claude Code is working…');
      // A clock for the person waiting, only while a run goes on.
      this.tick = setInterval(() => this.show(this.retry || this.working()), 1000);
    } else if (record.type === 'event') {
      this.onEvent(record);
    }
  }

  onEvent(record) {
    if (record.kind === 'api_retry') {
      this.retry = `Claude Code cannot reach its service, trying again (attempt ${record.event.attempt})`;
      this.show(this.retry);
      announce(this.retry);
      return;
    }
    let piece = '';
    if (record.kind === 'stream_event' && record.event.event.type === 'content_block_delta') {
      const d = record.event.event.delta;
      piece = d?.text ?? d?.partial_json ?? '';
      this.deltas = true;
    } else if (record.kind === 'assistant' && !this.deltas) {
      // Without the pieces (a helper that leaves them out), each whole message.
      piece = record.event.message.content.map((b) => (b.type === 'text' ? b.text : '')).join('');
    }
    if (!piece) return;
    // An answer is coming, so the service was reached.
    if (this.retry) {
      this.retry = '';
      this.show(this.working());
    }
    this.text += piece;
    $('progress').hidden = false;
    const so = $('so-far');
    so.textContent = this.text.length > shownChars ? `…${this.text.slice(-shownChars)}` : this.text;
    so.scrollTop = so.scrollHeight;
  }

  end() {
    clearInterval(this.tick);
    this.show('');
  }
}

let running = null;

async function send(event) {
  event.preventDefault();
  if (running) return;
  $('outcome').hidden = true;
  $('ask-error').hidden = true;
  $('finished').hidden = true;
  const { request, problem } = await buildRequest();
  if (problem) {
    $('outcome').hidden = false;
    showWord($('ask-error'), 'error', 'not_sent', problem.message, problem.help ?? '', problem.detail);
    announce(problem.message);
    return;
  }
  running = new AbortController();
  const view = new RunView();
  // Stop takes the focus before Send is disabled, so that it never falls to the page.
  $('stop').disabled = false;
  if (document.activeElement === $('send') || document.activeElement === document.body) $('stop').focus();
  $('send').disabled = true;
  const r = await complete(request, options({ signal: running.signal, onProgress: (p) => view.onProgress(p) }));
  view.end();
  running = null;
  $('send').disabled = false;
  if (document.activeElement === $('stop') || document.activeElement === document.body) $('send').focus();
  $('stop').disabled = true;
  $('outcome').hidden = false;
  if (!r.ok) {
    showWord($('ask-error'), 'error', r.error, r.message, r.help, r.detail);
    announce(r.message);
    // A run that failed shows what it left, never as an answer.
    if (r.error === 'claude_failed') showRun(r, undefined);
    // The helper may have gone: the helper box must not stay green beside this.
    if (['connection_lost', 'not_running', 'stopping'].includes(r.error)) checkHealth();
    return;
  }
  $('progress').hidden = true;
  showRun(r, r.answer);
  announce('Claude answered.');
}

function showRun(run, answer) {
  $('exit').textContent = String(run.exit);
  $('exit').className = run.exit === 0 ? 'yes' : 'no';
  $('answer-row').hidden = answer === undefined;
  const whole = answer === undefined ? '' : JSON.stringify(answer) ?? String(answer);
  $('answer').textContent = whole.length > shownChars ? `${whole.slice(0, shownChars)}…` : whole;
  $('whole').hidden = whole.length <= shownChars;
  $('whole').textContent = `Show the whole answer (${whole.length} characters)`;
  $('whole').onclick = () => {
    $('answer').textContent = whole;
    $('whole').hidden = true;
    $('answer').focus();
  };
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
