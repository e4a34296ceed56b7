// The example page and helper-client.js in headless Chromium, through every state a user can
// meet: each test starts the helper it needs (another origin, no claude, a fake that fails
// or never answers) and leaves a screenshot of the page in artifacts/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { before, describe, test } from 'node:test';

import { artifacts, browserSuite, resultEvent } from './harness.js';

const { site, startHelper, open } = browserSuite();

before(() => fs.mkdirSync(artifacts, { recursive: true }));

// The example page pointed at `helper`, connected with its button as a first visit is.
async function openExample(t, helper, { origin = site.origin, ...options } = {}) {
  const opened = await open(t, origin, { ...options, path: `/?helper=${encodeURIComponent(helper.address)}` });
  await opened.page.locator('#connect').click();
  await opened.page.locator('#state[data-word]').waitFor();
  return opened;
}

// Taken before a test's checks, so that a failing run leaves the page it showed; one left by
// an earlier run must not pass for this one's.
async function screenshot(page, name) {
  const file = path.join(artifacts, `${name}.png`);
  fs.rmSync(file, { force: true });
  await page.screenshot({ path: file, fullPage: true });
}

// What a word box says: its word, its text, and the links in it. `wait` in ms for one that
// comes after one of the helper's own time limits.
async function wordBox(page, id, wait = undefined) {
  const box = page.locator(id);
  await box.waitFor({ timeout: wait });
  return {
    word: await box.getAttribute('data-word'),
    text: await box.textContent(),
    links: await box.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
  };
}

const completion = {
  system: 'Answer in one word.',
  content: [{ type: 'text', text: 'What colour is the sky?' }],
  schema: { type: 'object', properties: { word: { type: 'string' } }, required: ['word'] },
  model: 'sonnet',
};

