// Which of the seven hero states the Home page shows.
import type { EngineState, ProcessingState } from '../api/types';
import type { IconName } from '../widgets/icons';

export type HeroKind = 'clear' | 'wait' | 'off' | 'muted' | 'starting' | 'reconnecting' | 'error';

export interface Hero {
  kind: HeroKind;
  title: string;
  subtitle: string;
  icon: IconName;
}

const HEROES: Record<HeroKind, Omit<Hero, 'kind'>> = {
  clear: { title: 'You sound clear', subtitle: 'Background noise is being removed.', icon: 'wave' },
  wait: { title: 'Waiting for your call', subtitle: 'Noise removal starts automatically.', icon: 'clock' },
  off: { title: 'Off', subtitle: 'Your microphone is not being cleaned.', icon: 'micoff' },
  muted: { title: 'You are muted', subtitle: 'Other people cannot hear you.', icon: 'micoff' },
  starting: { title: 'Getting ready', subtitle: 'Noise removal is starting.', icon: 'clock' },
  reconnecting: { title: 'Reconnecting to your microphone', subtitle: 'Noise removal continues when it is back.', icon: 'clock' },
  error: { title: 'Noise removal has stopped', subtitle: 'Something went wrong. Try turning it on again.', icon: 'warn' },
};

const hero = (kind: HeroKind): Hero => ({ kind, ...HEROES[kind] });

export function heroState(
  processing: ProcessingState | null,
  engine: EngineState,
  muted: boolean,
  recovering: boolean,
  failure: string | null,
): Hero {
  const live = (): Hero => hero(recovering ? 'reconnecting' : muted ? 'muted' : 'clear');
  let result: Hero;
  if (!processing) {
    result =
      engine === 'failed' ? hero('error') : engine === 'starting' ? hero('starting') : engine === 'running' ? live() : hero('off');
  } else if (recovering && engine === 'running' && processing.phase !== 'off') {
    result = hero('reconnecting');
  } else {
    switch (processing.phase) {
      case 'off':
        result = hero('off');
        break;
      case 'sleeping':
        result = hero('wait');
        break;
      case 'ending':
        result = { ...hero('wait'), title: 'Your call ended', subtitle: 'Noise removal stops in a moment.' };
        break;
      case 'waking':
        result = hero('starting');
        break;
      case 'problem':
        result = hero('error');
        break;
      default:
        result = live();
    }
  }
  if (result.kind === 'error') {
    const detail = failure || processing?.problem || '';
    if (detail) result = { ...result, subtitle: detail };
  }
  return result;
}

export function heroSentence(h: Hero): string {
  const sub = h.subtitle.charAt(0).toLowerCase() + h.subtitle.slice(1);
  return `${h.title} — ${sub.replace(/\.$/, '')}`;
}
