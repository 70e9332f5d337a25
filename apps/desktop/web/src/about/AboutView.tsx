// The open-source acknowledgements: notices, models, licence texts and the
// searchable component table, with the licence text to copy.
import { useRef, useState } from 'preact/hooks';
import { BrandMark } from '../widgets/BrandMark';
import { copyText } from '../widgets/copyText';
import { copyrightLine, DERIVED_NOTE, ECOSYSTEM_LABELS, licenceClipboardText, textSummary, visibleComponents, type Acknowledgements } from './record';

const COPIED = 'Licence text copied to the clipboard.';
const MANUAL = 'Could not copy automatically. The text is shown below: select it and copy it.';

export function AboutView({ record, product }: { record: Acknowledgements; product: string }) {
  const [query, setQuery] = useState('');
  const [buildOnly, setBuildOnly] = useState(false);
  const [status, setStatus] = useState('');
  const [manual, setManual] = useState('');
  const area = useRef<HTMLTextAreaElement>(null);
  const rows = visibleComponents(record.components, query, buildOnly);

  const copy = async () => {
    const text = licenceClipboardText(record, product);
    if (await copyText(text)) {
      setManual('');
      setStatus(COPIED);
      return;
    }
    setManual(text);
    setStatus(MANUAL);
    requestAnimationFrame(() => {
      area.current?.focus();
      area.current?.select();
    });
  };

  return (
    <div class="page-body about" data-testid="about-view">
      <section class="card about-head" aria-label="About">
        <span data-testid="about-brand">
          <BrandMark size={56} variant="large" />
        </span>
        <div>
          <strong>{product}</strong>
          <p class="hint">Noise removal for your microphone.</p>
        </div>
      </section>
      <section class="card" aria-labelledby="about-ack-title">
        <div class="setting-row">
          <div class="setting-text">
            <h2 id="about-ack-title">Open-source acknowledgements</h2>
            <span class="hint">The software and models {product} is built with, and their licences.</span>
          </div>
          <button type="button" data-testid="about-copy" onClick={() => void copy()}>
            Copy licence text
          </button>
        </div>
        <div class="visually-hidden" aria-live="polite" data-testid="about-status">
          {status}
        </div>
        {status && (
          <p class="notice tone-accent" data-testid="about-status-visible">
            {status}
          </p>
        )}
        {manual && (
          <label class="stacked-label">
            Licence text to copy
            <textarea ref={area} rows={10} readOnly data-testid="about-manual" value={manual} />
          </label>
        )}
      </section>
      <section class="card" aria-labelledby="about-notes-title">
        <h2 id="about-notes-title">Notices</h2>
        {record.notes.map((n) => (
          <p key={n}>{n}</p>
        ))}
      </section>
      <section class="card" data-testid="about-models" aria-labelledby="about-models-title">
        <h2 id="about-models-title">Noise-suppression models</h2>
        {record.models.map((m) => (
          <div key={m.name}>
            <h3>{m.name}</h3>
            <p>{m.detail}</p>
            <p class="hint">
              {m.licence} · {m.copyright} · Source: <code>{m.source}</code>
            </p>
          </div>
        ))}
      </section>
      {record.licenceTexts.length > 0 && (
        <section class="card" data-testid="about-texts" aria-labelledby="about-texts-title">
          <h2 id="about-texts-title">Licence texts</h2>
          <p class="hint">Full licence texts for the components that need them in binary distributions. Each text is printed once. Under MIT, the copyright line of each component comes from its own licence file.</p>
          {record.licenceTexts.map((t) => (
            <details class="faq" key={`${t.licence} ${t.title ?? ''}`}>
              <summary>{textSummary(t)}</summary>
              {t.copyright && t.copyright.length > 0 && (
                <ul class="plain-list" data-testid="about-copyrights">
                  {t.copyright.map((e) => (
                    <li key={e.component}>
                      {copyrightLine({ ...e, derived: false })}
                      {e.derived && <em> {DERIVED_NOTE}</em>}
                    </li>
                  ))}
                </ul>
              )}
              <pre class="licence-text">{t.text}</pre>
            </details>
          ))}
        </section>
      )}
      <section class="card" data-testid="about-components" aria-labelledby="about-components-title">
        <div class="section-head">
          <h2 id="about-components-title">Software components</h2>
          <span class="pill" data-testid="about-count">
            {rows.length} shown
          </span>
        </div>
        <div class="button-row">
          <input type="search" aria-label="Search by name or licence" placeholder="Search by name or licence" data-testid="about-search" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
          <label class="check-line">
            <input type="checkbox" data-testid="about-buildonly" checked={buildOnly} onChange={(e) => setBuildOnly((e.currentTarget as HTMLInputElement).checked)} />
            Include tools used only to build the app
          </label>
        </div>
        <table class="plain-table components-table">
          <caption class="visually-hidden">Third-party software components and their licences</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Version</th>
              <th scope="col">Licence</th>
              <th scope="col">Type</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((c) => (
              <tr key={`${c.ecosystem}:${c.name}`} data-testid="about-row">
                <td title={c.repository}>{c.name}</td>
                <td>{c.version}</td>
                <td>{c.licence}</td>
                <td>
                  {ECOSYSTEM_LABELS[c.ecosystem]}
                  {c.shipped ? '' : ' (build only)'}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {rows.length === 0 && <p class="hint">Nothing matches.</p>}
      </section>
      <p class="hint">
        Generated from {record.generatedFrom}
        {record.generated ? ` on ${record.generated}` : ''}.
      </p>
    </div>
  );
}
