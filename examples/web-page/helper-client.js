// Calls to the lumetra Claude helper: the small service on 127.0.0.1 that runs the Claude
// Code installed on the user's computer. Copy this file (and helper-client.d.ts for
// TypeScript) into your page, or import it; it needs nothing else. MIT licensed.
//
// Every call resolves, never throws or rejects, whatever it is given: to an object with
// `ok: true` and the answer, or to a `Failure` with an error word, a sentence for people and
// a way forward. The words are in `plainWords`; the README lists what each means.

/** The address the helper listens on unless it was started with another port. */
export const defaultHelper = 'http://127.0.0.1:47321';

/**
 * What every call takes.
 * @typedef {object} CallOptions
 * @property {string} [helper] the helper's address; default `defaultHelper`; a trailing `/`
 *   is accepted
 * @property {AbortSignal} [signal] ends the call: `stopped`, or `timeout_client` when it is
 *   an `AbortSignal.timeout(...)` that fired
 * @property {number} [timeoutMs] gives up after this many milliseconds (`timeout_client`);
 *   0 or absent: no limit of the page's own
 */

/**
 * A call that did not give an answer.
 * @typedef {object} Failure
 * @property {false} ok
 * @property {string} error the word: the helper's (`bad_request`, `not_installed`, `busy`,
 *   `failed`, `timeout`, ...) or this file's (`not_running`, `blocked`,
 *   `origin_not_allowed`, `connection_lost`, `timeout_client`, `stopped`, `claude_failed`,
 *   `bad_reply`, `not_sent`)
 * @property {string} message a plain sentence for the person at the page
 * @property {string} help what that person can do about it; may be empty
 * @property {string} detail the helper's own message or the browser's error text; may be empty
 * @property {number} status the HTTP status, 0 when no reply was read
 * @property {number} [exit] `claude_failed`: the program's exit code
 * @property {string} [output] `claude_failed`: the tail of its output (standard error, then
 *   standard output, at most 1500 bytes)
 * @property {ResultEvent | null} [result] `claude_failed`: the result event, if there was one
 */

/**
 * The health report.
 * @typedef {object} HealthReport
 * @property {string} helper the helper's version
 * @property {boolean} installed whether Claude Code was found
 * @property {boolean} logged_in whether it says the user is logged in
 * @property {string} [path] where it was found
 * @property {string} [version] what `claude --version` printed (may be empty)
 * @property {string} [auth_method] how the user logged in, e.g. "claude.ai"
 */

/**
 * Claude Code's final result event, as the program wrote it. These members are the ones to
 * rely on; every other member of the event (durations, cost, usage, session id and more)
 * passes through unchanged.
 * @typedef {object} ResultEvent
 * @property {'result'} type
 * @property {string} [subtype] "success", or the kind of error
 * @property {boolean} [is_error] true when Claude Code itself reports a failure
 * @property {string} [result] the answer as text
 * @property {unknown} [structured_output] the answer as JSON, following the request's schema
 */

/**
 * A completion request: the body the helper checks (see the README).
 * @typedef {object} CompletionRequest
 * @property {string} system
 * @property {ContentPart[]} content 1 to 24 parts
 * @property {object} schema the JSON schema the answer must follow
 * @property {string} model
 * @property {'low' | 'medium' | 'high'} [effort]
 * @property {number} [timeout_s] 30 to 1800, default 240
 */

/**
 * @typedef {{ type: 'text', text: string }
 *   | { type: 'image', source: { type: 'base64', media_type: string, data: string } }} ContentPart
 */

/**
 * A finished run that answered.
 * @typedef {object} Completion
 * @property {true} ok
 * @property {unknown} answer `result.structured_output` when present, else `result.result`
 * @property {ResultEvent} result the whole result event
 * @property {number} exit the program's exit code (0)
 * @property {string} output the tail of its output
 * @property {number} status
 */

/** @typedef {{ ok: true, health: HealthReport, status: number }} Health */
/** @typedef {{ ok: true, part: ContentPart }} Picture */

