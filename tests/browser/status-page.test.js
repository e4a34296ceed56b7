// The helper's own page, for a person who opens its address in the browser: a navigation to
// "/" shows name, version, origins and Claude Code's state under a strict policy; every other
// request to "/" (a program, a page's no-cors probe) gets the JSON reply as before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { artifacts, browserSuite } from './harness.js';

const suite = browserSuite();
const { site, open } = suite;

// A helper whose fake reports `login` as its login state.
const startHelper = (t, login) =>
  suite.startHelper(t, { fake: { auth: { stdout: JSON.stringify(login) + '\n' } } });

// The helper's page as the browser shows it, with what the browser said about it.
async function visit(t, address, shot) {
  const context = await suite.browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const consoleText = [];
  page.on('console', (m) => consoleText.push(m.text()));
  const res = await page.goto(address + '/');
  if (shot) {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, shot), fullPage: true });
  }
  return { page, res, consoleText };
}

function plainGet(address) {
  return new Promise((resolve, reject) => {
    http.get(address + '/', (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    }).on('error', reject);
  });
}

const rootJSON = '{"helper":"1.0.0","name":"lumetra Claude helper"}\n';

test('a navigation to the helper shows its page: name, version, origins, Claude Code ready', async (t) => {
  const helper = await startHelper(t, { loggedIn: true, authMethod: 'claude.ai' });
  const { page, res, consoleText } = await visit(t, helper.address, 'status-page.png');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
  assert.match(res.headers()['content-security-policy'], /^default-src 'none';/);
  assert.equal(await page.title(), 'lumetra Claude helper');
  const text = await page.locator('main').innerText();
  assert.match(text, /Version 1\.0\.0, running on http:\/\/127\.0\.0\.1:\d+\./);
  assert.ok(text.includes(site.origin), text);
  assert.match(text, /Version\s+2\.1\.3 \(Claude Code\)/);
  assert.match(text, /Logged in\s+yes \(claude\.ai\)/);
  assert.match(text, /Claude Code is ready/);
  // The policy lets the page's own style sheet apply and nothing else run.
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), 'rgb(34, 34, 34)');
  assert.equal(await page.locator('script').count(), 0);
  assert.deepEqual(consoleText.filter((t) => /Content Security Policy/i.test(t)), []);
});

test('the page says what to do when Claude Code is not logged in', async (t) => {
  const helper = await startHelper(t, { loggedIn: false });
  const { page } = await visit(t, helper.address, 'status-page-logged-out.png');
  const bad = await page.locator('p.bad').allInnerTexts();
  assert.equal(bad.length, 1, bad.join('\n'));
  assert.match(bad[0], /^Claude Code is not logged in: open a terminal, run claude and log in/);
});

test('a program and a page\'s no-cors probe still get the JSON reply', async (t) => {
  const helper = await startHelper(t, { loggedIn: true });
  assert.deepEqual(await plainGet(helper.address),
    { status: 200, type: 'application/json; charset=utf-8', body: rootJSON });

  const { context, page } = await open(t, site.origin);
  const cdp = await context.newCDPSession(page);
  const answered = new Promise((resolve) => {
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.startsWith(helper.address)) resolve(e.response.mimeType);
    });
  });
  await cdp.send('Network.enable');
  const type = await page.evaluate(async (url) => (await fetch(url, { mode: 'no-cors' })).type, helper.address + '/');
  assert.equal(type, 'opaque');
  assert.equal(await answered, 'application/json');
});
