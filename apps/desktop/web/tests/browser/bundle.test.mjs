// The built page keeps to the content-security policy by construction: no
// inline script, no evaluation of strings as code, every script from the
// page's own files, and the two on-demand parts split off with hashed names.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { packageDir } from './harness.mjs';

const dist = join(packageDir, 'dist');

test('index.html has no inline script and loads only its own hashed files', async () => {
  const html = await readFile(join(dist, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.ok(scripts.length >= 1);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /src="\/assets\/[\w-]+-[\w-]{8}\.js"/);
    assert.equal(body.trim(), '');
  }
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'inline event handler');
  assert.match(html, /<p class="boot-note"[^>]*>Starting Vellumix…<\/p>/);
});

test('no built script evaluates strings as code', async () => {
  const assets = await readdir(join(dist, 'assets'));
  const scripts = assets.filter((f) => f.endsWith('.js'));
  assert.ok(scripts.some((f) => f.startsWith('selftest-')), 'the self-test is its own chunk');
  for (const file of scripts) {
    let text = await readFile(join(dist, 'assets', file), 'utf8');
    // The self-test probes that the policy refuses this, once, on purpose.
    if (file.startsWith('selftest-')) text = text.replace(/(new )?Function\(\s*["'`]return 1["'`]\s*\)/, '');
    assert.doesNotMatch(text, /\beval\s*\(|new Function\s*\(|\bFunction\s*\(\s*["'`]/, file);
    assert.doesNotMatch(text, /setTimeout\(\s*["'`]|setInterval\(\s*["'`]/, file);
  }
});
