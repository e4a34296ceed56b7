// Calls to the lumetra Claude helper: the small service on 127.0.0.1 that runs the Claude
// Code installed on the user's computer. Install this folder as a package (see its
// README.md), or copy this file (and helper-client.d.ts for TypeScript) into your page; it
// needs nothing else. MIT licensed.
//
// Every call resolves, never throws or rejects, whatever it is given: to an object with
// `ok: true` and the answer, or to a `Failure` with an error word, a sentence for people, a
// way forward and the particulars for developers. The words are in `plainWords`; the README
// lists what each means.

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
 * What `complete` takes: the options of every call, and `onProgress`, which makes the
 * helper stream the run.
 * @typedef {CallOptions & { onProgress?: (record: Progress) => void }} CompleteOptions
 */

/**
 * A call that did not give an answer.
 * @typedef {object} Failure
 * @property {false} ok
 * @property {string} error the word: the helper's (`bad_request`, `not_installed`, `busy`,
 *   `failed`, `timeout`, `stopping`, ...) or this file's (`not_running`, `blocked`, `not_secure`,
 *   `origin_not_allowed`, `connection_lost`, `timeout_client`, `stopped`, `claude_failed`,
 *   `bad_reply`, `not_sent`)
 * @property {string} message a plain sentence for the person at the page
 * @property {string} help what that person can do about it; may be empty
 * @property {string} detail for developers: the particulars behind the word (the helper's
 *   own message, the browser's error text, what this client found); may be empty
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
 * @property {string} [path] where it was found (it holds the user's home folder)
 * @property {string} [version] what `claude --version` printed (may be empty); absent when
 *   the program did not start
 * @property {string} [auth_method] how the user logged in, e.g. "claude.ai"
 */

/** @typedef {'ready' | 'not_installed' | 'not_working' | 'not_logged_in'} HealthState */

/**
 * Claude Code's final result event, as the program wrote it. These members are the ones to
 * rely on; every other member of the event (durations, cost, usage, session id and more)
 * passes through unchanged.
 * @typedef {object} ResultEvent
 * @property {'result'} type
 * @property {string} [subtype] "success", or the kind of error
 * @property {boolean} [is_error] true when Claude Code itself reports a failure
 * @property {string} [result] the answer as text, or Claude Code's reason for a failure
 * @property {unknown} [structured_output] the answer as JSON, following the request's schema
 * @property {string[]} [errors] what went wrong, in a run that ended without a `result`
 * @property {string} [api_error] the class of a failed call to Claude's service, e.g.
 *   "no_credential" or "connection_failed"
 */

/**
 * A completion request: the body the helper checks (see the README).
 * @typedef {object} CompletionRequest
 * @property {string} system
 * @property {ContentPart[]} content 1 to 24 parts
 * @property {object} schema the JSON schema the answer must follow
 * @property {string} model
 * @property {'low' | 'medium' | 'high' | 'xhigh' | 'max'} [effort]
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

/**
 * A record of a streamed run, as `onProgress` gets it. An `event` record carries `kind`,
 * which this client sets after checking the event's shape: "init", "assistant",
 * "stream_event", "api_retry", "result", or "other".
 * @typedef {{ type: 'queued', ahead: number } | { type: 'started' }
 *   | { type: 'event', kind: string, event: Record<string, any> }
 *   | { type: 'alive', elapsed_ms: number } | { type: 'dropped', events: number }} Progress
 */

/**
 * @typedef {{ ok: true, state: HealthState, message: string, help: string,
 *   health: HealthReport, status: number }} Health
 */
/** @typedef {{ ok: true, part: ContentPart }} Picture */

const setupUrl = 'https://docs.anthropic.com/en/docs/claude-code/setup';