// A small PNG picture: a blue square with a white band, big enough to see in the screenshot.
function makePng(size = 48) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'ascii');
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = [];
  for (let y = 0; y < size; y++) {
    const band = y > size / 3 && y < (2 * size) / 3;
    rows.push(Buffer.from([0, ...Array(size).fill(band ? [255, 255, 255] : [47, 91, 211]).flat()]));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const png = makePng();

test('the example page connects on a click, shows health and answers a completion with a picture', async (t) => {
  const helper = await startHelper(t);
  const { page, context } = await open(t, site.origin, { path: `/?helper=${encodeURIComponent(helper.address)}` });
  // A first visit asks nothing until the user clicks, so the browser's prompt follows a click.
  assert.equal(await page.locator('#connect').isVisible(), true);
  assert.deepEqual(helper.runs(), []);
  await page.locator('#connect').click();
  const state = await wordBox(page, '#state[data-word]');
  assert.equal(state.word, 'ready');
  assert.match(state.text, /^Claude Code is ready\./);
  const text = (id) => page.locator(id).textContent();
  assert.equal(await text('#installed'), 'yes');
  // The path holds the user's home folder: folded away until asked for.
  assert.equal(await page.locator('#path').isVisible(), false);
  await page.locator('#where summary').click();
  assert.equal(await page.locator('#path').isVisible(), true);
  assert.match(await text('#path'), /claude\.exe$/);
  assert.equal(await text('#version'), '2.1.3 (Claude Code)');
  assert.equal(await text('#logged-in'), 'yes (claude.ai)');

  await page.locator('#picture').setInputFiles({ name: 'square.png', mimeType: 'image/png', buffer: png });
  await page.locator('#effort').selectOption('medium');
  await page.locator('#send').click();
  await page.locator('#finished').waitFor();
  await screenshot(page, 'running');
  assert.equal(await text('#exit'), '0');
  assert.equal(await text('#answer'), '{"word":"blue"}');
  assert.deepEqual(JSON.parse(await text('#result')), resultEvent);
  assert.match(await text('#output'), /fake claude: done/);

  // What the form said reached the program.
  const [run] = helper.completions();
  const arg = (name) => run.argv[run.argv.indexOf(name) + 1];
  assert.equal(arg('--model'), 'sonnet');
  assert.equal(arg('--effort'), 'medium');
  assert.equal(arg('--json-schema'), '{"type":"object","properties":{"word":{"type":"string"}},"required":["word"]}');
  assert.deepEqual(JSON.parse(run.stdin).message.content, [
    { type: 'text', text: 'What colour is the sky?' },
    { type: 'image', source: { type: 'base64', media_type: 'image/png', data: png.toString('base64') } },
  ]);

  // The next visit remembers the user connected and asks at once.
  const again = await context.newPage();
  await again.goto(page.url());
  assert.equal((await wordBox(again, '#state[data-word]')).word, 'ready');
  assert.equal(await again.locator('#connect').isVisible(), false);
});

// Why the helper cannot be reached, as the page tells it: each case's helper (or none), the
// page's origin, and what the state box must say.
const unreachable = [
  {
    word: 'not_running',
    stopHelper: true,
    says: 'The helper is not running on this computer.',
    links: ['lumetra-claude-helper-setup.exe'],
  },
  {
    word: 'origin_not_allowed',
    args: ['--origin', 'https://elsewhere.example'],
    says: () => `must be started with --origin ${site.origin}`,
  },
  {
    word: 'blocked',
    deny: true,
    says: 'Local network access',
  },
  {
    // The same site over plain HTTP, whose origin the helper serves: the browser still keeps
    // a page that is not a secure context from the local network.
    word: 'not_secure',
    args: () => ['--origin', site.plainOrigin],
    origin: () => site.plainOrigin,
    // The browser gives the permission only to a secure context.
    grant: false,
    says: 'Open the page at its https:// address.',
  },
];
for (const c of unreachable) {
  test(`the example page tells ${c.word} apart and says what to do`, async (t) => {
    const args = typeof c.args === 'function' ? c.args() : c.args;
    const helper = await startHelper(t, args ? { args } : {});
    if (c.stopHelper) await helper.stop();
    const { page } = await openExample(t, helper, { deny: c.deny, grant: c.grant, origin: c.origin?.() });
    await screenshot(page, c.word);
    const state = await wordBox(page, '#state');
    assert.equal(state.word, c.word);
    // The site's origin is known only once it started.
    const says = typeof c.says === 'function' ? c.says() : c.says;
    assert.ok(state.text.includes(says), state.text);
    assert.deepEqual(state.links, c.links ?? []);
    assert.deepEqual(helper.runs(), []);
  });
}

test('the example page shows the way to install Claude Code, on health and on a completion', async (t) => {
  const helper = await startHelper(t, { claude: path.join(artifacts, 'no-such-claude.exe') });
  const { page } = await openExample(t, helper);
  await page.locator('#send').click();
  await page.locator('#ask-error').waitFor();
  await screenshot(page, 'not_installed');
  for (const id of ['#state', '#ask-error']) {
    const box = await wordBox(page, id);
    assert.equal(box.word, 'not_installed');
    assert.deepEqual(box.links, ['https://docs.anthropic.com/en/docs/claude-code/setup'], id);
  }
  assert.equal(await page.locator('#installed').textContent(), 'no');
});

test('the example page tells a user who is not logged in how to log in, and checks again', async (t) => {
  const helper = await startHelper(t, { fake: { auth: { stdout: '{"loggedIn":false}\n' } } });
  const { page } = await openExample(t, helper);
  await screenshot(page, 'not_logged_in');
  const state = await wordBox(page, '#state');
  assert.equal(state.word, 'not_logged_in');
  assert.match(state.text, /Open a terminal, run claude, and log in/);
  assert.match(state.text, /30 s/);

  // The button asks again; the helper answers from its cache, so the probes ran once.
  await page.locator('#check').click();
  await page.locator('#check:not([aria-disabled])').waitFor();
  assert.equal((await wordBox(page, '#state')).word, 'not_logged_in');
  assert.equal(helper.runs().filter((r) => r.mode === 'auth').length, 1);
});

test('the example page tells Claude Code that is installed but does not start apart', async (t) => {
  const helper = await startHelper(t, { fake: { version: { stderr: 'cannot start\n', exit: 1 } } });
  const { page } = await openExample(t, helper);
  await screenshot(page, 'not_working');
  const state = await wordBox(page, '#state');
  assert.equal(state.word, 'not_working');
  assert.match(state.text, /^Claude Code is installed on this computer but does not start\./);
  assert.deepEqual(state.links, ['https://docs.anthropic.com/en/docs/claude-code/setup']);
  assert.equal(await page.locator('#version').textContent(), '—');
});

// A completion's outcome on the page: what the helper is given, and what the page must show.
const outcomes = [
  {
    word: 'claude_failed',
    why: 'a program that exits 1 and prints no result',
    fake: { run: { stderr: 'fake claude: cannot go on\n', exit: 1 } },
    detail: /exited with code 1 and gave no result/,
    exit: '1',
    output: /cannot go on/,
  },
  {
    // As Claude Code reports a run without a login: its reason and the way forward reach the user.
    word: 'claude_failed',
    why: 'a result event that says is_error, without a login',
    name: 'claude_failed-is_error',
    fake: { run: { stdout: '{"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login","api_error":"no_credential"}\n' } },
    detail: /reported an error: Not logged in · Please run \/login/,
    says: ['Claude Code could not answer: Not logged in · Please run /login', 'run claude, and log in'],
    exit: '0',
  },
  {
    word: 'claude_failed',
    why: 'a run that says its credit is too low and exits 1',
    name: 'claude_failed-credit',
    fake: { run: { stdout: '{"type":"result","subtype":"success","is_error":true,"result":"Credit balance is too low"}\n', exit: 1 } },
    says: ['Claude Code could not answer: Credit balance is too low'],
    exit: '1',
  },
  {
    word: 'claude_failed',
    why: 'an interrupted run whose event has errors and no result',
    name: 'claude_failed-errors',
    fake: { run: { stdout: '{"type":"result","subtype":"error_during_execution","is_error":true,"errors":["Request was aborted."]}\n', exit: 1 } },
    says: ['Claude Code could not answer: Request was aborted.'],
    exit: '1',
  },
  {
    word: 'claude_failed',
    why: 'a program that exits 2 after a result that looks fine',
    name: 'claude_failed-exit',
    fake: { run: { stdout: `${JSON.stringify(resultEvent)}\n`, exit: 2 } },
    detail: /^Claude Code exited with code 2\.$/,
    exit: '2',
  },
  {
    word: 'bad_request',
    why: 'a model the helper refuses',
    act: (page) => page.locator('#model').fill('no model!'),
    detail: /model/,
  },
  {
    // A 200 that carries an error word: the page must not take it for a finished run.
    word: 'failed',
    why: 'a work folder the helper cannot use',
    act: (page, helper) => {
      fs.rmSync(helper.workdir, { recursive: true, force: true });
      fs.writeFileSync(helper.workdir, '');
    },
    detail: /^Could not prepare the request: /,
  },
  {
    word: 'not_sent',
    why: 'a schema that does not parse, which the page keeps',
    act: (page) => page.locator('#schema').fill('{"type": '),
    detail: /The JSON schema does not parse/,
  },
  {
    word: 'not_sent',
    why: 'a file that is not a picture',
    name: 'not_sent-picture',
    act: (page) => page.locator('#picture').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') }),
    detail: /notes\.txt is not a JPEG, PNG, GIF or WebP picture/,
    says: ['notes.txt is not a JPEG, PNG, GIF or WebP picture.'],
  },
  {
    word: 'not_sent',
    why: 'a text file named as a PNG picture',
    name: 'not_sent-lying-picture',
    act: (page) => page.locator('#picture').setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('hi there') }),
    says: ['notes.png is named as a picture but is not a JPEG, PNG, GIF or WebP one.'],
  },
  {
    // Over what fits in the helper's 32 MiB request once written as base64.
    word: 'not_sent',
    why: 'a picture too large for the helper',
    name: 'not_sent-large-picture',
    act: (page) => page.locator('#picture').setInputFiles({
      name: 'huge.png', mimeType: 'image/png', buffer: Buffer.concat([png, Buffer.alloc(26 * 1024 * 1024)]),
    }),
    says: ['huge.png is too large: the helper takes pictures of at most 24.0 MiB.', 'Pick a smaller picture.'],
  },
  {
    word: 'stopped',
    why: 'the user pressing Stop',
    fake: { run: { sleepMs: 60_000 } },
    act: async (page, helper) => {
      await page.locator('#send').click();
      await until(() => helper.completions().length === 1);
      await page.locator('#stop').click();
    },
    sent: true,
    // Stopping the page's request ends the run: no claude is left behind.
    after: async (helper) => {
      const [run] = helper.runs();
      await until(() => !alive(run.pid));
    },
  },
];
for (const c of outcomes) {
  test(`the example page shows ${c.word} for ${c.why}`, async (t) => {
    const helper = await startHelper(t, { fake: c.fake });
    const { page } = await openExample(t, helper);
    await c.act?.(page, helper);
    if (!c.sent) await page.locator('#send').click();
    const box = await wordBox(page, '#ask-error');
    await screenshot(page, c.name ?? c.word);
    assert.equal(box.word, c.word);
    if (c.detail) assert.match(await page.locator('#ask-error .detail').textContent(), c.detail);
    for (const said of c.says ?? []) assert.ok(box.text.includes(said), box.text);
    // A failed run shows its exit code and output, and no answer.
    assert.equal(await page.locator('#finished').isVisible(), c.exit !== undefined);
    if (c.exit !== undefined) {
      assert.equal(await page.locator('#exit').textContent(), c.exit);
      assert.equal(await page.locator('#answer-row').isVisible(), false);
      if (c.output) assert.match(await page.locator('#output').textContent(), c.output);
    }
    if (['bad_request', 'failed', 'not_sent'].includes(c.word)) assert.deepEqual(helper.completions(), []);
    await c.after?.(helper);
  });
}

