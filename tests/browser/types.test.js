// helper-client.d.ts as a TypeScript page meets it: a page that uses every call compiles, and
// wrong uses are refused. The JSDoc types in helper-client.js hold for its own code. The
// package that `npm pack` makes of examples/web-page installs into a fresh project, imports
// by its name and compiles under --strict, the README's examples with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const tsc = path.join(here, 'node_modules/typescript/bin/tsc');
const strict = ['--strict', '--noEmit', '--target', 'es2022', '--lib', 'es2022,dom'];

function compile(files, options = ['--module', 'es2022', '--moduleResolution', 'bundler'], cwd = here) {
  const r = spawnSync(process.execPath, [tsc, ...strict, ...options, ...files], { cwd, encoding: 'utf8' });
  return { status: r.status, output: r.stdout + r.stderr };
}

function run(command, args, cwd) {
  const r = spawnSync(command, args, { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stdout}${r.stderr}${r.error ?? ''}`);
  return r.stdout;
}

test('a page that uses the client as its types say compiles', () => {
  const r = compile([path.join(here, 'types/uses-client.ts')]);
  assert.equal(r.status, 0, r.output);
});

// Every wrong use in the file carries @ts-expect-error: the file compiles only if each fails.
test('wrong uses do not compile: an array schema, an unknown effort or picture type, members of another word, another answer', () => {
  const r = compile([path.join(here, 'types/wrong-uses.ts')]);
  assert.equal(r.status, 0, r.output);
});

test('a call with the address first does not compile', () => {
  const r = compile([path.join(here, 'types/wrong-call.ts')]);
  assert.notEqual(r.status, 0);
  assert.match(r.output, /wrong-call\.ts\(4,\d+\): error TS2345: Argument of type 'string' is not assignable to parameter of type 'CompletionRequest'/);
});

test("the client's own code agrees with its JSDoc types", () => {
  const r = compile([path.join(repo, 'examples/web-page/helper-client.js'), '--allowJs', '--checkJs']);
  assert.equal(r.status, 0, r.output);
});

// The README's code blocks that import the package, each as a file of its own.
function readmeExamples() {
  const blocks = [];
  let block = null;
  for (const line of fs.readFileSync(path.join(repo, 'README.md'), 'utf8').split('\n')) {
    if (line.startsWith('    ') || (block && line === '')) {
      (block ??= []).push(line.slice(4));
    } else {
      if (block) blocks.push(block.join('\n'));
      block = null;
    }
  }
  if (block) blocks.push(block.join('\n'));
  return blocks.filter((b) => b.includes("from 'lumetra-claude-helper-client'"));
}

test('the packed client installs into a fresh project, imports by its name and compiles under --strict', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetra-pack-'));
  try {
    const packed = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', dir], path.join(repo, 'examples/web-page')))[0];
    assert.equal(packed.name, 'lumetra-claude-helper-client');
    // The client, its types, its licence and how to use it; not the example page.
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
      ['LICENSE', 'README.md', 'helper-client.d.ts', 'helper-client.js', 'package.json']);
    const meta = JSON.parse(fs.readFileSync(path.join(repo, 'examples/web-page/package.json'), 'utf8'));
    assert.deepEqual([meta.license, meta.type, meta.dependencies], ['MIT', 'module', undefined]);

    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    run('npm', ['install', '--offline', '--no-audit', '--no-fund', path.join(dir, packed.filename)], app);
    assert.equal(run(process.execPath, ['--input-type=module', '-e',
      "import('lumetra-claude-helper-client').then((c) => console.log(typeof c.complete, c.defaultHelper))"], app).trim(),
    'function http://127.0.0.1:47321');

    const examples = readmeExamples();
    assert.ok(examples.length >= 2, 'the README shows the client, plain and streamed');
    const files = examples.map((code, i) => {
      const file = path.join(app, `readme-${i}.ts`);
      fs.writeFileSync(file, `${code}\nexport {};\n`);
      return file;
    });
    fs.copyFileSync(path.join(here, 'types/uses-client.ts'), path.join(app, 'uses-client.ts'));
    const usesByName = path.join(app, 'uses-client.ts');
    fs.writeFileSync(usesByName, fs.readFileSync(usesByName, 'utf8').replace('../../../examples/web-page/helper-client.js', 'lumetra-claude-helper-client'));
    for (const resolution of [['--module', 'nodenext', '--moduleResolution', 'nodenext'], ['--module', 'es2022', '--moduleResolution', 'bundler']]) {
      const ok = compile([...files, usesByName], resolution, app);
      assert.equal(ok.status, 0, ok.output);
      fs.writeFileSync(path.join(app, 'wrong.ts'),
        "import { complete } from 'lumetra-claude-helper-client';\nexport const r = complete({ system: 'x', content: [], schema: [], model: 'sonnet' });\n");
      const wrong = compile([path.join(app, 'wrong.ts')], resolution, app);
      assert.match(wrong.output, /wrong\.ts\(2,\d+\): error TS2322/, wrong.output);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
