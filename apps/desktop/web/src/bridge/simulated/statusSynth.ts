// Synthetic live status for a simulated run: speech alternating with pauses
// over a noise floor, noise removal after a warm-up, the latency parts of the
// chain, and the microphone-level warning from the page's own tracker.
import type { EchoStatus, LatencyPart, NsStatus, Recovery, Settings, StatusEvent } from '../../api/types';
import { freshTracker, trackMicLevel, type MicTracker } from '../../vocab/levels';
import { stagesForMode } from '../../vocab/settings';
import type { Random } from './random';

export interface StatusForces {
  nsStatus: NsStatus | null;
  speech: boolean | null;
  speechPeakDb: number | null;
  warnings: string[];
  dropouts: number;
  recovery: Recovery | null;
  realtimePriority: boolean | null;
  echoReference: string | null;
}

export function noForces(): StatusForces {
  return {
    nsStatus: null,
    speech: null,
    speechPeakDb: null,
    warnings: [],
    dropouts: 0,
    recovery: null,
    realtimePriority: null,
    echoReference: null,
  };
}

// The echo canceller of a simulated run: the reference capture comes up at
// once (or in the forced state), the delay is found and the canceller settles
// after a few seconds.
export function simulatedEcho(settings: Settings, forcedReference: string | null, runningMs: number, speech: boolean): EchoStatus {
  const { enabled, strength } = settings.echoCancellation;
  const reference = enabled ? forcedReference ?? 'active' : 'idle';
  const capturing = reference === 'active';
  const settled = capturing && runningMs >= 3000;
  return {
    enabled,
    available: true,
    strength,
    reference,
    referenceDetail: reference === 'failed' ? 'the monitor source went away' : null,
    referenceDevice: capturing ? 'Built-in Speakers (monitor)' : '',
    referenceRateHz: capturing ? 48000 : 0,
    referenceUnderruns: 0,
    referenceResets: 0,
    referenceDriftPpm: capturing ? 1.2 : 0,
    referenceLagMs: capturing ? 4.3 : 0,
    referenceSilent: !capturing,
    latencyMs: enabled ? 0.67 : 0,
    erleDb: capturing ? (settled ? 18.4 : 6.1) : 0,
    delayMs: settled ? 42.5 : 0,
    delayFound: settled,
    doubleTalk: capturing && speech && runningMs % 7000 < 1000,
    converged: settled,
    signalActive: capturing,
  };
}

export function latencyParts(settings: Settings, quality: 'eco' | 'max'): LatencyPart[] {
  const bufferMs = (settings.bufferFrames ?? 512) / 48;
  const round = (ms: number) => Math.round(ms * 10) / 10;
  return [
    { label: 'Input buffer', ms: round(bufferMs) },
    { label: 'Framing', ms: 10 },
    { label: 'Model delay', ms: quality === 'max' ? 32 : 12 },
    { label: 'Limiter', ms: 1.5 },
    { label: 'Output cushion', ms: 10 },
    { label: 'Output wait', ms: round(bufferMs / 2) },
    { label: 'Output buffer', ms: round(bufferMs) },
  ];
}

export class StatusSynth {
  private speaking = false;
  private phaseEndsMs = 0;
  private tracker: MicTracker = freshTracker();
  private startedMs: number;
  private warning: 'none' | 'quiet' | 'loud' = 'none';

  constructor(
    private readonly random: Random,
    nowMs: number,
  ) {
    this.startedMs = nowMs;
  }

  get micWarning(): 'none' | 'quiet' | 'loud' {
    return this.warning;
  }