/**
 * The sentence for people and the way forward for each word. `origin_not_allowed` names the
 * page's own origin in its detail, which is for the site's developers.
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
  not_secure: {
    message: 'This page was opened without HTTPS, so the browser does not let it reach the helper.',
    help: 'Open the page at its https:// address.',
  },
  origin_not_allowed: {
    message: 'The helper on this computer does not serve this web site.',
    help: 'Install the helper from this web site\'s own download page; the one installed was made for another site.',
  },
  connection_lost: {
    message: 'The connection to the helper broke off before its reply.',
    help: 'Check that the helper is running, and try again.',
  },
  timeout_client: {
    message: 'No answer came within the time this page allows.',
    help: 'Try again, perhaps with a longer time limit.',
  },
  stopped: { message: 'The request was stopped.', help: '' },
  claude_failed: {
    message: 'Claude Code ran but did not give an answer.',
    help: 'Try again. If it fails again, run claude in a terminal to see what is wrong.',
  },
  bad_reply: { message: 'The helper sent a reply this page does not understand.', help: 'The helper may be older or newer than this page: update it.' },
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
    help: `Install Claude Code (${setupUrl}) and try again.`,
  },
  not_working: {
    message: 'Claude Code is installed on this computer but does not start.',
    help: `Run claude in a terminal to see what is wrong, or install Claude Code again (${setupUrl}); then check again.`,
  },
  not_logged_in: {
    message: 'Claude Code is installed, but you are not logged in.',
    help: 'Open a terminal, run claude, and log in; then check again.',
  },
  ready: { message: 'Claude Code is ready.', help: '' },
  busy: {
    message: 'Another request is using Claude Code, and this one waited 90 s for its turn.',
    help: 'Try again when the other request has finished.',
  },
  failed: { message: 'The helper could not run Claude Code.', help: '' },
  timeout: { message: 'Claude Code did not answer within the time limit.', help: 'Try again, perhaps with a longer time limit.' },
  stopping: {
    message: 'The helper stopped before Claude Code answered.',
    help: 'Start the helper again, or log in again to start it, and try again.',
  },
  not_found: { message: 'The helper does not know this address; it may be an older version.', help: '' },
});

// Ways forward for a failed run by the class of error Claude Code gives for its call to
// Claude's service; other classes keep the general one.
const apiErrorHelp = Object.freeze({
  no_credential: 'Open a terminal, run claude, and log in; then try again.',
  authentication_failed: 'Open a terminal, run claude, and log in again; then try again.',
  connection_failed: 'This computer cannot reach Claude\'s service: check its internet connection, then try again.',
  rate_limit: 'Claude\'s service has had too many requests from this account for now: wait a while, then try again.',
  overloaded: 'Claude\'s service is overloaded for now: try again in a few minutes.',
});

// The helper takes a request body of at most 32 MiB. A picture travels as base64, 4 bytes
// for every 3; the rest of the request needs room too.
const maxRequestBytes = 32 * 1024 * 1024;
const maxPictureBytes = ((maxRequestBytes - 64 * 1024) / 4) * 3;
const requestMembers = ['system', 'content', 'schema', 'model', 'effort', 'timeout_s'];

/**
 * GET /v1/health: whether Claude Code is installed, where, which version, and whether the
 * user is logged in, with a word for the state the page must act on. The helper keeps its
 * answer for 30 s.
 * @param {CallOptions} [options]
 * @returns {Promise<Health | Failure>}
 */
export async function health(options) {
  try {
    const r = await call('/v1/health', undefined, options);
    if (!r.ok) return r;
    const h = r.body;
    const optional = ['path', 'version', 'auth_method'].every((m) => h[m] === undefined || typeof h[m] === 'string');
    if (typeof h.helper !== 'string' || typeof h.installed !== 'boolean' || typeof h.logged_in !== 'boolean' || !optional) {
      return failure('bad_reply', { detail: 'The health report lacks helper, installed or logged_in, or a member is of the wrong type.', status: r.status });
    }
    /** @type {HealthState} */
    let state = 'ready';
    // The version probe fails only when the program did not start.
    if (!h.installed) state = 'not_installed';
    else if (h.version === undefined) state = 'not_working';
    else if (!h.logged_in) state = 'not_logged_in';
    const { message, help } = plainWords[state];
    return { ok: true, state, message, help, health: h, status: r.status };
  } catch (e) {
    return failure('not_sent', { detail: describe(e) });
  }
}

/**
 * POST /v1/complete: one run of Claude Code. The browser first sends a preflight (a JSON body
 * with a custom header); the helper lets it keep that answer for 10 minutes. A run that
 * exited with a code other than 0, gave no result event, or whose event says `is_error` is a
 * `claude_failed` failure, never an answer. With `onProgress` the helper streams the run and
 * `onProgress` gets each record as it comes; the outcome is the same.
 * @param {CompletionRequest} request
 * @param {CompleteOptions} [options]
 * @returns {Promise<Completion | Failure>}
 */
