// The on-screen confirmation: one dark pill with a coloured dot and a line of
// text. The first message comes in the address, later ones as "hud-show";
// each one builds a fresh pill so its entrance plays again. The shell keeps
// the window unmapped until the page says it has drawn its first frame.
import { useEffect, useState } from 'preact/hooks';
import { listenShellEvent } from '../bridge/native';
import { shellBridge } from '../bridge/shellBridge';
import { hudFromQuery, hudText, hudWarning, type HudMessage } from './hudText';
import './hud.css';

interface HudShow {
  on: boolean;
  text: string;
  warn: string;
}

export function HudView() {
  const [message, setMessage] = useState<HudMessage>(() => hudFromQuery(new URLSearchParams(location.search)));
  const [count, setCount] = useState(0);

  useEffect(() => {
    const bridge = shellBridge();
    if (!bridge) return;
    // A frame callback runs before its frame is drawn: the second one runs
    // once the first frame, with the pill in it, is on screen.
    const frame = requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        bridge.invoke('page_painted').catch((e) => console.error('could not say the confirmation is drawn', e));
      }),
    );
    let unlisten: (() => void) | null = null;
    let ended = false;
    listenShellEvent<HudShow>(bridge, 'hud-show', (p) => {
      setMessage({ on: p.on === true, warning: hudWarning(p.warn) });
      setCount((c) => c + 1);
    }).then(
      (stop) => (ended ? stop() : (unlisten = stop)),
      (e) => console.error('could not listen for the on-screen confirmation', e),
    );
    return () => {
      ended = true;
      cancelAnimationFrame(frame);
      unlisten?.();
    };
  }, []);

  const { text, dot } = hudText(message);
  return (
    <div class="hud-view" data-testid="hud" role="status" aria-live="polite">
      <div class="hud-pill" key={count} data-on={message.on ? 'true' : 'false'} data-warn={message.warning ?? 'none'} data-dot={dot}>
        <span class="hud-dot" aria-hidden="true" />
        <span data-testid="hud-text">{text}</span>
      </div>
    </div>
  );
}
