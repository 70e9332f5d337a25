// Builds the open-source acknowledgements record that the About view shows,
// from what the application really ships: the Debian packages whose
// libraries the program loads, the npm packages of the page, and the two
// noise-suppression models.
//
//   node tools/acknowledgements/generate.mjs [--program PATH] [--models DIR] [--out FILE]
//
// Without a program (nor VLMX_PROGRAM) the libraries that the native code
// links stand in for it.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describePackage, packageFields, packagesOfLibraries, programLibraries } from './native.mjs';
import { webPackages } from './web.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const packageDir = resolve(here, '../..');
const checkout = resolve(packageDir, '../../..');

const MODEL_FILES = {
  'dfn3/DeepFilterNet3_onnx.tar.gz': {
    name: 'DeepFilterNet3',
    detail: 'The trained weights of the deep-filtering noise-removal model (Strong noise removal), built into the app.',
  },
  'rnnoise/rnnoise-2017.weights': {
    name: 'RNNoise (2017 model)',
    detail: 'The trained weights of the recurrent noise-removal model (Light noise removal), built into the app.',
  },
};

// The models with their licences, from the table of the models folder's README.
export function modelEntries(modelsDir) {
  const readme = readFileSync(join(modelsDir, 'README.md'), 'utf8');
  const entries = [];
  for (const line of readme.split('\n')) {
    const cells = line.split('|').map((c) => c.trim());
    const file = cells[1]?.replace(/`/g, '');
    const known = file && MODEL_FILES[file];
    if (!known) continue;
    const sha = cells[4];
    const m = /^(.*?)\s*\(([^)]+)\)\s*$/.exec(cells[5] ?? '');
    const expr = (m ? m[1] : cells[5]).split(/\s+or\s+/i).sort().join(' OR ');
    entries.push({
      ...known,
      licence: expr,
      copyright: `Copyright the ${m ? m[2] : known.name} authors`,
      source: `${file} (sha256 ${sha})`,
    });
  }
  return entries;
}

const NOTES = [
  'Vellumix is built with the open-source components listed here. Each is used under the licence shown.',
  'Each licence text is printed once: the MIT text is followed by the copyright line of each MIT component, and one Apache-2.0 text stands for every Apache-2.0 component. Other texts list the components they cover.',
  'A copyright line marked “derived” was made from the authors named in the package manifest, because the package’s licence file has none.',
  'The native components are the Debian packages whose libraries the app loads. Their full copyright files are in /usr/share/doc/{package}/copyright, and their source is offered by Debian at the version listed.',
  'The virtual microphone is made with PulseAudio’s own modules (pactl); the app includes and installs no audio driver.',
  '“Build only” marks tools used only to build the app. They are not part of it.',
];

// Groups the shipped components' licence texts: one text per licence, with
// each component's copyright lines.
function licenceTexts(items) {
  const groups = new Map();
  for (const c of items) {
    if (!c.licenceText) continue;
    // A package without a machine-readable copyright file keeps its own text.
    const own = c.licence === 'LicenseRef-see-copyright-file';
    const key = own ? `${c.licence} ${c.name}` : c.licence;
    const g = groups.get(key) ?? { licence: c.licence, ...(own ? { title: `${c.name} copyright file` } : {}), components: [], copyright: [], text: c.licenceText };
    g.components.push(`${c.name} ${c.version}`);
    if (c.copyright.length > 0) g.copyright.push({ component: `${c.name} ${c.version}`, lines: c.copyright, derived: !!c.derived });
    groups.set(key, g);
  }
  return [...groups.values()]
    .sort((a, b) => a.licence.localeCompare(b.licence))
    .map(({ copyright, ...g }) => (copyright.length > 0 ? { ...g, copyright } : g));
}

export function buildRecord({ program = null, modelsDir, date = new Date().toISOString().slice(0, 10) } = {}) {
  const libraries = programLibraries(program);
  const owners = packagesOfLibraries(libraries);
  const names = [...new Set(owners.values())].sort();
  const fields = packageFields(names);
  const native = names.map((n) => describePackage(n, fields));
  const web = webPackages(packageDir);
  const components = [
    ...native.map((p) => ({ ecosystem: 'debian', name: p.name, version: p.version, licence: p.licence, repository: p.repository, shipped: true })),
    ...web.map((p) => ({ ecosystem: 'npm', name: p.name, version: p.version, licence: p.licence, repository: p.repository, shipped: p.shipped })),
  ];
  return {
    generatedFrom: program ? `ldd of ${program}, dpkg-query and package-lock.json` : 'the linked libraries, dpkg-query and package-lock.json',
    generated: date,
    notes: NOTES,
    models: modelEntries(modelsDir),
    licenceTexts: licenceTexts([...native, ...web.filter((p) => p.shipped)]),
    components,
    libraries: libraries.map((file) => ({ file, package: owners.get(file.slice(file.lastIndexOf('/') + 1)) ?? null })),
  };
}

function argument(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const program = argument('--program') ?? process.env.VLMX_PROGRAM ?? null;
  if (program && !existsSync(program)) throw new Error(`the program ${program} does not exist`);
  const modelsDir = argument('--models') ?? process.env.VLMX_MODELS_DIR ?? join(checkout, '../shared/models');
  const out = argument('--out') ?? join(packageDir, 'src/about/acknowledgements.json');
  const record = buildRecord({ program, modelsDir });
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, `${JSON.stringify(record)}\n`);
  const shipped = record.components.filter((c) => c.shipped).length;
  console.log(`acknowledgements: ${record.components.length} components (${shipped} shipped), ${record.licenceTexts.length} licence texts, from ${program ?? 'the linked libraries'}`);
}
