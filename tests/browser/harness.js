// What the browser tests stand on: the helper program with the fake claude, an HTTPS server
// that plays the public web site (the example page and a blank page, under the allowed and a
// foreign host name), and headless Chromium that sees that site as a public address.
// One test file uses one Site and one browser (browserSuite); each test starts its own helper.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const artifacts = path.join(here, 'artifacts');
const examplePage = path.join(repo, 'examples/web-page');

// A plain `cmake -B build` build, else the one scripts/test makes.
const build = ['build', 'build/linux'].map((d) => path.join(repo, d))
  .find((d) => fs.existsSync(path.join(d, 'lumetra-claude-helper'))) ?? path.join(repo, 'build');
const helperBin = process.env.HELPER_BIN ?? path.join(build, 'lumetra-claude-helper');
const fakeClaude = process.env.FAKE_CLAUDE ?? path.join(build, 'tests/fake/claude.exe');

// The site lives on a loopback address of its own, so that marking it public cannot cover
// the helper's 127.0.0.1.
const siteAddress = '127.0.0.2';
const allowedHost = 'lumetra.app';
const foreignHost = 'foreign.test';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  throw new Error(`${name} is not on PATH`);
}

// A self-signed certificate for both host names; the browser is told to accept it.
function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync(onPath('openssl'), [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${allowedHost}`,
    '-addext', `subjectAltName=DNS:${allowedHost},DNS:${foreignHost}`,
  ], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// The public web site. Port 443 lets the helper's built-in origin apply unchanged; without
// the right to bind it, any port does and the helper is told the origin. The same site is
// served over plain HTTP too (`plainOrigin`), as a page that is not a secure context.
export class Site {
  async start() {
    this.dir = tempDir('lumetra-site-');
    this.server = https.createServer(makeCertificate(this.dir), (req, res) => this.serve(req, res));
    this.port = await this.listen(443).catch(() => this.listen(0));
    this.plain = http.createServer((req, res) => this.serve(req, res));
    await new Promise((resolve) => this.plain.listen(0, siteAddress, resolve));
    this.plainPort = this.plain.address().port;
    // Under the foreign name: the browser takes every .app address as HTTPS only.
    this.plainOrigin = `http://${foreignHost}:${this.plainPort}`;
    const suffix = this.port === 443 ? '' : `:${this.port}`;
    this.origin = `https://${allowedHost}${suffix}`;
    this.foreignOrigin = `https://${foreignHost}${suffix}`;
    this.helperArgs = this.port === 443 ? [] : ['--origin', this.origin];
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, siteAddress, () => {
        this.server.off('error', reject);
        resolve(this.server.address().port);
      });
    });
  }

  serve(req, res) {
    const url = new URL(req.url, 'https://site');
    if (url.pathname === '/blank.html') {
      res.writeHead(200, { 'Content-Type': types['.html'] });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(examplePage, path.basename(name));
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    });
  }

  async stop() {
    for (const s of [this.server, this.plain]) {
      s.closeAllConnections();
      s.close();
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export function launchBrowser(site) {
  return chromium.launch({
    executablePath: onPath('chromium'),
    headless: true,
    args: [
      `--host-resolver-rules=MAP ${allowedHost} ${siteAddress}, MAP ${foreignHost} ${siteAddress}`,
      `--ip-address-space-overrides=${siteAddress}:${site.port}=public,${siteAddress}:${site.plainPort}=public`,
      // The machine may have no internet: nothing of the browser's own should try it.
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// A fresh context for one test. `grant` gives the site the local network access permission,
// which headless Chromium otherwise denies at once; it must come before the first call.
// `deny` sets it to denied, as a user who blocked it has: the page can then read that state.
export async function openPage(browser, origin, { grant = true, deny = false, path: at = '/blank.html' } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  if (grant && !deny) await context.grantPermissions(['local-network-access'], { origin });
  const page = await context.newPage();
  if (deny) {
    // Playwright can only grant; the browser's own protocol can deny, per context.
    const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
    await (await browser.newBrowserCDPSession()).send('Browser.setPermission', {
      permission: { name: 'local-network-access' },
      setting: 'denied',
      origin,
      browserContextId: targetInfo.browserContextId,
    });
  }
  const consoleText = [];
  page.on('console', (m) => consoleText.push(m.text()));
  await page.goto(origin + at);
  return { context, page, consoleText };
}

// Ports as the C++ tests take them (tests/testutil.cpp, freePort): from [10000, 14000), below
// the range the system hands out by itself, and only by whoever holds the port 4000 above it,
// here until this process ends, so that tests running at once never share one.
const claims = [];
function listening(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen(port, '127.0.0.1', () => resolve(s));
  });
}
async function freePort() {
  const first = 10000, count = 4000, claimOffset = 4000;
  const start = Math.floor(Math.random() * count);
  for (let i = 0; i < count; i++) {
    const port = first + ((start + i) % count);
    const claim = await listening(port + claimOffset);
    if (!claim) continue;
    const probe = await listening(port);
    if (!probe) {
      claim.close();
      continue;
    }
    await new Promise((resolve) => probe.close(resolve));
    claims.push(claim.unref());
    return port;
  }
  throw new Error(`no free port from ${first} to ${first + count - 1}`);
}

const running = (child) => child.exitCode === null && child.signalCode === null;

async function waitForPort(port, child) {
  for (let i = 0; i < 500; i++) {
    if (!running(child)) throw new Error(`helper ended (${child.exitCode ?? child.signalCode})`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`helper did not listen on ${port}`);
}

// The one result event line the fake prints for a completion.
export const resultEvent = {
  type: 'result',
  subtype: 'success',
  is_error: false,
  result: '{"word":"blue"}',
  structured_output: { word: 'blue' },
  duration_ms: 1234,
};

// The helper program on a free port with the fake claude, which answers health and prints
// `resultEvent` for every completion; what each run of the fake was given is in `runs()`.
// `args` replaces the site's origin options; `claude` another program path.
export class Helper {
  async start(site, { args = site.helperArgs, claude = fakeClaude } = {}) {
    this.dir = tempDir('lumetra-helper-');
    const fake = path.join(this.dir, 'fake');
    const tmp = path.join(this.dir, 'tmp');
    fs.mkdirSync(tmp);
    this.script('version', { stdout: '2.1.3 (Claude Code)\n' });
    this.script('auth', { stdout: '{"loggedIn":true,"authMethod":"claude.ai"}\n' });
    this.script('run', {
      stdout: `{"type":"system","subtype":"init"}\n${JSON.stringify(resultEvent)}\n`,
      stderr: 'fake claude: done\n',
    });
    this.port = await freePort();
    this.address = `http://127.0.0.1:${this.port}`;
    // Without XDG_RUNTIME_DIR the helper's work folder is its own in the test's temporary
    // folder, where a test can look into it or plant something in its place.
    const { XDG_RUNTIME_DIR: _runtime, ...env } = process.env;
    this.workdir = path.join(tmp, `lumetra-claude-helper-${process.getuid()}`);
    this.child = spawn(helperBin, ['--port', String(this.port), '--claude', claude, ...args], {
      env: { ...env, FAKE_CLAUDE_DIR: fake, TMPDIR: tmp },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.log = '';
    this.child.stderr.on('data', (d) => (this.log += d));
    await waitForPort(this.port, this.child);
    return this;
  }

  // How the fake behaves for one of its modes ("run", "version", "auth"); `sleepMs` before
  // it reads its input and answers; with `gate`, it holds the run until `openGate()`. After
  // its input it writes each of `events` as a line; with `stepped`, event i > 0 only once
  // `openStep(i)`; then `stdout`.
  script(mode, { stdout = '', stderr = '', exit = 0, sleepMs = 0, gate = false, events = [], stepped = false }) {
    const d = path.join(this.dir, 'fake', 'script', mode);
    fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, 'gate'), gate ? '1' : '0');
    fs.writeFileSync(path.join(d, 'events'), events.map((e) => `${typeof e === 'string' ? e : JSON.stringify(e)}\0`).join(''));
    fs.writeFileSync(path.join(d, 'step_events'), stepped ? '1' : '0');
    fs.writeFileSync(path.join(d, 'sleep_before_ms'), String(sleepMs));
    fs.writeFileSync(path.join(d, 'stdout'), stdout);
    fs.writeFileSync(path.join(d, 'stderr'), stderr);
    fs.writeFileSync(path.join(d, 'exit'), String(exit));
  }

  // Every start of the fake so far: its mode, its arguments, the standard input it read and its
  // process id.
  runs() {
    const rec = path.join(this.dir, 'fake', 'rec');
    const out = [];
    for (let n = 0; fs.existsSync(path.join(rec, String(n))); n++) {
      const read = (item) => {
        try {
          return fs.readFileSync(path.join(rec, String(n), item), 'utf8');
        } catch {
          return undefined;
        }
      };
      out.push({ mode: read('mode'), argv: read('argv')?.split('\0').slice(0, -1), stdin: read('stdin'), pid: Number(read('pid')) });
    }
    return out;
  }

  openGate() {
    fs.writeFileSync(path.join(this.dir, 'fake', 'gate-open'), '1');
  }

  openStep(i) {
    fs.writeFileSync(path.join(this.dir, 'fake', `step-${i}`), '1');
  }

  completions() {
    return this.runs().filter((r) => r.mode === 'run');
  }

  // Runs still going when the helper is ended from outside outlive it, so the fakes it
  // started are ended here too.
  async stop() {
    if (running(this.child)) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
    for (const { pid } of this.runs()) {
      try {
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(fakeClaude)) process.kill(pid, 'SIGKILL');
      } catch {}
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A test file's site and browser, started before its first test and stopped after its last,
// and what a test starts on them: helpers and browser contexts, each ended when its test ends.
export function browserSuite() {
  const suite = {
    site: new Site(),
    browser: undefined,

    // A helper for test `t`; `fake` scripts the fake's modes, the rest goes to Helper.start.
    async startHelper(t, { fake = {}, ...options } = {}) {
      const helper = await new Helper().start(suite.site, options);
      t.after(() => helper.stop());
      for (const [mode, script] of Object.entries(fake)) helper.script(mode, script);
      return helper;
    },

    // A page of `origin` in a fresh context for test `t`, as openPage makes it.
    async open(t, origin, options) {
      const opened = await openPage(suite.browser, origin, options);
      t.after(() => opened.context.close());
      return opened;
    },
  };
  before(async () => {
    await suite.site.start();
    suite.browser = await launchBrowser(suite.site);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.site.stop();
  });
  return suite;
}
