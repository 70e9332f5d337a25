import { describe, expect, test } from 'vitest';
import { licenceClipboardText, textSummary, visibleComponents, type Acknowledgements, type Component } from '../../src/about/record';

const component = (name: string, licence: string, shipped = true): Component => ({ ecosystem: 'npm', name, version: '1.0.0', licence, repository: `https://example.org/${name}`, shipped });
const components = [component('preact', 'MIT'), component('libfoo', 'Apache-2.0 OR MIT'), component('apache-tool', 'ISC'), component('vite', 'MIT', false)];

describe('acknowledgements', () => {
  test.each([
    ['', false, ['preact', 'libfoo', 'apache-tool']],
    ['  APACHE ', false, ['libfoo', 'apache-tool']],
    ['mit', true, ['preact', 'libfoo', 'vite']],
    ['nothing', true, []],
  ])('query %j (build tools %s)', (query, buildOnly, names) => {
    expect(visibleComponents(components, query, buildOnly).map((c) => c.name)).toEqual(names);
  });

  test('a text names up to six components, else counts them', () => {
    const names = (n: number) => Array.from({ length: n }, (_, i) => `c${i} 1.0`);
    expect(textSummary({ licence: 'MIT', components: names(3), text: '' })).toBe('MIT: c0 1.0, c1 1.0, c2 1.0');
    expect(textSummary({ licence: 'MIT', title: 'MIT License', components: names(7), text: '' })).toBe('MIT License: 7 components');
  });

  test('the clipboard text lists notes, models, texts with copyright lines and the shipped components', () => {
    const record: Acknowledgements = {
      generatedFrom: 'x',
      generated: '',
      notes: ['Note one.'],
      models: [{ name: 'Model', detail: 'Weights.', licence: 'BSD-3-Clause', copyright: 'Copyright the authors', source: 'm.bin' }],
      licenceTexts: [{ licence: 'MIT', components: ['preact 1.0.0'], copyright: [{ component: 'preact 1.0.0', lines: ['Copyright A'], derived: true }], text: 'MIT TEXT' }],
      components,
    };
    expect(licenceClipboardText(record, 'Vellumix').split('\n')).toEqual([
      'Vellumix: third-party licences',
      '',
      'Note one.',
      '',
      'Model',
      'BSD-3-Clause. Copyright the authors',
      'Weights.',
      'Source: m.bin',
      '',
      'Licence texts (each printed once):',
      '',
      '--- MIT: preact 1.0.0 ---',
      'Copyright notices of the components:',
      'preact 1.0.0: Copyright A (derived from the manifest authors; no copyright line in its licence file)',
      '',
      'MIT TEXT',
      '',
      'Components (3 shipped in the app):',
      'preact 1.0.0 | MIT | https://example.org/preact',
      'libfoo 1.0.0 | Apache-2.0 OR MIT | https://example.org/libfoo',
      'apache-tool 1.0.0 | ISC | https://example.org/apache-tool',
    ]);
  });
});