export async function complete(request, options) {
  try {
    const bad = checkRequest(request);
    if (bad) return bad;
    let body;
    try {
      body = JSON.stringify(request);
    } catch (e) {
      const why = describe(e);
      return failure('not_sent', {
        message: /bigint/i.test(why)
          ? 'The request holds a BigInt number, which cannot be sent: use a plain number.'
          : /circular|cyclic/i.test(why)
            ? 'The request holds an object that contains itself, which cannot be sent.'
            : 'The request cannot be written as JSON.',
        detail: `The request cannot be written as JSON: ${why}`,
      });
    }
    const size = new Blob([body]).size;
    if (size > maxRequestBytes) {
      return failure('not_sent', {
        message: 'The request is too large for the helper: it takes at most 32 MiB, pictures included.',
        help: 'Send fewer or smaller pictures.',
        detail: `The request is ${size} bytes as JSON; the helper takes at most ${maxRequestBytes}.`,
      });
    }
    const onProgress = options?.onProgress;
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      return failure('not_sent', { detail: 'onProgress must be a function.' });
    }
    /** @type {Record<string, string>} */
    // The helper serves completions to pages only with this header: a plain form post from
    // another site cannot carry it.
    const headers = { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' };
    if (onProgress) headers.Accept = 'application/x-ndjson';
    const r = await call('/v1/complete', { method: 'POST', headers, body }, options, onProgress && ((res) => readStream(res, onProgress)));
    if (!r.ok) return r;
    return outcome(r.body, r.status);
  } catch (e) {
    return failure('not_sent', { detail: describe(e) });
  }
}

// What the call can find wrong in a request before sending it; the helper checks the rest.
/** @param {unknown} request */
function checkRequest(request) {
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return failure('not_sent', { detail: 'The request must be an object with system, content, schema and model.' });
  }
  const extra = Object.keys(request).filter((k) => !requestMembers.includes(k));
  if (extra.length) {
    return failure('not_sent', {
      message: 'The request has members the helper does not take.',
      detail: `Not a member of a request: ${extra.join(', ')}. The members are ${requestMembers.join(', ')}.`,
    });
  }
  const { schema } = /** @type {{ schema?: unknown }} */ (request);
  if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) {
    return failure('not_sent', { detail: 'schema must be a JSON schema object.' });
  }
  return null;
}

// A run's reply, plain or the last record of a stream, as the call's outcome.
/**
 * @param {any} body
 * @param {number} status
 * @returns {Completion | Failure}
 */
function outcome(body, status) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    return failure('bad_reply', { detail: 'The reply is not an object.', status });
  }
  if (typeof body.error === 'string') return failure(body.error, { detail: String(body.message ?? ''), status });
  const { exit, output, result } = body;
  if (typeof exit !== 'number' || typeof output !== 'string' || typeof result !== 'object' || Array.isArray(result)) {
    return failure('bad_reply', { detail: 'The reply lacks exit, output or result.', status });
  }
  const ran = { exit, output, result, status };
  if (result === null) {
    return failure('claude_failed', {
      ...ran,
      message: `Claude Code stopped without an answer (exit code ${exit}).`,
      detail: `Claude Code exited with code ${exit} and gave no result.`,
    });
  }
  if (result.is_error === true || exit !== 0) {
    const reason = reasonOf(result);
    const given = typeof result.api_error === 'string' ? apiErrorHelp[/** @type {keyof apiErrorHelp} */ (result.api_error)] : undefined;
    return failure('claude_failed', {
      ...ran,
      message: reason ? `Claude Code could not answer: ${reason}` : plainWords.claude_failed.message,
      help: given ?? plainWords.claude_failed.help,
      detail: result.is_error === true
        ? `Claude Code exited with code ${exit} and reported an error${reason ? `: ${reason}` : '.'}`
        : `Claude Code exited with code ${exit}.`,
    });
  }
  const answer = 'structured_output' in result ? result.structured_output : result.result;
  return { ok: true, answer, ...ran };
}

