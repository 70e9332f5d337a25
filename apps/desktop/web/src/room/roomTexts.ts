// What the room page says about states, modes and levels.
import type { RoomMode, RoomStatus } from '../api/types';
import { formatNumber } from '../vocab/format';
import type { Tone } from './roomCodes';

export const STATE_PILL: Record<RoomStatus['state'], { label: string; tone: Tone }> = {
  starting: { label: 'Starting', tone: 'accent' },
  active: { label: 'Connected', tone: 'ok' },
  connecting: { label: 'Connecting', tone: 'accent' },
  reconnecting: { label: 'Reconnecting', tone: 'warn' },
  hostGone: { label: 'Host gone', tone: 'warn' },
  wrongCode: { label: 'Wrong code', tone: 'danger' },
  failed: { label: 'Failed', tone: 'danger' },
  closed: { label: 'Closed', tone: 'danger' },
};

// Class names of the page's colour tones.
export const TONE_CLASS: Record<Tone, string> = { ok: 'tone-ok', warn: 'tone-warning', danger: 'tone-danger', accent: 'tone-accent' };

interface ModeTexts {
  label: string;
  number: string;
  description: string;
  memberText: string;
  hostSteps: string[];
  otherSteps: string[];
}

export const MODES: Record<RoomMode, ModeTexts> = {
  singleAudio: {
    label: 'Single audio',
    number: 'Mode 1',
    description: 'Only you are in the meeting. The other laptops are room microphones that you hear mixed together.',
    memberText: 'You are a room microphone. Leave this laptop’s speaker quiet.',
    hostSteps: [
      'Join the meeting normally, with computer audio. Only you are in the meeting.',
      'Pick Vellumix Microphone as the microphone in Zoom or Meet: it carries the mixed room.',
      'In Zoom, switch off Automatically adjust microphone volume.',
    ],
    otherSteps: [
      'Join the meeting without audio: Meet, Companion mode; Zoom, Don’t connect to audio.',
      'You may share a screen or chat. This app is your room microphone.',
      'Keep this laptop’s speaker quiet.',
    ],
  },
  speakerTiles: {
    label: 'Speaker tiles',
    number: 'Mode 2',
    description: 'Every laptop is in the meeting with its own tile. The tile of the laptop nearest the talker lights up.',
    memberText: 'Your tile lights up when you are the closest to the talker.',
    hostSteps: [
      'Join the meeting normally, with computer audio, and keep Vellumix Microphone unmuted for the whole meeting.',
      'Set the Zoom speaker to Vellumix Speaker. The app plays the cleaned meeting audio to the speaker you choose here.',
    ],
    otherSteps: [
      'Join the meeting with computer audio and pick Vellumix Microphone as the microphone.',
      'Keep the microphone unmuted all meeting. Your tile is silent unless you hold the floor.',
      'Mute this laptop’s speaker: you hear the meeting from the host’s speaker.',
    ],
  },
};

export const RAW_MIC_WARNING =
  'Zoom (or another app) is using your built-in microphone. It may be in the meeting with its own microphone, which echoes. Pick Vellumix Microphone there.';

export function levelText(db: number): string {
  return db <= -119 ? 'silent' : `${formatNumber(db)} dB`;
}

// Removes control characters and keeps at most 40 characters.
export function cleanRoomName(text: string): string {
  // eslint-disable-next-line no-control-regex
  return [...text.replace(/[\u0000-\u001f\u007f]/g, '')].slice(0, 40).join('');
}

export const membersText = (n: number) => (n === 1 ? '1 member' : `${n} members`);
