// The acknowledgements generator against the real system: every shared
// library the built program loads belongs to a listed Debian package (checked
// with ldd when the program has been built), and every npm package of the
// page bundle is listed as shipped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, test } from 'node:test';
import { buildRecord, packageDir } from '../../tools/acknowledgements/generate.mjs';

const checkout = resolve(packageDir, '../../..');
const modelsDir = process.env.VLMX_MODELS_DIR ?? join(checkout, '../shared/models');

// The built program: VLMX_PROGRAM, else build*/<tree>/apps/desktop/shell/app/vellumix.
function builtProgram() {
  if (process.env.VLMX_PROGRAM) return process.env.VLMX_PROGRAM;
  for (const top of readdirSync(checkout).filter((d) => /^build/.test(d))) {
    const trees = [join(checkout, top), ...readdirSync(join(checkout, top), { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => join(checkout, top, e.name))];
    for (const tree of trees) {
      const file = join(tree, 'apps/desktop/shell/app/vellumix');
      if (existsSync(file)) return file;
    }
  }
  return null;
}

// Library file → owning package, from one dpkg query over both spellings
// of every path (/lib and /usr/lib).
function owners(files) {
  const paths = files.flatMap((f) => [f, f.startsWith('/usr/') ? f.slice(4) : `/usr${f}`]);
  let out = '';
  try {
    out = execFileSync('dpkg-query', ['-S', ...paths], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    out = e.stdout?.toString() ?? '';
  }
  const byPath = new Map(out.split('\n').filter(Boolean).map((l) => [l.slice(l.indexOf(': ') + 2), l.split(':')[0]]));
  return new Map(files.map((f) => [f, byPath.get(f) ?? byPath.get(f.startsWith('/usr/') ? f.slice(4) : `/usr${f}`) ?? null]));
}

function lddFiles(program) {
  return execFileSync('ldd', [program], { encoding: 'utf8' })
    .split('\n')
    .map((l) => /=>\s+(\/\S+)/.exec(l)?.[1])
    .filter(Boolean);
}

const program = builtProgram();

describe('acknowledgements generator', () => {
  test(
    'every library that ldd reports for the built program is a listed Debian package',
    { skip: program ? false : 'skipped: the program vellumix has not been built in this checkout (set VLMX_PROGRAM to check one)' },
    () => {
      const record = buildRecord({ program, modelsDir });
      const listed = new Set(record.components.filter((c) => c.ecosystem === 'debian' && c.shipped).map((c) => c.name));
      const files = lddFiles(program);
      assert.ok(files.length > 10, `ldd found ${files.length} libraries`);
      const missing = [...owners(files)].filter(([, pkg]) => !pkg || !listed.has(pkg));
      assert.deepEqual(missing, []);
      console.log(`ldd check: ${files.length} libraries of ${program}, ${listed.size} Debian packages listed`);
    },
  );

  test('without a program the linked libraries stand in, and every bundled npm package is listed as shipped', () => {
    const record = buildRecord({ modelsDir });
    const debian = record.components.filter((c) => c.ecosystem === 'debian');
    for (const pkg of ['libpulse0', 'libfmt9', 'libstdc++6', 'libc6']) assert.ok(debian.some((c) => c.name === pkg), pkg);
    const lock = JSON.parse(readFileSync(join(packageDir, 'package-lock.json'), 'utf8'));
    const runtime = Object.entries(lock.packages).filter(([p, e]) => p !== '' && !e.dev).map(([p]) => p.slice(p.lastIndexOf('node_modules/') + 13));
    const shipped = record.components.filter((c) => c.ecosystem === 'npm' && c.shipped).map((c) => c.name);
    assert.deepEqual(shipped.sort(), runtime.sort());
    assert.ok(runtime.includes('preact'));
    assert.deepEqual(record.models.map((m) => [m.name, m.licence]), [['DeepFilterNet3', 'Apache-2.0 OR MIT'], ['RNNoise (2017 model)', 'BSD-3-Clause']]);
    for (const t of record.licenceTexts) assert.ok(t.text.length > 0, t.licence);
  });
});
