// Calls to the lumetra Claude helper: the small service on 127.0.0.1 that runs the Claude
// Code installed on the user's computer. Copy this file into your page; it needs nothing else.
//
// Every call resolves, never rejects: to { ok: true, status, body } with the helper's JSON
// reply, or to { ok: false, error, message, status } where `error` is the helper's error word
// (or one of this file's: "unreachable", "stopped", "bad_reply") and `message` says it for
// people.

export const defaultHelper = 'http://127.0.0.1:47321';

// GET /v1/health: { helper, installed, logged_in, path?, version?, auth_method? }.
export function health(helper = defaultHelper, { signal } = {}) {
  return call(`${helper}/v1/health`, { signal });
}

// POST /v1/complete. `request` holds system, content (text and image parts), schema, model,
// effort and timeout_s. A finished run answers { exit, output, result }. The browser asks the
// helper first with a preflight (this is a JSON body with a custom header); the helper lets it
// keep that answer for 10 minutes.
export function complete(helper, request, { signal } = {}) {
  return call(`${helper}/v1/complete`, {
    method: 'POST',
    // The helper serves completions to pages only with this header: a plain form post from
    // another site cannot carry it.
    headers: { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' },
    body: JSON.stringify(request),
    signal,
  });
}

// A content part for a picture the user picked (a File from <input type="file">).
export async function imagePart(file) {
  const types = ['image/jpeg', 'image/png', 'image/gif', 'image/webp'];
  if (!types.includes(file.type)) {
    throw new Error(`${file.name} is not a JPEG, PNG, GIF or WebP picture`);
  }
  const url = await new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
  // A data URL is "data:<type>;base64,<data>"; the helper wants the data alone.
  const data = String(url).slice(String(url).indexOf(',') + 1);
  return { type: 'image', source: { type: 'base64', media_type: file.type, data } };
}

// What each error word means for the person at the page.
export const plainWords = {
  unreachable:
    'The helper could not be reached. It may not be running, this browser may have been ' +
    'refused access to the local network, or the helper does not allow this page. The ' +
    "browser does not say which; its console does.",
  stopped: 'You stopped the request.',
  bad_reply: 'The helper sent a reply this page does not understand.',
  host: 'The helper was called under a name it does not answer; call it as http://127.0.0.1 with its port.',
  origin: 'The helper does not serve this web site. Start it with --origin and this page\'s origin.',
  header: 'The request lacked the X-Lumetra-Helper header, so the helper refused it.',
  bad_request: 'The helper found something wrong in the request.',
  not_installed: 'Claude Code is not installed on this computer in a way the helper can use.',
  busy: 'The helper is busy with other requests. Try again in a moment.',
  failed: 'The helper could not run Claude Code.',
  timeout: 'Claude Code did not answer within the time limit.',
  not_found: 'The helper does not know this address; it may be an older version.',
};

async function call(url, init) {
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    if (e.name === 'AbortError') return failure('stopped', 'The request was stopped.');
    // Every refusal by the browser looks the same from here (a TypeError).
    return failure('unreachable', String(e.message || e));
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    if (e.name === 'AbortError') return failure('stopped', 'The request was stopped.');
    return failure('bad_reply', `HTTP ${res.status} without a JSON body.`, res.status);
  }
  if (body && typeof body.error === 'string') {
    return failure(body.error, String(body.message ?? ''), res.status);
  }
  if (!res.ok) return failure('bad_reply', `HTTP ${res.status}.`, res.status);
  return { ok: true, status: res.status, body };
}

function failure(error, message, status = 0) {
  return { ok: false, error, message, status };
}
