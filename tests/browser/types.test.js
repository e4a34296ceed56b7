// helper-client.d.ts as a TypeScript page meets it: a page that uses every call compiles, and
// a call in the older form (the address first) is refused. The JSDoc types in helper-client.js
// hold for its own code.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, 'node_modules/typescript/bin/tsc');

function compile(file, ...options) {
  const r = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--target', 'es2022', '--module', 'es2022',
    '--moduleResolution', 'bundler', '--lib', 'es2022,dom', ...options, path.resolve(here, 'types', file)], { encoding: 'utf8' });
  return { status: r.status, output: r.stdout + r.stderr };
}

test('a page that uses the client as its types say compiles', () => {
  const r = compile('uses-client.ts');
  assert.equal(r.status, 0, r.output);
});

test('a call with the address first does not compile', () => {
  const r = compile('wrong-call.ts');
  assert.notEqual(r.status, 0);
  assert.match(r.output, /wrong-call\.ts\(4,\d+\): error TS2345: Argument of type 'string' is not assignable to parameter of type 'CompletionRequest'/);
});

test("the client's own code agrees with its JSDoc types", () => {
  const r = compile('../../../examples/web-page/helper-client.js', '--allowJs', '--checkJs');
  assert.equal(r.status, 0, r.output);
});
