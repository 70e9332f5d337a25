import { describe, expect, test } from 'vitest';
import { isLanAddress, linkQuality, normalizeRoomCode, parseInviteLink } from '../../src/room/roomCodes';

describe('normalizeRoomCode', () => {
  test.each([
    ['H4RT9BNW', 'H4RT9BNW'],
    ['h4rt-9bnw', 'H4RT9BNW'],
    ['H4RT 9BNW', 'H4RT9BNW'],
    [' h4rt - 9bnw ', 'H4RT9BNW'],
    ['ILO0-ab12', '1100AB12'],
    ['H4RT9BN', null],
    ['H4RT9BNWX', null],
    ['H4RT9BNU', null],
    ['', null],
  ])('%j gives %j', (text, want) => expect(normalizeRoomCode(text)).toBe(want));
});

describe('parseInviteLink', () => {
  test('reads the code and the host of a link in any case', () => {
    expect(parseInviteLink('  VLMXROOM://join?code=h4rt-9bnw&host=192.168.1.20%3A47600&rid=r1&fp=ab ')).toEqual({
      code: 'H4RT9BNW',
      host: '192.168.1.20:47600',
      roomId: 'r1',
      fingerprint: 'ab',
    });
  });
  test.each([
    ['vlmxroom://join?code=H4RT9BNU', { code: null, host: null }],
    ['vlmxroom://join', { code: null, host: null }],
    ['vlmxroom://join?code=AAAA1111&code=H4RT9BNW&x=1&junk&host=%E0%A4%A', { code: 'H4RT9BNW', host: null }],
  ])('%s', (link, want) => expect(parseInviteLink(link)).toMatchObject(want));
  test('a text that is no link gives nothing', () => expect(parseInviteLink('H4RT-9BNW')).toBeNull());
});

test.each([
  ['10.0.0.5:47600', true],
  ['172.31.2.3:1', true],
  ['169.254.1.1:65535', true],
  [' 192.168.1.20:47600 ', true],
  ['127.0.0.1:8', true],
  ['172.32.0.1:47600', false],
  ['203.0.113.7:47600', false],
  ['192.168.01.2:47600', false],
  ['192.168.1.2:0', false],
  ['192.168.1.2:65536', false],
  ['192.168.1.2', false],
  ['192.168.1.256:5', false],
])('isLanAddress(%j) is %s', (text, want) => expect(isLanAddress(text)).toBe(want));

test.each([
  [1.49, 11.9, 'Good'],
  [1.5, 0, 'Fair'],
  [0, 12, 'Fair'],
  [4.99, 29.9, 'Fair'],
  [5, 0, 'Poor'],
  [0, 30, 'Poor'],
  [0.1, 30, 'Poor'],
])('linkQuality(%s %%, %s ms) is %s', (loss, jitter, want) => expect(linkQuality(loss, jitter).label).toBe(want));