// Claude Code's own reason for a failed run: its result text, or the errors of a run that
// ended without one.
/** @param {ResultEvent} result */
function reasonOf(result) {
  if (result.is_error !== true) return '';
  if (typeof result.result === 'string' && result.result.trim()) return result.result.trim();
  if (Array.isArray(result.errors)) return result.errors.filter((e) => typeof e === 'string').join('; ');
  return '';
}

// The records of a streamed reply handed to `onProgress` as they come, and the run's reply
// from its last record. A stream that ends before that record broke off.
/**
 * @param {Response} res
 * @param {(record: Progress) => void} onProgress
 * @returns {Promise<{ reply: unknown } | { lost: string }>}
 */
async function readStream(res, onProgress) {
  if (!res.body) return { lost: 'The streamed reply has no body.' };
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return { lost: pending ? 'The stream ended inside a record.' : 'The stream ended before its reply.' };
    pending += value;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (!line.trim()) continue;
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        continue;
      }
      if (record?.type === 'reply') {
        reader.cancel().catch(() => {});
        return { reply: record.reply };
      }
      const progress = progressOf(record);
      if (!progress) continue;
      try {
        onProgress(progress);
      } catch (e) {
        // The page's own fault: shown where it looks for errors, and the run goes on.
        globalThis.reportError?.(e);
      }
    }
  }
}

// A record as `onProgress` gets it, or null for one this client does not know.
/**
 * @param {any} r
 * @returns {Progress | null}
 */
function progressOf(r) {
  if (r === null || typeof r !== 'object') return null;
  const count = (/** @type {unknown} */ n) => typeof n === 'number' && n >= 0;
  switch (r.type) {
    case 'queued':
      return count(r.ahead) ? { type: 'queued', ahead: r.ahead } : null;
    case 'started':
      return { type: 'started' };
    case 'alive':
      return count(r.elapsed_ms) ? { type: 'alive', elapsed_ms: r.elapsed_ms } : null;
    case 'dropped':
      return count(r.events) ? { type: 'dropped', events: r.events } : null;
    case 'event': {
      const e = r.event;
      if (e === null || typeof e !== 'object' || Array.isArray(e)) return null;
      return { type: 'event', kind: kindOf(e), event: e };
    }
    default:
      return null;
  }
}

// Which of the events a page uses this one is, by its shape; "other" for the rest.
/** @param {Record<string, any>} e */
function kindOf(e) {
  const isObject = (/** @type {unknown} */ v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (e.type === 'system' && e.subtype === 'init') return 'init';
  if (e.type === 'system' && e.subtype === 'api_retry' && typeof e.attempt === 'number') return 'api_retry';
  if (e.type === 'assistant' && isObject(e.message) && Array.isArray(e.message.content)) return 'assistant';
  if (e.type === 'stream_event' && isObject(e.event) && typeof e.event.type === 'string') return 'stream_event';
  if (e.type === 'result') return 'result';
  return 'other';
}

/** @type {Readonly<Record<string, [string, (b: Uint8Array) => boolean]>>} */
const signatures = Object.freeze({
  png: ['image/png', (b) => starts(b, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])],
  jpeg: ['image/jpeg', (b) => starts(b, [0xff, 0xd8, 0xff])],
  gif: ['image/gif', (b) => starts(b, [...'GIF87a'].map((c) => c.charCodeAt(0))) || starts(b, [...'GIF89a'].map((c) => c.charCodeAt(0)))],
  webp: ['image/webp', (b) => starts(b, [...'RIFF'].map((c) => c.charCodeAt(0))) && starts(b.subarray(8), [...'WEBP'].map((c) => c.charCodeAt(0)))],
});

/**
 * @param {Uint8Array} bytes
 * @param {number[]} prefix
 */
function starts(bytes, prefix) {
  return bytes.length >= prefix.length && prefix.every((v, i) => bytes[i] === v);
}

