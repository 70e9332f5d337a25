// The acknowledgements record that the build generates, the component
// filter of the About view, and the licence text it copies.
export interface ModelEntry {
  name: string;
  detail: string;
  licence: string;
  copyright: string;
  source: string;
}
export interface CopyrightEntry {
  component: string;
  lines: string[];
  derived: boolean;
}
export interface LicenceText {
  licence: string;
  title?: string;
  components: string[];
  copyright?: CopyrightEntry[];
  text: string;
}
export interface Component {
  ecosystem: 'debian' | 'npm';
  name: string;
  version: string;
  licence: string;
  repository: string;
  shipped: boolean;
}
export interface Acknowledgements {
  generatedFrom: string;
  generated: string;
  notes: string[];
  models: ModelEntry[];
  licenceTexts: LicenceText[];
  components: Component[];
}

export const ECOSYSTEM_LABELS: Record<Component['ecosystem'], string> = { debian: 'Debian package', npm: 'npm package (page)' };
export const DERIVED_NOTE = '(derived from the manifest authors; no copyright line in its licence file)';

export function visibleComponents(components: readonly Component[], query: string, buildOnly: boolean): Component[] {
  const q = query.trim().toLowerCase();
  return components.filter(
    (c) => (c.shipped || buildOnly) && (q === '' || c.name.toLowerCase().includes(q) || c.licence.toLowerCase().includes(q)),
  );
}

export function textSummary(t: LicenceText): string {
  const list = t.components.length <= 6 ? t.components.join(', ') : `${t.components.length} components`;
  return `${t.title ?? t.licence}: ${list}`;
}

const copyrightLine = (e: CopyrightEntry) => `${e.component}: ${e.lines.join(' ')}${e.derived ? ` ${DERIVED_NOTE}` : ''}`;

export function licenceClipboardText(r: Acknowledgements, product: string): string {
  const lines = [`${product}: third-party licences`, ''];
  for (const n of r.notes) lines.push(n, '');
  for (const m of r.models) lines.push(m.name, `${m.licence}. ${m.copyright}`, m.detail, `Source: ${m.source}`, '');
  if (r.licenceTexts.length > 0) {
    lines.push('Licence texts (each printed once):', '');
    for (const t of r.licenceTexts) {
      lines.push(`--- ${textSummary(t)} ---`);
      if (t.copyright && t.copyright.length > 0) lines.push('Copyright notices of the components:', ...t.copyright.map(copyrightLine), '');
      lines.push(t.text, '');
    }
  }
  const shipped = r.components.filter((c) => c.shipped);
  lines.push(`Components (${shipped.length} shipped in the app):`);
  for (const c of shipped) lines.push(`${c.name} ${c.version} | ${c.licence} | ${c.repository}`);
  return lines.join('\n');
}

export { copyrightLine };