/**
 * The sentence for people and the way forward for each word. `origin_not_allowed` names the
 * page's own origin in its way forward; the example page adds the links.
 * @type {Readonly<Record<string, { message: string, help: string }>>}
 */
export const plainWords = Object.freeze({
  not_running: {
    message: 'The helper is not running on this computer.',
    help:
      'Install the lumetra Claude helper (it then starts by itself when you log in), or start ' +
      'it if it is installed, and check again. If the browser asked whether this site may use ' +
      'devices on your local network, allow it.',
  },
  blocked: {
    message: 'This browser does not let this site use devices on your local network, and the helper is one.',
    help:
      'Allow it: click the icon at the left of the address bar, open Site settings, set ' +
      '"Local network access" to Allow, and reload the page.',
  },
  origin_not_allowed: {
    message: 'The helper on this computer does not serve this web site.',
    help: 'The helper must be started with --origin ORIGIN, or built with ORIGIN as its default.',
  },
  connection_lost: {
    message: 'The connection to the helper broke off before its reply.',
    help: 'Try again.',
  },
  timeout_client: {
    message: 'No answer came within the time this page allows.',
    help: 'Try again, perhaps with a longer time limit.',
  },
  stopped: { message: 'The request was stopped.', help: '' },
  claude_failed: {
    message: 'Claude Code ran but did not give an answer.',
    help: 'Its exit code and the end of its output say why.',
  },
  bad_reply: { message: 'The helper sent a reply this page does not understand.', help: '' },
  not_sent: { message: 'The request was not sent.', help: '' },
  host: {
    message: 'The helper was called under a name it does not answer.',
    help: 'Call it as http://127.0.0.1 with its port.',
  },
  origin: {
    message: 'The helper does not serve this web site.',
    help: 'Start it with --origin and this page\'s origin.',
  },
  header: { message: 'The request lacked the X-Lumetra-Helper header, so the helper refused it.', help: '' },
  bad_request: { message: 'The helper found something wrong in the request.', help: '' },
  not_installed: {
    message: 'Claude Code is not installed on this computer in a way the helper can use.',
    help: 'Install Claude Code (https://docs.anthropic.com/en/docs/claude-code/setup) and try again.',
  },
  busy: {
    message: 'Another request is using Claude Code, and this one waited 90 s for its turn.',
    help: 'Try again when the other request has finished.',
  },
  failed: { message: 'The helper could not run Claude Code.', help: '' },
  timeout: { message: 'Claude Code did not answer within the time limit.', help: 'Try again, perhaps with a longer time limit.' },
  not_found: { message: 'The helper does not know this address; it may be an older version.', help: '' },
});

/**
 * GET /v1/health: whether Claude Code is installed, where, which version, and whether the
 * user is logged in. The helper keeps its answer for 30 s.
 * @param {CallOptions} [options]
 * @returns {Promise<Health | Failure>}
 */
export async function health(options) {
  try {
    const r = await call('/v1/health', undefined, options);
    if (!r.ok) return r;
    const h = r.body;
    if (typeof h.installed !== 'boolean' || typeof h.logged_in !== 'boolean') {
      return failure('bad_reply', { detail: 'The health report lacks installed or logged_in.', status: r.status });
    }
    return { ok: true, health: h, status: r.status };
  } catch (e) {
    return failure('not_sent', { detail: describe(e) });
  }
}

/**
 * POST /v1/complete: one run of Claude Code. The browser first sends a preflight (a JSON body
 * with a custom header); the helper lets it keep that answer for 10 minutes. A run that
 * exited with a code other than 0, gave no result event, or whose event says `is_error` is a
 * `claude_failed` failure, never an answer.
 * @param {CompletionRequest} request
 * @param {CallOptions} [options]
 * @returns {Promise<Completion | Failure>}
 */
