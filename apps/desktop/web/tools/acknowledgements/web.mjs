// The npm packages of the page: those in the bundle (the lock file's runtime
// packages) and the build tools, with their licence files.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

function licenceFile(dir) {
  if (!existsSync(dir)) return '';
  const name = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  return name ? readFileSync(join(dir, name), 'utf8') : '';
}

function repositoryOf(manifest, name) {
  const r = manifest.repository;
  const url = typeof r === 'string' ? r : r?.url ?? '';
  const clean = url.replace(/^git\+/, '').replace(/\.git$/, '').replace(/^git:\/\//, 'https://');
  if (/^[\w.-]+\/[\w.-]+$/.test(clean)) return `https://github.com/${clean}`;
  return clean || `https://www.npmjs.com/package/${name}`;
}

function authorsOf(manifest) {
  const a = manifest.author;
  const names = [typeof a === 'string' ? a : a?.name, ...(manifest.contributors ?? []).map((c) => (typeof c === 'string' ? c : c?.name))];
  return names.filter(Boolean).map((n) => n.replace(/\s*[<(].*$/, '').trim());
}

// Every package of the lock file; `shipped` for those the page bundle holds.
export function webPackages(packageDir) {
  const lock = JSON.parse(readFileSync(join(packageDir, 'package-lock.json'), 'utf8'));
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (path === '' || !path.includes('node_modules/')) continue;
    const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
    const dir = join(packageDir, path);
    const manifestFile = join(dir, 'package.json');
    const manifest = existsSync(manifestFile) ? JSON.parse(readFileSync(manifestFile, 'utf8')) : {};
    const text = licenceFile(dir);
    const lines = text.split('\n').map((l) => l.trim()).filter((l) => /^(copyright|\(c\)|©)/i.test(l));
    const authors = authorsOf(manifest);
    out.push({
      name,
      version: entry.version ?? manifest.version ?? '',
      licence: entry.license ?? manifest.license ?? 'UNKNOWN',
      repository: repositoryOf(manifest, name),
      shipped: !entry.dev,
      copyright: lines.length > 0 ? lines : authors.length > 0 ? [`Copyright (c) ${authors.join(', ')}`] : [],
      derived: lines.length === 0 && authors.length > 0,
      licenceText: text.trim(),
    });
  }
  return out;
}