/**
 * A content part for a picture the user picked (a File or Blob, e.g. from
 * `<input type="file">`). The picture's kind is read from its bytes, not from its name.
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
    const pick = 'Pick a JPEG, PNG, GIF or WebP picture.';
    if (file.size === 0) {
      return failure('not_sent', { message: `${name} is empty.`, help: pick, detail: `${name} has 0 bytes.` });
    }
    if (file.size > maxPictureBytes) {
      const mb = (/** @type {number} */ n) => (n / 1024 / 1024).toFixed(1);
      return failure('not_sent', {
        message: `${name} is too large: the helper takes pictures of at most ${mb(maxPictureBytes)} MiB.`,
        help: 'Pick a smaller picture.',
        detail: `${name} is ${file.size} bytes; at most ${maxPictureBytes} fit in one request.`,
      });
    }
    const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
    const found = Object.values(signatures).find(([, matches]) => matches(head));
    if (!found) {
      const claimed = file.type.startsWith('image/');
      return failure('not_sent', {
        message: claimed
          ? `${name} is named as a picture but is not a JPEG, PNG, GIF or WebP one.`
          : `${name} is not a JPEG, PNG, GIF or WebP picture.`,
        help: pick,
        detail: `${name} is not a JPEG, PNG, GIF or WebP picture: its bytes begin with none of their signatures${claimed ? ` (its type says ${file.type})` : ''}.`,
      });
    }
    const url = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
    // A data URL is "data:<type>;base64,<data>"; the helper wants the data alone.
    const data = url.slice(url.indexOf(',') + 1);
    return { ok: true, part: { type: 'image', source: { type: 'base64', media_type: found[0], data } } };
  } catch (e) {
    return failure('not_sent', { message: 'The picture could not be read.', detail: `The picture could not be read: ${describe(e)}` });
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
  // The helper speaks plain HTTP only, on the loopback address.
  if (!url || !plain || url.protocol !== 'http:') {
    return { bad: `${String(helper)} is not a helper address such as ${defaultHelper}.` };
  }
  return { base: url.href.replace(/\/+$/, ''), signal, timeoutMs };
}

// One request to the helper: its JSON body when it answered (or, for a stream, the reply
// that `read` found in it), else the failure, with the cause of a failed fetch found out.
/**
 * @param {string} path
 * @param {RequestInit | undefined} init
 * @param {unknown} options
 * @param {((res: Response) => Promise<{ reply: unknown } | { lost: string }>) | undefined} [read]
 * @returns {Promise<{ ok: true, body: any, status: number } | Failure>}
 */
async function call(path, init, options, read) {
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
    const streamed = read && /^application\/x-ndjson\b/i.test(res.headers.get('Content-Type') ?? '');
    if (streamed) {
      let got;
      try {
        got = await read(res);
      } catch (e) {
        return ended() ?? failure('connection_lost', { detail: `The stream broke off: ${describe(e)}`, status: res.status });
      }
      if ('lost' in got) return ended() ?? failure('connection_lost', { detail: got.lost, status: res.status });
      return { ok: true, body: got.reply, status: res.status };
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
    if (!res.ok || !body || typeof body !== 'object' || Array.isArray(body)) {
      return failure('bad_reply', { detail: `HTTP ${res.status}.`, status: res.status });
    }
    return { ok: true, body, status: res.status };
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
}

// A fetch that fails looks the same to a page whatever the cause (a TypeError), so the cause is
// asked for: a page that is not a secure context may not reach the local network at all; a
// denied local network permission blocks every request alike; a no-cors request, which needs
// no permission of the helper's, gets through to a helper that refuses this origin and fails
// where nothing listens.
/**
 * @param {string} base
 * @param {AbortSignal} signal
 * @param {string} detail
 * @returns {Promise<Failure>}
 */
async function unreachable(base, signal, detail) {
  if (globalThis.isSecureContext === false) {
    return failure('not_secure', { detail: `${detail} (the page, ${pageOrigin()}, is not a secure context)` });
  }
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
  const origin = pageOrigin();
  return failure('origin_not_allowed', {
    detail: `${detail}. The helper must be started with --origin ${origin}, or built with ${origin} as its default.`,
  });
}

/**
 * @param {string} error
 * @param {{ message?: string, help?: string, detail?: string, status?: number, exit?: number,
 *   output?: string, result?: ResultEvent | null }} [about]
 * @returns {Failure}
 */
function failure(error, { message, help, detail = '', status = 0, ...more } = {}) {
  const words = plainWords[error] ?? { message: 'The helper reported an error.', help: '' };
  return { ok: false, error, message: message ?? words.message, help: help ?? words.help, detail, status, ...more };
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