  next(
    nowMs: number,
    settings: Settings,
    quality: 'eco' | 'max',
    forces: StatusForces,
    base: Pick<StatusEvent, 'state' | 'failure' | 'masterMuted' | 'recording' | 'callAppProblem'>,
  ): StatusEvent {
    if (nowMs >= this.phaseEndsMs) {
      this.speaking = !this.speaking;
      this.phaseEndsMs = nowMs + (this.speaking ? 800 + this.random() * 2500 : 400 + this.random() * 1800);
    }
    const speech = forces.speech ?? this.speaking;
    const jitter = () => (this.random() - 0.5) * 6;
    const clip = this.random() < 0.004;
    const speechPeak = forces.speechPeakDb ?? (clip ? -0.4 : -16 + jitter());
    const floor = -48 + jitter();
    const inputPeakDb = speech ? speechPeak : Math.min(floor, forces.speechPeakDb ?? floor);

    const stages = stagesForMode(settings.mode, settings.custom);
    const warm = nowMs - this.startedMs >= 1200;
    const nsStatus: NsStatus = !stages.noiseSuppression ? 'bypassed' : forces.nsStatus ?? (warm ? 'active' : 'warmingUp');
    const maxReduction = settings.model === 'lowLatency' ? 11 : 22;
    const reduction = nsStatus === 'active' ? Math.min(settings.attenuationDb, maxReduction) : 0;
    const voiceOn = stages.voiceEnhancement && settings.voice.compressor.enabled;
    const voiceGainReductionDb = voiceOn && speech ? Math.max(0, speechPeak - settings.voice.compressor.thresholdDb) / 2 : 0;
    const agcGainDb = settings.autoMicLevel ? Math.max(-6, Math.min(6, -20 - inputPeakDb)) * 0.2 : 0;
    const beforeLimiter = (speech ? inputPeakDb : inputPeakDb - reduction) + agcGainDb - voiceGainReductionDb;
    const limiterGainReductionDb = Math.max(0, beforeLimiter + 1);
    const outputPeakDb = base.masterMuted ? -120 : Math.min(-1, beforeLimiter);

    this.tracker = trackMicLevel(this.tracker, { t: nowMs, peakDb: inputPeakDb, speech });
    this.warning = this.tracker.warning ?? 'none';
    const parts = latencyParts(settings, quality);
    const latencyMs = Math.round(parts.reduce((sum, p) => sum + p.ms, 0) * 10) / 10;
    return {
      ...base,
      inputPeakDb,
      outputPeakDb,
      rawInputPeakDb: inputPeakDb,
      inputSpeechRmsDb: speech ? speechPeak - 6 : -120,
      agcGainDb,
      limiterGainReductionDb,
      micLevelWarning: this.warning,
      speechActive: speech,
      nsStatus,
      nsErrors: 0,
      model: stages.noiseSuppression ? (quality === 'max' ? 'DeepFilterNet3' : 'RNNoise') : null,
      voiceGainReductionDb,
      latencyMs,
      latencyParts: parts,
      frameP50Ms: 0.8,
      frameP99Ms: 1.9,
      realTimeFactor: 0.08,
      cpuPercent: 6 + this.random() * 2,
      memoryMb: 92,
      underruns: forces.dropouts,
      overruns: 0,
      stalls: 0,
      driftPpm: 3,
      warnings: [...forces.warnings],
      realtimePriority: forces.realtimePriority,
      recovery: forces.recovery,
      recoveries: forces.recovery ? 1 : 0,
      echo: simulatedEcho(settings, forces.echoReference, nowMs - this.startedMs, speech),
      room: null,
    };
  }
}

// The status while no engine runs: silence, and nothing measured.
export function idleStatus(base: Pick<StatusEvent, 'state' | 'failure' | 'masterMuted' | 'recording' | 'callAppProblem'>): StatusEvent {
  return {
    ...base,
    inputPeakDb: -120,
    outputPeakDb: -120,
    rawInputPeakDb: -120,
    inputSpeechRmsDb: -120,
    agcGainDb: 0,
    limiterGainReductionDb: 0,
    micLevelWarning: 'none',
    speechActive: false,
    nsStatus: 'unavailable',
    nsErrors: 0,
    model: null,
    voiceGainReductionDb: 0,
    latencyMs: 0,
    latencyParts: [],
    frameP50Ms: 0,
    frameP99Ms: 0,
    realTimeFactor: 0,
    cpuPercent: 0,
    memoryMb: null,
    underruns: 0,
    overruns: 0,
    stalls: 0,
    driftPpm: 0,
    warnings: [],
    realtimePriority: null,
    recovery: null,
    recoveries: 0,
    echo: null,
    room: null,
  };
}