export async function complete(request, options) {
  try {
    if (request === null || typeof request !== 'object' || Array.isArray(request)) {
      return failure('not_sent', { detail: 'The request must be an object with system, content, schema and model.' });
    }
    let body;
    try {
      body = JSON.stringify(request);
    } catch (e) {
      return failure('not_sent', { detail: `The request cannot be written as JSON: ${describe(e)}` });
    }
    const r = await call('/v1/complete', {
      method: 'POST',
      // The helper serves completions to pages only with this header: a plain form post from
      // another site cannot carry it.
      headers: { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' },
      body,
    }, options);
    if (!r.ok) return r;
    const { exit, output, result } = r.body;
    if (typeof exit !== 'number' || typeof output !== 'string' || typeof result !== 'object') {
      return failure('bad_reply', { detail: 'The reply lacks exit, output or result.', status: r.status });
    }
    const ran = { exit, output, result, status: r.status };
    if (result === null) {
      return failure('claude_failed', { ...ran, detail: `Claude Code exited with code ${exit} and gave no result.` });
    }
    if (result.is_error === true) {
      const said = typeof result.result === 'string' && result.result ? `: ${result.result}` : '.';
      return failure('claude_failed', { ...ran, detail: `Claude Code exited with code ${exit} and reported an error${said}` });
    }
    if (exit !== 0) {
      return failure('claude_failed', { ...ran, detail: `Claude Code exited with code ${exit}.` });
    }
    const answer = 'structured_output' in result ? result.structured_output : result.result;
    return { ok: true, answer, ...ran };
  } catch (e) {
    return failure('not_sent', { detail: describe(e) });
  }
}

const imageTypes = ['image/jpeg', 'image/png', 'image/gif', 'image/webp'];

/**
 * A content part for a picture the user picked (a File or Blob, e.g. from
 * `<input type="file">`).
 * @param {Blob} file
 * @returns {Promise<Picture | Failure>}
 */
export async function imagePart(file) {
  try {
    if (typeof Blob === 'undefined' || !(file instanceof Blob)) {
      return failure('not_sent', { detail: 'A picture must be a file the user picked.' });
    }
    const given = /** @type {Blob & { name?: unknown }} */ (file).name;
    const name = typeof given === 'string' && given ? given : 'The picture';
    if (!imageTypes.includes(file.type)) {
      return failure('not_sent', { detail: `${name} is not a JPEG, PNG, GIF or WebP picture.` });
    }
    const url = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
    // A data URL is "data:<type>;base64,<data>"; the helper wants the data alone.
    const data = url.slice(url.indexOf(',') + 1);
    return { ok: true, part: { type: 'image', source: { type: 'base64', media_type: file.type, data } } };
  } catch (e) {
    return failure('not_sent', { detail: `The picture could not be read: ${describe(e)}` });
  }
}

// The options checked and the address made ready, or what is wrong with them.
/**
 * @param {unknown} options
 * @returns {{ bad: string } | { bad?: undefined, base: string, signal?: AbortSignal, timeoutMs: number }}
 */
function prepare(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') return { bad: 'The options must be an object: { helper, signal, timeoutMs }.' };
  const { helper = defaultHelper, signal, timeoutMs = 0 } = /** @type {CallOptions} */ (options);
  if (signal !== undefined && !(signal instanceof AbortSignal)) return { bad: 'signal must be an AbortSignal.' };
  if (typeof timeoutMs !== 'number' || !(timeoutMs >= 0)) return { bad: 'timeoutMs must be a number of milliseconds, 0 or more.' };
  /** @type {URL | null} */
  let url = null;
  try {
    url = new URL(String(helper));
  } catch {}
  const plain = url && !url.search && !url.hash && !url.username && !url.password;
  if (!url || !plain || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
    return { bad: `${String(helper)} is not a helper address such as ${defaultHelper}.` };
  }
  return { base: url.href.replace(/\/+$/, ''), signal, timeoutMs };
}

// One request to the helper: its JSON body when it answered, else the failure, with the
// cause of a failed fetch found out.
/**
 * @param {string} path
 * @param {RequestInit | undefined} init
 * @param {unknown} options
 * @returns {Promise<{ ok: true, body: any, status: number } | Failure>}
 */
async function call(path, init, options) {
  const p = prepare(options);
  if (p.bad !== undefined) return failure('not_sent', { detail: p.bad });
  const { base, signal, timeoutMs } = p;

  // The page's signal and this call's own time limit end one fetch; which of them ended it
  // decides the word.
  const ctl = new AbortController();
  let timedOut = false;
  const stop = () => ctl.abort(signal?.reason);
  signal?.addEventListener('abort', stop, { once: true });
  if (signal?.aborted) stop();
  const timer = timeoutMs > 0 ? setTimeout(() => ((timedOut = true), ctl.abort()), timeoutMs) : undefined;
  const ended = () => {
    if (!ctl.signal.aborted) return null;
    const byTimer = timedOut || (signal?.reason instanceof DOMException && signal.reason.name === 'TimeoutError');
    return failure(byTimer ? 'timeout_client' : 'stopped', {
      detail: byTimer && timeoutMs > 0 && timedOut ? `No reply within ${timeoutMs} ms.` : '',
    });
  };

  try {
    let res;
    try {
      res = await fetch(base + path, { ...init, signal: ctl.signal });
    } catch (e) {
      const why = ended() ?? (await unreachable(base, ctl.signal, describe(e)));
      return ended() ?? why;
    }
    let body;
    try {
      body = await res.json();
    } catch (e) {
      return ended() ?? failure('bad_reply', { detail: `HTTP ${res.status} without a JSON body.`, status: res.status });
    }
    if (body && typeof body === 'object' && typeof body.error === 'string') {
      return failure(body.error, { detail: String(body.message ?? ''), status: res.status });
    }
    if (!res.ok || !body || typeof body !== 'object') {
      return failure('bad_reply', { detail: `HTTP ${res.status}.`, status: res.status });
    }
    return { ok: true, body, status: res.status };
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
}

// A fetch that fails looks the same to a page whatever the cause (a TypeError), so the cause is
// asked for: a denied local network permission blocks every request alike; a no-cors request,
// which needs no permission of the helper's, gets through to a helper that refuses this
// origin and fails where nothing listens.
/**
 * @param {string} base
 * @param {AbortSignal} signal
 * @param {string} detail
 * @returns {Promise<Failure>}
 */
async function unreachable(base, signal, detail) {
  try {
    const lna = await navigator.permissions?.query({ name: /** @type {any} */ ('local-network-access') });
    if (lna?.state === 'denied') return failure('blocked', { detail });
  } catch {
    // A browser without that permission lets every page reach the loopback address.
  }
  try {
    await fetch(`${base}/`, { mode: 'no-cors', cache: 'no-store', signal });
  } catch {
    return failure('not_running', { detail });
  }
  // Something answered. If it also answers this page's ordinary requests, the origin is
  // allowed and the first request broke off on the way.
  try {
    const res = await fetch(`${base}/`, { cache: 'no-store', signal });
    if (res.ok) return failure('connection_lost', { detail });
  } catch {}
  return failure('origin_not_allowed', { detail });
}

/**
 * @param {string} error
 * @param {{ detail?: string, status?: number, exit?: number, output?: string, result?: ResultEvent | null }} [about]
 * @returns {Failure}
 */
function failure(error, { detail = '', status = 0, ...more } = {}) {
  const words = plainWords[error] ?? { message: 'The helper reported an error.', help: '' };
  let help = words.help;
  if (error === 'origin_not_allowed') help = help.replaceAll('ORIGIN', pageOrigin());
  return { ok: false, error, message: words.message, help, detail, status, ...more };
}

function pageOrigin() {
  return globalThis.location?.origin ?? 'this page\'s origin';
}

/** @param {unknown} e */
function describe(e) {
  try {
    return String(/** @type {{ message?: unknown }} */ (e)?.message ?? e);
  } catch {
    return 'unknown error';
  }
}