// What the polite live region said, in order: recorded in the page from its first script on.
async function recordAnnouncements(context) {
  await context.addInitScript(() => {
    window.announced = [];
    new MutationObserver(() => {
      const text = document.getElementById('announce')?.textContent;
      if (text) window.announced.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// The contrast of two CSS colours (rgb()), as WCAG counts it.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the example page names every control and region, announces, and keeps the focus on a control', async (t) => {
  const helper = await startHelper(t, { fake: { run: { stdout: `${JSON.stringify(resultEvent)}\n`, gate: true } } });
  const { page, context } = await open(t, site.origin, { path: `/?helper=${encodeURIComponent(helper.address)}` });
  await recordAnnouncements(context);
  await page.reload();
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

  await page.locator('#connect').focus();
  await page.keyboard.press('Enter');
  await page.locator('#state[data-word]').waitFor();
  assert.equal(await focused(), 'check');

  await page.locator('#send').focus();
  await page.keyboard.press('Enter');
  await until(() => helper.completions().length === 1);
  assert.equal(await focused(), 'stop');
  helper.openGate();
  await page.locator('#finished').waitFor();
  assert.equal(await focused(), 'send');
  const said = await page.evaluate(() => window.announced);
  assert.equal(said[0], 'Claude Code is ready.');
  assert.equal(said.at(-1), 'Claude answered.');

  const tree = await page.locator('body').ariaSnapshot();
  for (const named of [
    /textbox "Address"/, /button "Check again"/, /textbox "System prompt"/, /textbox "Message"/,
    /button "Picture \(optional: JPEG, PNG, GIF or WebP\)"/, /textbox "JSON schema of the answer"/,
    /textbox "Model"/, /combobox "Effort"/, /spinbutton "Time limit \(s\)"/, /button "Send"/,
    /button "Stop"/, /region "Helper"/, /region "Ask Claude"/, /region "Result"/,
    /region "Result event"/, /region "Output tail"/, /status/,
  ]) assert.match(tree, named);
  // No control without a name.
  assert.doesNotMatch(tree, /- (textbox|button|combobox|spinbutton|checkbox|link)\s*(:|$|\[)/m, tree);

  // The edges of the fields stand out from the white they sit on.
  const edges = await page.evaluate(() => [...document.querySelectorAll('input[type=text], input[type=number], select, textarea')]
    .map((el) => [el.id, getComputedStyle(el).borderTopColor, getComputedStyle(el.closest('section')).backgroundColor]));
  for (const [id, edge, ground] of edges) assert.ok(contrast(edge, ground) >= 3, `${id}: ${edge} on ${ground}`);
});

test('the example page fits 320 px and shows a huge answer in part, the whole on request', async (t) => {
  const answer = 'w'.repeat(20_000);
  const event = { ...resultEvent, result: answer, structured_output: { word: answer } };
  const helper = await startHelper(t, { fake: { run: { stdout: `${JSON.stringify(event)}\n` } } });
  const { page } = await open(t, site.origin, { path: `/?helper=${encodeURIComponent(helper.address)}` });
  await page.setViewportSize({ width: 320, height: 700 });
  await page.locator('#connect').click();
  await page.locator('#state[data-word]').waitFor();
  await page.locator('#send').click();
  await page.locator('#finished').waitFor();
  await screenshot(page, 'narrow');
  const width = () => page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(await width() <= 320, `the page is ${await width()} px wide`);
  const shown = await page.locator('#answer').textContent();
  assert.ok(shown.length < 5000, `${shown.length} characters shown`);
  await page.locator('#whole').click();
  assert.equal(await page.locator('#answer').textContent(), JSON.stringify({ word: answer }));
  assert.ok(await width() <= 320);
});

// A helper killed mid-run cuts the stream, which was open since the run started; one that is
// stopped ends it with its own reply. Either way the page asks for health again.
for (const [signal, word] of [['SIGKILL', 'connection_lost'], ['SIGTERM', 'stopping']]) {
  test(`the example page shows ${word} and asks for health again when the helper gets ${signal} during a run`, async (t) => {
    const helper = await startHelper(t, { fake: { run: { gate: true } } });
    const { page } = await openExample(t, helper);
    assert.equal((await wordBox(page, '#state')).word, 'ready');
    await page.locator('#send').click();
    await until(() => helper.completions().length === 1);
    helper.child.kill(signal);
    const box = await wordBox(page, '#ask-error');
    assert.equal(box.word, word);
    await page.locator('#state[data-word=not_running]').waitFor();
    await screenshot(page, `helper-gone-${word}`);
  });
}

test('the example page follows a streamed run: the answer growing, a retry notice, the answer', async (t) => {
  const delta = (text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });
  const helper = await startHelper(t, {
    fake: {
      run: {
        events: [
          { type: 'system', subtype: 'init', model: 'claude-sonnet' },
          delta('The sky is '),
          { type: 'system', subtype: 'api_retry', attempt: 3, max_retries: 10, retry_delay_ms: 2000, error_status: null, error: 'connection_failed' },
          delta('blue.'),
        ],
        stepped: true,
        stdout: `${JSON.stringify(resultEvent)}\n`,
      },
    },
  });
  const { page, context } = await open(t, site.origin, { path: `/?helper=${encodeURIComponent(helper.address)}` });
  await recordAnnouncements(context);
  await page.reload();
  await page.locator('#connect').click();
  await page.locator('#state[data-word]').waitFor();
  await page.locator('#send').click();
  const soFar = page.locator('#so-far');
  await page.waitForFunction(() => /^Claude Code is working… \d+ s$/.test(document.getElementById('ask-status').textContent));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
  helper.openStep(1);
  await page.waitForFunction(() => document.getElementById('so-far').textContent === 'The sky is ');
  helper.openStep(2);
  await page.waitForFunction(() => /trying again/.test(document.getElementById('ask-status').textContent));
  assert.equal(await page.locator('#ask-status').textContent(), 'Claude Code cannot reach its service, trying again (attempt 3)');
  await screenshot(page, 'streaming');
  helper.openStep(3);
  await page.waitForFunction(() => document.getElementById('so-far').textContent === 'The sky is blue.');
  assert.equal(await soFar.textContent(), 'The sky is blue.');
  await page.locator('#finished').waitFor();
  assert.equal(await page.locator('#answer').textContent(), '{"word":"blue"}');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send');
  const said = await page.evaluate(() => window.announced);
  for (const line of ['Claude Code is working…', 'Claude Code cannot reach its service, trying again (attempt 3)', 'Claude answered.']) {
    assert.ok(said.includes(line), said.join('\n'));
  }
  // The streamed form asks Claude Code for the message as it is built.
  assert.ok(helper.completions()[0].argv.includes('--include-partial-messages'));
});

test('the example page shows its place in the queue while it waits for a slot', async (t) => {
  const helper = await startHelper(t, { args: [...site.helperArgs, '--parallel', '1'], fake: { run: { gate: true, stdout: `${JSON.stringify(resultEvent)}\n` } } });
  // Another page holds the only slot, and a second request of its own waits first in line.
  const other = await open(t, site.origin);
  const send = (accept) => other.page.evaluate(([address, req, accept]) => {
    const sent = fetch(`${address}/v1/complete`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1', ...(accept ? { Accept: accept } : {}) },
      body: JSON.stringify(req),
    });
    sent.catch(() => {});
    if (!accept) return;
    // Ready once the helper says it waits.
    window.secondQueued = (async () => {
      const reader = (await sent).body.pipeThrough(new TextDecoderStream()).getReader();
      for (let text = ''; !text.includes('"queued"');) text += (await reader.read()).value;
      return true;
    })();
  }, [helper.address, completion, accept]);
  await send();
  await until(() => helper.completions().length === 1);
  await send('application/x-ndjson');
  await other.page.waitForFunction(() => window.secondQueued);
  assert.equal(await other.page.evaluate(() => window.secondQueued), true);

  const { page } = await openExample(t, helper);
  await page.locator('#send').click();
  await page.waitForFunction(() => /^Waiting for Claude Code, 1 request ahead$/.test(document.getElementById('ask-status').textContent));
  await screenshot(page, 'queued');
  assert.equal(await page.locator('#announce').textContent(), 'Waiting for Claude Code, 1 request ahead');
  helper.openGate();
  await page.locator('#finished').waitFor();
  assert.equal(await page.locator('#answer').textContent(), '{"word":"blue"}');
});

// Waits for what the helper or the fake does next; the bound only turns a hang into a failure.
async function until(condition) {
  for (const end = Date.now() + 120_000; !condition(); await new Promise((r) => setTimeout(r, 20))) {
    if (Date.now() > end) throw new Error(`still waiting for ${condition}`);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// helper-client.js called straight from a page, as an application would.
function client(page, fn, ...args) {
  return page.evaluate(
    async ([fn, args]) => {
      const c = await import('/helper-client.js');
      // eslint-disable-next-line no-new-func
      return new Function('c', 'args', `return (${fn})(c, ...args)`)(c, args);
    },
    [fn.toString(), args],
  );
}

test('the client resolves every misuse to not_sent with a reason', async (t) => {
  const helper = await startHelper(t);
  const { page } = await open(t, site.origin);
  const misuses = await client(page, async (c, address, req) => {
    const out = {};
    const cases = {
      'complete()': () => c.complete(),
      'complete(null)': () => c.complete(null),
      'complete("text")': () => c.complete('text'),
      'complete([])': () => c.complete([]),
      'complete(cyclic)': () => { const o = {}; o.o = o; return c.complete(o); },
      'health(5)': () => c.health(5),
      'helper not a URL': () => c.health({ helper: 'not a url' }),
      'helper ftp': () => c.health({ helper: 'ftp://127.0.0.1:1' }),
      'helper with a password': () => c.health({ helper: `http://me:secret@${address.slice(7)}` }),
      'signal not a signal': () => c.health({ helper: address, signal: 'stop' }),
      'timeoutMs negative': () => c.health({ helper: address, timeoutMs: -1 }),
      'imagePart()': () => c.imagePart(),
      'imagePart(text)': () => c.imagePart(new Blob(['hi'], { type: 'text/plain' })),
      'helper https': () => c.health({ helper: address.replace('http:', 'https:') }),
      'onProgress not a function': () => c.complete(req, { helper: address, onProgress: 'yes' }),
      'schema an array': () => c.complete({ ...req, schema: [] }, { helper: address }),
      // What a page can get wrong in a request, or a user in a picture: each its own sentence.
      'extra member': () => c.complete({ ...req, temperature: 1 }, { helper: address }),
      'cyclic schema': () => { const s = {}; s.s = s; return c.complete({ ...req, schema: s }, { helper: address }); },
      'BigInt': () => c.complete({ ...req, timeout_s: 60n }, { helper: address }),
      'too large': () => c.complete({ ...req, system: 'x'.repeat(33 * 1024 * 1024) }, { helper: address }),
      'empty picture': () => c.imagePart(new File([], 'empty.png', { type: 'image/png' })),
      'lying picture': () => c.imagePart(new File(['GIF? no'], 'fake.gif', { type: 'image/gif' })),
      'large picture': () => c.imagePart(new File([new Uint8Array(25 * 1024 * 1024).fill(0xff)], 'big.jpg', { type: 'image/jpeg' })),
    };
    for (const [name, call] of Object.entries(cases)) {
      try {
        const r = await call();
        out[name] = { error: r.error, message: r.message, detail: r.detail };
      } catch (e) {
        out[name] = { threw: String(e) };
      }
    }
    return out;
  }, helper.address, completion);
  for (const [name, r] of Object.entries(misuses)) {
    assert.equal(r.error, 'not_sent', `${name}: ${JSON.stringify(r)}`);
    assert.ok(r.message && r.detail, `${name}: ${JSON.stringify(r)}`);
  }
  const own = ['extra member', 'cyclic schema', 'BigInt', 'too large', 'empty picture', 'lying picture', 'large picture', 'imagePart(text)'];
  const sentences = own.map((name) => misuses[name].message);
  assert.equal(new Set(sentences).size, own.length, sentences.join('\n'));
  assert.match(misuses['extra member'].detail, /temperature/);
  assert.deepEqual(helper.runs(), []);
});

test('the client takes its address with or without a trailing slash, and the default one', async (t) => {
  const helper = await startHelper(t);
  const { page } = await open(t, site.origin);
  // Another program may hold the default port here, so the browser answers for it.
  await page.route('http://127.0.0.1:47321/v1/health', (route) => route.fulfill({
    status: 200,
    headers: { 'Access-Control-Allow-Origin': site.origin },
    contentType: 'application/json',
    body: JSON.stringify({ helper: 'default', installed: false, logged_in: false }),
  }));
  const r = await client(page, async (c, address) => {
    const a = await c.health({ helper: `${address}/` });
    const b = await c.complete(
      { system: 'x', content: [{ type: 'text', text: 'y' }], schema: {}, model: 'sonnet' },
      { helper: `${address}//` },
    );
    const byDefault = await c.health();
    return { a, b, byDefault };
  }, helper.address);
  assert.equal(r.a.ok, true);
  assert.equal(r.a.health.installed, true);
  assert.deepEqual({ ok: r.b.ok, answer: r.b.answer, result: r.b.result, exit: r.b.exit },
    { ok: true, answer: { word: 'blue' }, result: resultEvent, exit: 0 });
  assert.equal(r.byDefault.health?.helper, 'default', JSON.stringify(r.byDefault));
});

test('the client answers result when there is no structured_output', async (t) => {
  const helper = await startHelper(t, { fake: { run: { stdout: '{"type":"result","is_error":false,"result":"blue","cost":1}\n' } } });
  const { page } = await open(t, site.origin);
  const r = await client(page, (c, helper, req) => c.complete(req, { helper }), helper.address, completion);
  assert.equal(r.ok, true);
  assert.equal(r.answer, 'blue');
  // Members the client does not know pass through.
  assert.equal(r.result.cost, 1);
});

// The page's own limits: its timeoutMs, an AbortSignal.timeout, and its own abort; the fake
// never answers in time.
test('the client tells its own time limit apart from a stop', async (t) => {
  const helper = await startHelper(t, { fake: { run: { sleepMs: 60_000 } } });
  const { page } = await open(t, site.origin);
  const r = await client(page, async (c, helper, req) => {
    const word = async (options) => {
      const r = await c.complete(req, { helper, ...options });
      return r.error;
    };
    const ctl = new AbortController();
    setTimeout(() => ctl.abort(), 300);
    const pre = new AbortController();
    pre.abort();
    return {
      timeoutMs: await word({ timeoutMs: 300 }),
      signalTimeout: await word({ signal: AbortSignal.timeout(300) }),
      abort: await word({ signal: ctl.signal }),
      abortedBefore: await word({ signal: pre.signal }),
    };
  }, helper.address, completion);
  assert.deepEqual(r, {
    timeoutMs: 'timeout_client',
    signalTimeout: 'timeout_client',
    abort: 'stopped',
    abortedBefore: 'stopped',
  });
});

// A stand-in for the helper on 127.0.0.1 that serves this page's CORS requests and hands
// each other request, with its body, to `handle`: for replies the helper cannot be made to
// give, record by record.
async function fakeHelper(t, handle) {
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'Access-Control-Allow-Methods': 'GET, POST, OPTIONS', 'Access-Control-Allow-Headers': 'Content-Type, X-Lumetra-Helper' });
      res.end();
      return;
    }
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => handle(req, res, body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return `http://127.0.0.1:${server.address().port}`;
}

const ndjson = { 'Content-Type': 'application/x-ndjson' };
const plainReply = { exit: 0, output: 'fake claude: done\n', result: resultEvent };

test('the client hands each streamed record to onProgress as it comes, and resolves to the reply', async (t) => {
  let take;
  const taken = new Promise((resolve) => (take = resolve));
  const address = await fakeHelper(t, (req, res) => take({ req, res }));
  const { page } = await open(t, site.origin);
  await page.evaluate(() => (window.seen = []));
  const outcome = client(page, (c, helper, req) => c.complete(req, {
    helper,
    onProgress: (p) => {
      window.seen.push(p);
      // The page's own fault must not end the run.
      if (p.type === 'started') throw new Error('a faulty progress handler');
    },
  }), address, completion);
  const { req, res } = await taken;
  assert.equal(req.headers.accept, 'application/x-ndjson');
  res.writeHead(200, ndjson);
  const delta = { type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'bl' } } };
  const steps = [
    [{ type: 'queued', ahead: 2 }, 'queued'],
    [{ type: 'queued', ahead: 1 }, 'queued'],
    [{ type: 'started' }, 'started'],
    [{ type: 'event', event: { type: 'system', subtype: 'init', model: 'sonnet' } }, 'init'],
    [{ type: 'event', event: { type: 'system', subtype: 'api_retry', attempt: 3, max_retries: 10, retry_delay_ms: 2000 } }, 'api_retry'],
    [{ type: 'event', event: delta }, 'stream_event'],
    [{ type: 'event', event: { type: 'assistant', message: { content: [{ type: 'text', text: 'blue' }] } } }, 'assistant'],
    [{ type: 'event', event: { type: 'user', something: 1 } }, 'other'],
    [{ type: 'alive', elapsed_ms: 10000 }, 'alive'],
    [{ type: 'dropped', events: 7 }, 'dropped'],
    [{ type: 'a record this client does not know' }, null],
    [{ type: 'event', event: resultEvent }, 'result'],
  ];
  let expected = 0;
  for (const [record, kind] of steps) {
    const line = `${JSON.stringify(record)}\n`;
    // One record in two writes: a line is handed on only once it is whole.
    res.write(line.slice(0, 5));
    res.write(line.slice(5));
    if (kind === null) continue;
    expected++;
    await page.waitForFunction((n) => window.seen.length >= n, expected);
  }
  res.end(`${JSON.stringify({ type: 'reply', reply: plainReply })}\n`);
  const r = await outcome;
  assert.deepEqual({ ok: r.ok, answer: r.answer, exit: r.exit }, { ok: true, answer: { word: 'blue' }, exit: 0 });
  const seen = await page.evaluate(() => window.seen);
  assert.deepEqual(seen.map((p) => p.kind ?? p.type), steps.filter(([, k]) => k).map(([, k]) => k));
  assert.deepEqual(seen[0], { type: 'queued', ahead: 2 });
  assert.equal(seen[4].event.attempt, 3);
  assert.deepEqual(seen[5].event, delta);
});

