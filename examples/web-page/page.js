// The example page's wiring: the form in, the helper's replies out. The calls themselves are
// in helper-client.js.
import { complete, defaultHelper, health, imagePart, plainWords } from './helper-client.js';

const $ = (id) => document.getElementById(id);

// ?helper=http://127.0.0.1:PORT points the page at a helper on another port.
$('helper').value = new URLSearchParams(location.search).get('helper') ?? defaultHelper;
const helper = () => $('helper').value.replace(/\/+$/, '');

// The page's own word for a form it refused to send: the helper never saw the request.
const pageWords = { not_sent: 'This page did not send the request.' };

function showError(box, error, message) {
  box.replaceChildren();
  const word = document.createElement('code');
  word.textContent = error;
  const plain = document.createElement('span');
  plain.textContent = ' ' + (pageWords[error] ?? plainWords[error] ?? 'The helper reported an error.');
  box.append(word, plain);
  if (message) {
    const detail = document.createElement('p');
    detail.textContent = message;
    box.append(detail);
  }
  box.hidden = false;
}

function yesNo(el, value, extra = '') {
  el.textContent = (value ? 'yes' : 'no') + extra;
  el.className = value ? 'yes' : 'no';
}

async function checkHealth() {
  $('health-status').textContent = 'Asking…';
  $('health-error').hidden = true;
  const r = await health(helper());
  $('health-status').textContent = '';
  if (!r.ok) {
    $('health').hidden = true;
    showError($('health-error'), r.error, r.message);
    return;
  }
  const h = r.body;
  yesNo($('installed'), h.installed);
  $('path').textContent = h.path ?? '—';
  // A version probe that printed nothing reports an empty version.
  $('version').textContent = h.version || '—';
  yesNo($('logged-in'), h.logged_in, h.auth_method ? ` (${h.auth_method})` : '');
  $('health').hidden = false;
  $('health-status').textContent = `helper ${h.helper}`;
}

// The request from the form, or an error text for what the page can check itself.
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
    try {
      content.push(await imagePart(file));
    } catch (e) {
      return { problem: e.message };
    }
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
  $('outcome').hidden = false;
  $('ask-error').hidden = true;
  $('finished').hidden = true;
  const { request, problem } = await buildRequest();
  if (problem) {
    showError($('ask-error'), 'not_sent', problem);
    return;
  }
  running = new AbortController();
  $('send').disabled = true;
  $('stop').disabled = false;
  $('ask-status').textContent = 'Claude is working…';
  const r = await complete(helper(), request, { signal: running.signal });
  running = null;
  $('send').disabled = false;
  $('stop').disabled = true;
  $('ask-status').textContent = '';
  if (!r.ok) {
    showError($('ask-error'), r.error, r.message);
    return;
  }
  const { exit, output, result } = r.body;
  $('exit').textContent = String(exit);
  $('exit').className = exit === 0 ? 'yes' : 'no';
  const answer = result?.structured_output ?? result?.result;
  $('answer').textContent = answer === undefined ? '— (no result event)' : JSON.stringify(answer);
  $('result').textContent = result === null ? 'null' : JSON.stringify(result, null, 2);
  $('output').textContent = output || '(empty)';
  $('finished').hidden = false;
}

$('picture').addEventListener('change', () => {
  const file = $('picture').files[0];
  $('preview').hidden = !file;
  if (file) $('preview').src = URL.createObjectURL(file);
});
$('check').addEventListener('click', checkHealth);
$('ask').addEventListener('submit', send);
// Stopping makes the browser drop the connection; the helper then ends the run.
$('stop').addEventListener('click', () => running?.abort());

checkHealth();
