// The helper as a public web page meets it in a real browser: headless Chromium loads pages
// over HTTPS from a public address and calls the helper on 127.0.0.1, which runs the fake
// claude. A failed fetch looks the same to a page whatever the cause, so where the cause
// matters the tests read the browser's console.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserSuite, resultEvent } from './harness.js';

const { site, startHelper, open } = browserSuite();

const completion = {
  system: 'Answer in one word.',
  content: [{ type: 'text', text: 'What colour is the sky?' }],
  schema: { type: 'object', properties: { word: { type: 'string' } }, required: ['word'] },
  model: 'sonnet',
  effort: 'low',
  timeout_s: 60,
};

// fetch() from inside the page; a network error comes back as { failed: message }.
function pageFetch(page, url, init = {}) {
  return page.evaluate(
    async ([url, init]) => {
      try {
        const res = await fetch(url, init);
        return { status: res.status, body: await res.json() };
      } catch (e) {
        return { failed: String(e) };
      }
    },
    [url, init],
  );
}

const pageHeaders = { 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' };
const post = (body, headers = pageHeaders) => ({ method: 'POST', headers, body: JSON.stringify(body) });

// The preflights the browser sends, with the status of each answer, from its own network log
// (page request events do not show them).
async function watchPreflights(context, page) {
  const seen = new Map();
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') seen.set(e.requestId, { headers: e.request.headers });
  });
  cdp.on('Network.responseReceived', (e) => {
    if (!seen.has(e.requestId)) return;
    const headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    Object.assign(seen.get(e.requestId), { status: e.response.status, answer: headers });
  });
  await cdp.send('Network.enable');
  return () => [...seen.values()];
}

test('the allowed origin reads health and completions after one cached preflight', async (t) => {
  const helper = await startHelper(t);
  const { context, page } = await open(t, site.origin);
  const preflights = await watchPreflights(context, page);

  const h = await pageFetch(page, `${helper.address}/v1/health`);
  assert.equal(h.status, 200);
  assert.deepEqual(
    { installed: h.body.installed, logged_in: h.body.logged_in, version: h.body.version },
    { installed: true, logged_in: true, version: '2.1.3 (Claude Code)' },
  );

  const first = await pageFetch(page, `${helper.address}/v1/complete`, post(completion));
  assert.equal(first.status, 200);
  assert.deepEqual(first.body.result, resultEvent);
  assert.equal(first.body.exit, 0);
  assert.match(first.body.output, /fake claude: done/);

  const [preflight, ...more] = preflights();
  assert.equal(more.length, 0);
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers['Origin'], site.origin);
  assert.equal(preflight.headers['Access-Control-Request-Method'], 'POST');
  assert.equal(preflight.headers['Access-Control-Request-Headers'], 'content-type,x-lumetra-helper');
  assert.equal(preflight.answer['access-control-allow-origin'], site.origin);
  assert.equal(preflight.answer['access-control-allow-methods'], 'GET, POST, OPTIONS');
  assert.equal(preflight.answer['access-control-allow-headers'], 'Content-Type, X-Lumetra-Helper');
  // Without a max age the browser would keep the answer for only a few seconds; the next
  // completion below would go straight out all the same, so only this proves the 600.
  assert.equal(preflight.answer['access-control-max-age'], '600');

  // The helper lets the browser keep the preflight's answer, so the next one goes straight out.
  const second = await pageFetch(page, `${helper.address}/v1/complete`, post(completion));
  assert.equal(second.status, 200);
  assert.equal(preflights().length, 1);
  assert.equal(helper.completions().length, 2);
});

test('a foreign origin gets a network error and the helper does no work', async (t) => {
  const helper = await startHelper(t);
  // Granted, so that what refuses it is the helper's origin check and not the permission.
  const { page, consoleText } = await open(t, site.foreignOrigin);

  // Health is a simple request: the browser sends it without asking first.
  const h = await pageFetch(page, `${helper.address}/v1/health`);
  const c = await pageFetch(page, `${helper.address}/v1/complete`, post(completion));
  assert.match(h.failed, /Failed to fetch/);
  assert.match(c.failed, /Failed to fetch/);

  const cors = consoleText.filter((t) => t.includes(`from origin '${site.foreignOrigin}'`));
  assert.equal(cors.length, 2, consoleText.join('\n'));
  assert.match(cors[0], /No 'Access-Control-Allow-Origin' header/);
  assert.match(cors[1], /Response to preflight request doesn't pass access control check/);
  assert.deepEqual(helper.runs(), []);
});

test('a completion without the custom header gets the readable header refusal', async (t) => {
  const helper = await startHelper(t);
  const { page } = await open(t, site.origin);
  const r = await pageFetch(page, `${helper.address}/v1/complete`,
    post(completion, { 'Content-Type': 'application/json' }));
  assert.deepEqual(r, { status: 403, body: { error: 'header', message: 'Missing X-Lumetra-Helper.' } });
  assert.deepEqual(helper.completions(), []);
});

// Proves the site counts as public: only then does the browser ask for the permission.
test('without the local network permission the page cannot reach the helper', async (t) => {
  const helper = await startHelper(t);
  const { page, consoleText } = await open(t, site.origin, { grant: false });
  const h = await pageFetch(page, `${helper.address}/v1/health`);
  assert.match(h.failed, /Failed to fetch/);
  assert.ok(
    consoleText.some((t) => t.includes('Permission was denied for this request to access the `loopback` address space')),
    consoleText.join('\n'),
  );
  assert.deepEqual(helper.runs(), []);
});