// How a streamed reply may end, and the word each gives.
const streamEnds = [
  { how: 'a cut connection before the reply', word: 'connection_lost', end: (res) => res.write('{"type":"alive","elapsed_ms":10000}\n', () => res.destroy()) },
  { how: 'an end of the body before the reply', word: 'connection_lost', end: (res) => res.end() },
  { how: 'an end inside the reply line', word: 'connection_lost', end: (res) => res.end('{"type":"reply","reply":{"exit":0,') },
  { how: 'a reply that carries an error word', word: 'busy', end: (res) => res.end('{"type":"reply","reply":{"error":"busy","message":"The helper is busy with other requests."}}\n') },
  { how: 'a reply of the wrong shape', word: 'bad_reply', end: (res) => res.end('{"type":"reply","reply":{"exit":"0"}}\n') },
  { how: 'a reply that is not an object', word: 'bad_reply', end: (res) => res.end('{"type":"reply","reply":[1]}\n') },
];
test('the client tells how a streamed reply ended, and takes a plain reply to a streamed request', async (t) => {
  const ends = [...streamEnds, { how: 'a plain reply', word: undefined, plain: true }];
  // Each case under an address of its own: a browser may send a request again on a fresh
  // connection when the first broke off.
  const address = await fakeHelper(t, (req, res) => {
    const c = ends[Number(req.url.split('/')[1])];
    if (c.plain) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(plainReply));
      return;
    }
    res.writeHead(200, ndjson);
    res.write('{"type":"started"}\n');
    c.end(res);
  });
  const { page } = await open(t, site.origin);
  for (const [i, c] of ends.entries()) {
    const r = await client(page, (c, helper, req) => c.complete(req, { helper, onProgress: () => {} }), `${address}/${i}`, completion);
    assert.equal(r.error, c.word, `${c.how}: ${JSON.stringify(r)}`);
    if (!c.word) assert.deepEqual(r.answer, { word: 'blue' });
  }
});

