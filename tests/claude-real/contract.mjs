// The helper against the real Claude Code, as a page would call it: health and one completion,
// not logged in, with a fresh home folder, inside a network namespace with loopback only (the
// caller's `unshare -n`). Each folder given is an npm install of @anthropic-ai/claude-code: one
// whose install script ran, one where it did not (--ignore-scripts), where the helper must run
// the platform package's program. Exits non-zero on the first difference.
//   node contract.mjs HELPER_BIN scripts=DIR no-scripts=DIR
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [helperBin, ...installs] = process.argv.slice(2);
const origin = 'https://contract.test';

function fail(message) {
  console.error(`contract: FAILED: ${message}`);
  process.exit(1);
}

function check(ok, message) {
  if (!ok) fail(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 500; i++) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  fail(`the helper did not listen on port ${port}`);
}

// The platform package's program that npm installed beside the package (npm hoists it).
function platformProgram(dir) {
  const scope = path.join(dir, 'node_modules', '@anthropic-ai');
  const names = fs.readdirSync(scope).filter((n) => n.startsWith('claude-code-linux-'));
  check(names.length > 0, `no platform package in ${scope}`);
  return path.join(fs.realpathSync(scope), names.sort()[0], 'claude');
}

function isElf(file) {
  const head = Buffer.alloc(4);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, head, 0, 4, 0);
  } finally {
    fs.closeSync(fd);
  }
  return head.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
}

async function contract(kind, dir) {
  const bin = path.join(dir, 'node_modules', '.bin');
  const found = path.join(bin, 'claude');
  const placeholder = path.join(dir, 'node_modules', '@anthropic-ai', 'claude-code', 'bin',
    'claude.exe');
  const native = platformProgram(dir);
  check(isElf(placeholder) === (kind === 'scripts'),
    `${kind}: bin/claude.exe is ${isElf(placeholder) ? '' : 'not '}the native program`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'claude-contract-home-'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'claude-contract-tmp-'));
  // Only what a user's session has: nothing that could log the program in.
  const env = {
    PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, HOME: home, TMPDIR: tmp, LANG: 'C.UTF-8',
  };
  // The version exactly as the program prints it.
  const version = execFileSync(native, ['--version'], { env, encoding: 'utf8' }).split('\n')[0]
    .trim();
  check(/^\d+\.\d+\.\d+ \(Claude Code\)$/.test(version), `${kind}: --version printed "${version}"`);

  const port = await freePort();
  const helper = spawn(helperBin, ['--port', String(port), '--origin', origin],
    { env, stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    await waitForPort(port);
    const base = `http://127.0.0.1:${port}`;
    const health = await (await fetch(`${base}/v1/health`, { headers: { Origin: origin } })).json();
    const wantPath = kind === 'scripts' ? found : native;
    const want = { helper: '1.0.0', installed: true, logged_in: false, path: wantPath, version };
    // Not logged in, `auth status` exits 1: no auth_method then; a version that exits 0 would
    // give one, which is not the contract's business.
    delete health.auth_method;
    check(JSON.stringify(health) === JSON.stringify(want),
      `${kind}: health ${JSON.stringify(health)}, expected ${JSON.stringify(want)}`);

    const body = {
      system: 'Answer in one word.',
      content: [{ type: 'text', text: 'Say hello.' }],
      schema: { type: 'object', properties: { answer: { type: 'string' } } },
      model: 'sonnet',
      effort: 'xhigh',
      timeout_s: 60,
    };
    const res = await fetch(`${base}/v1/complete`, {
      method: 'POST',
      headers: { Origin: origin, 'Content-Type': 'application/json', 'X-Lumetra-Helper': '1' },
      body: JSON.stringify(body),
    });
    const reply = await res.json();
    const shown = JSON.stringify(reply).slice(0, 2000);
    check(res.status === 200, `${kind}: completion status ${res.status}: ${shown}`);
    check(reply.exit === 1, `${kind}: completion exit ${reply.exit}: ${shown}`);
    check(reply.result && reply.result.type === 'result' && reply.result.is_error === true,
      `${kind}: no result event with is_error true: ${shown}`);
    const unknown = (reply.output ?? '').split('\n')
      .filter((l) => /unknown (option|argument|command)|unrecognized|invalid (option|argument)/i
        .test(l));
    check(unknown.length === 0, `${kind}: claude refused an argument: ${unknown.join(' | ')}`);
    console.log(`contract: ${kind}: ${version} at ${wantPath}: health and completion as agreed`);
  } finally {
    helper.kill('SIGTERM');
    await new Promise((r) => (helper.exitCode !== null ? r() : helper.once('exit', r)));
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

for (const arg of installs) {
  const [kind, dir] = arg.split('=');
  await contract(kind, path.resolve(dir));
}
