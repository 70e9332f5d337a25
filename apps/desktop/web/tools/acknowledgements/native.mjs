// The Debian packages whose shared libraries the program loads: found with
// ldd on the built program (or, without one, on the libraries the native
// code links), mapped to packages with dpkg-query, and described from their
// copyright files.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { basename } from 'node:path';

// The system libraries the native code links (CMake packages and pkg-config
// modules of libs/ and apps/), used when no built program is at hand.
export const LINKED_LIBRARIES = [
  'libpulse.so.0', 'libsndfile.so.1', 'libavformat.so', 'libavcodec.so', 'libavutil.so', 'libkissfft-float.so',
  'libicuuc.so', 'libfmt.so', 'libz.so.1', 'libssl.so.3', 'libcrypto.so.3', 'libonnx_proto.so', 'libprotobuf.so',
  'libwebkit2gtk-4.1.so.0', 'libgtk-3.so.0', 'libstdc++.so.6', 'libgcc_s.so.1', 'libc.so.6', 'libm.so.6',
];

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 });

// The resolved library files that ldd reports for one file.
export function lddLibraries(file) {
  const files = new Set();
  for (const line of run('ldd', [file]).split('\n')) {
    const m = /=>\s+(\/\S+)/.exec(line) ?? /^\s*(\/\S+)\s+\(/.exec(line);
    if (m) files.add(m[1]);
  }
  return [...files];
}

function findLibraryFile(name) {
  const cache = run('ldconfig', ['-p']);
  for (const line of cache.split('\n')) {
    const m = /^\s*(\S+) \(([^)]*)\) => (\S+)$/.exec(line);
    if (m && (m[1] === name || m[1].startsWith(`${name}.`)) && m[2].includes('x86-64')) return m[3];
  }
  for (const line of cache.split('\n')) {
    const m = /^\s*(\S+) \([^)]*\) => (\S+)$/.exec(line);
    if (m && (m[1] === name || m[1].startsWith(`${name}.`))) return m[2];
  }
  return null;
}

// Every library file the program loads, itself included where it is one.
export function programLibraries(program) {
  if (program) return lddLibraries(program);
  const files = new Set();
  for (const name of LINKED_LIBRARIES) {
    const file = findLibraryFile(name);
    if (!file) continue;
    files.add(file);
    for (const dep of lddLibraries(file)) files.add(dep);
  }
  return [...files];
}

// Library file → Debian package (without the architecture), by file name.
export function packagesOfLibraries(files) {
  const wanted = new Map(files.map((f) => [basename(f), f]));
  const owners = new Map();
  // dpkg records a library under /lib or /usr/lib, whichever the package ships.
  const patterns = files.flatMap((f) => (f.startsWith('/usr/') ? [f, f.slice(4)] : [f, `/usr${f}`]));
  let out = '';
  try {
    out = run('dpkg-query', ['-S', ...patterns]);
  } catch (e) {
    out = e.stdout?.toString() ?? '';
  }
  for (const line of out.split('\n')) {
    const m = /^([^:,]+)(?::[^:]+)?(?:, [^:]+)*: (\/.+)$/.exec(line);
    if (!m) continue;
    const file = basename(m[2]);
    if (wanted.has(file) && !owners.has(file)) owners.set(file, m[1]);
  }
  return owners;
}

// Version, homepage and source package of many packages in one query.
export function packageFields(pkgs) {
  const fields = new Map();
  if (pkgs.length === 0) return fields;
  let out = '';
  try {
    out = run('dpkg-query', ['-W', '-f=${Package}\t${Version}\t${Homepage}\t${source:Package}\n', ...pkgs]);
  } catch (e) {
    out = e.stdout?.toString() ?? '';
  }
  for (const line of out.split('\n')) {
    const [name, version, homepage, source] = line.split('\t');
    if (name && !fields.has(name)) fields.set(name, { version, homepage, source: source || name });
  }
  return fields;
}

// Reads a machine-readable copyright file: its stanzas as field maps.
export function parseCopyright(text) {
  const stanzas = [];
  for (const block of text.split(/\n\s*\n/)) {
    const fields = {};
    let key = null;
    for (const line of block.split('\n')) {
      if (/^\S[^:]*:/.test(line)) {
        const i = line.indexOf(':');
        key = line.slice(0, i).trim();
        fields[key] = line.slice(i + 1).trim();
      } else if (key && /^\s/.test(line)) {
        const t = line.trim();
        fields[key] += `\n${t === '.' ? '' : t}`;
      }
    }
    if (Object.keys(fields).length > 0) stanzas.push(fields);
  }
  return stanzas;
}

const COMMON = '/usr/share/common-licenses';
const COMMON_NAMES = { 'GPL-2': 'GPL-2', 'GPL-2+': 'GPL-2', 'GPL-3': 'GPL-3', 'GPL-3+': 'GPL-3', 'LGPL-2': 'LGPL-2', 'LGPL-2+': 'LGPL-2', 'LGPL-2.1': 'LGPL-2.1', 'LGPL-2.1+': 'LGPL-2.1', 'LGPL-3': 'LGPL-3', 'LGPL-3+': 'LGPL-3', 'Apache-2.0': 'Apache-2.0', 'MPL-2.0': 'MPL-2.0', 'GFDL-1.3': 'GFDL-1.3', 'Artistic': 'Artistic', 'CC0-1.0': 'CC0-1.0' };

// One package's entry: version, licence of its main files, copyright lines,
// homepage and the licence text.
export function describePackage(pkg, fields = packageFields([pkg])) {
  const { version = '', homepage = '', source = pkg } = fields.get(pkg) ?? {};
  const file = `/usr/share/doc/${pkg}/copyright`;
  const text = existsSync(file) ? readFileSync(file, 'utf8') : '';
  const stanzas = /^Format:/m.test(text) ? parseCopyright(text) : [];
  const main = stanzas.find((s) => s.Files && s.Files.split(/\s+/).includes('*')) ?? stanzas.find((s) => s.Files);
  const licence = main?.License?.split('\n')[0].trim() || 'LicenseRef-see-copyright-file';
  const copyright = (main?.Copyright ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  const ids = licence.split(/\s+(?:or|and|OR|AND)\s+|[(),]/).map((s) => s.trim()).filter(Boolean);
  let licenceText = '';
  const common = ids.map((id) => COMMON_NAMES[id]).find((n) => n && existsSync(`${COMMON}/${n}`));
  if (common) licenceText = readFileSync(`${COMMON}/${common}`, 'utf8');
  else {
    const standalone = stanzas.find((s) => !s.Files && s.License && ids.includes(s.License.split('\n')[0].trim()));
    licenceText = standalone ? standalone.License.split('\n').slice(1).join('\n').trim() : text.trim();
  }
  return { name: pkg, source, version, licence, copyright, repository: homepage || `https://packages.debian.org/${source}`, licenceText };
}