test('a plain reply of the wrong shape is bad_reply', async (t) => {
  const replies = [
    ['/v1/health', { helper: '1.0.0', installed: 'yes', logged_in: true }],
    ['/v1/health', { helper: '1.0.0', installed: true, logged_in: true, path: 5 }],
    ['/v1/complete', { exit: '0', output: '', result: null }],
    ['/v1/complete', { exit: 0, output: '', result: [] }],
    ['/v1/complete', [plainReply]],
  ];
  const queue = [...replies];
  const address = await fakeHelper(t, (req, res) => {
    const [route, body] = queue.shift();
    assert.equal(req.url, route);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  const { page } = await open(t, site.origin);
  for (const [route, body] of replies) {
    const r = await client(page, (c, helper, req, route) => (route === '/v1/health' ? c.health({ helper }) : c.complete(req, { helper })),
      address, completion, route);
    assert.equal(r.error, 'bad_reply', JSON.stringify(body));
  }
});

// These wait for the helper's own limits (the 30 s shortest run limit, the 90 s slot wait),
// side by side.
describe('the helper\'s time limits on the page', { concurrency: true }, () => {
  test('the example page shows timeout for a run past its time limit', async (t) => {
    const helper = await startHelper(t, { fake: { run: { sleepMs: 120_000 } } });
    const { page } = await openExample(t, helper);
    await page.locator('#timeout').fill('30');
    await page.locator('#send').click();
    // The clock counts while the run goes on.
    await page.waitForFunction(() => document.getElementById('ask-status').textContent === 'Claude Code is working… 2 s');
    const box = await wordBox(page, '#ask-error', 300_000);
    await screenshot(page, 'timeout');
    assert.equal(box.word, 'timeout');
    assert.match(box.text, /Claude did not answer within 30 s\./);
  });

  test('the example page shows busy when another request holds the only slot for 90 s', async (t) => {
    const helper = await startHelper(t, { args: [...site.helperArgs, '--parallel', '1'], fake: { run: { sleepMs: 150_000 } } });
    // The first request holds the slot until its page closes, which kills its run.
    const first = await open(t, site.origin);
    first.page.evaluate(([address, req]) => {
      fetch(`${address}/v1/complete`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' },
        body: JSON.stringify({ ...req, timeout_s: 300 }),
      }).catch(() => {});
    }, [helper.address, completion]).catch(() => {});
    await until(() => helper.completions().length === 1);

    const { page } = await openExample(t, helper);
    await page.locator('#send').click();
    await page.waitForFunction(() => document.getElementById('ask-status').textContent === 'Waiting for Claude Code, 0 requests ahead');
    await screenshot(page, 'busy-waiting');
    const box = await wordBox(page, '#ask-error', 300_000);
    await screenshot(page, 'busy');
    assert.equal(box.word, 'busy');
    assert.match(box.text, /Another request is using Claude Code/);
    assert.equal(helper.completions().length, 1);
  });
});
