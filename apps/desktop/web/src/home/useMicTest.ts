// The five-second microphone test of the Home page: record through the setup
// services, judge the level, then play the cleaned take back.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { levelVerdict, type LevelSample } from '../vocab/levels';
import { levelToPosition } from './voiceLevel';

export type MicTestPhase = 'idle' | 'recording' | 'playing' | 'done' | 'failed';

const RESULT_TEXT = { good: 'Sounded good', quiet: 'Sounded too quiet', loud: 'Sounded too loud' } as const;
const NO_SPEECH = 'I could not hear you speak. Press the button and talk normally.';

const appendError = (result: string, error: string) => `${result}. ${error}`;

export interface MicTest {
  phase: MicTestPhase;
  result: string;
  livePosition: number | null;
  progressMs: number;
  start: () => Promise<void>;
  stopPlayback: () => Promise<void>;
}

export function useMicTest(): MicTest {
  const store = useStore();
  const setup = store.setup;
  const [phase, setPhase] = useState<MicTestPhase>('idle');
  const [result, setResult] = useState('');
  const [livePosition, setLivePosition] = useState<number | null>(null);
  const samples = useRef<LevelSample[]>([]);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const resultRef = useRef(result);
  resultRef.current = result;
  const { record, playback } = setup.state.value;

  useEffect(
    () =>
      setup.onReading((level) => {
        if (phaseRef.current !== 'recording') return;
        samples.current.push({ t: level.at, peakDb: level.peakDb, speech: level.speech });
        setLivePosition(levelToPosition(level.peakDb - 12));
      }),
    [],
  );

  useEffect(() => {
    if (phaseRef.current !== 'recording' || !record) return;
    if (record.phase === 'failed') {
      setPhase('failed');
      setResult(record.message ?? 'The test did not work. Try again.');
      setLivePosition(null);
    } else if (record.phase === 'done') {
      const list = samples.current;
      const verdict = levelVerdict(list, list[list.length - 1]?.t ?? store.now());
      const text = verdict ? RESULT_TEXT[verdict] : NO_SPEECH;
      setResult(text);
      store.announce(text);
      setPhase('playing');
      setLivePosition(null);
      void setup.play(null, ['cleaned']).then((r) => {
        if (!r.ok) {
          setPhase('done');
          setResult(appendError(text, r.error));
          void setup.cleanup();
        }
      });
    }
  }, [record]);

  useEffect(() => {
    if (phaseRef.current !== 'playing' || !playback || playback.phase === 'playing') return;
    if (playback.phase === 'failed') setResult(appendError(resultRef.current, playback.message ?? 'Playback failed.'));
    setPhase('done');
    void setup.cleanup();
  }, [playback]);

  useEffect(
    () => () => {
      if (phaseRef.current !== 'idle') void setup.cleanup();
    },
    [],
  );

  const start = async () => {
    if (phaseRef.current === 'recording' || phaseRef.current === 'playing') return;
    await setup.cleanup();
    samples.current = [];
    setResult('');
    setPhase('recording');
    phaseRef.current = 'recording';
    store.announce('Testing your microphone for 5 seconds. Talk normally.');
    const r = await setup.record(store.settings.value?.inputDevice ?? null);
    if (!r.ok) {
      setPhase('failed');
      setResult(r.error);
    }
  };

  const stopPlayback = async () => {
    await setup.stopPlay();
  };

  return { phase, result, livePosition, progressMs: record?.elapsedMs ?? 0, start, stopPlayback };
}
