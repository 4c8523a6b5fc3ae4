import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseVpcLines, tailDate } from '../vpcLines';

describe('tail dates', () => {
  beforeEach(() => vi.stubEnv('TZ', 'Asia/Shanghai'));
  afterEach(() => vi.unstubAllEnvs());

  it.each([
    ['20260919', '2026-09-19 00:00:00'],
    ['2026-09-19', '2026-09-19 00:00:00'],
    ['2026/9/19', '2026-09-19 00:00:00'],
    ['2026.9.19', '2026-09-19 00:00:00'],
    ['2026/9/19 8:05', '2026-09-19 08:05:00'],
    ['2026-09-19T12:30:07', '2026-09-19 12:30:07'],
    // Written as read: no range test, no calendar round trip.
    ['2026-02-30', '2026-02-30 00:00:00'],
    ['1789776000', '2026-09-19 08:00:00'],
    ['1789776000123', '2026-09-19 08:00:00'],
  ])('%s reads as %s', (tail, text) => expect(tailDate(tail)).toBe(text));

  it.each(['', 'line A', '2026-9', '123456789', '2026-09-19 8', '202609190'])('%j is no date', (tail) =>
    expect(tailDate(tail)).toBeNull(),
  );
});

describe('bulk lines', () => {
  beforeEach(() => vi.stubEnv('TZ', 'Asia/Shanghai'));
  afterEach(() => vi.unstubAllEnvs());

  const line = (ip: string, port: string, username: string, password: string, extra = {}) => ({
    id: '',
    ip,
    port,
    username,
    password,
    ...extra,
  });

  it('reads every form, skipping blank lines', () => {
    const text = [
      'U1:P1@1.2.3.4:8080',
      '',
      '  1.2.3.5:8081:U2:P2  ',
      '1.2.3.6|8082|U3|P3|20260919',
      '1.2.3.7/8083/U4/P4/line A',
      '1.2.3.8|8084|U5|P5|1789776000',
      '1.2.3.9:8085@U6:P6',
      '1.2.3.10 | 8086 | U7 | P7',
      '1.2.3.11/8087/U8/P8/2026/9/19 8:05',
    ].join('\n');
    expect(parseVpcLines(text)).toEqual([
      line('1.2.3.4', '8080', 'U1', 'P1'),
      line('1.2.3.5', '8081', 'U2', 'P2'),
      line('1.2.3.6', '8082', 'U3', 'P3', { expTime: '2026-09-19 00:00:00' }),
      line('1.2.3.7', '8083', 'U4', 'P4', { remarks: 'line A' }),
      line('1.2.3.8', '8084', 'U5', 'P5', { expTime: '2026-09-19 08:00:00' }),
      line('1.2.3.9', '8085', 'U6', 'P6'),
      line('1.2.3.10', '8086', 'U7', 'P7', { remarks: '' }),
      line('1.2.3.11', '8087', 'U8', 'P8', { expTime: '2026-09-19 08:05:00' }),
    ]);
  });

  it('gives the same record for the first and fourth forms', () => {
    expect(parseVpcLines('U:P@1.2.3.4:8080')).toEqual(parseVpcLines('1.2.3.4:8080:U:P'));
  });

  it('tries the forms in order', () => {
    expect(parseVpcLines('1.2.3.4:8080@user:123')).toEqual([line('user', '123', '1.2.3.4', '8080')]);
    expect(parseVpcLines('1.2.3.4:8080@U:P')).toEqual([line('1.2.3.4', '8080', 'U', 'P')]);
  });

  it.each([
    ['1.2.3.4:70000:U:P', '端口号必须是 1-65535 之间的整数：1.2.3.4:70000'],
    ['1.2.3.4:0:U:P', '端口号必须是 1-65535 之间的整数：1.2.3.4:0'],
    ['hello', '第 1 行无法解析：hello'],
    ['1.2.3.4:80:U:P\n\n  bad line ', '第 3 行无法解析：bad line'],
    // A line that fails to read wins over a bad port on an earlier line.
    ['1.2.3.4:70000:U:P\nx', '第 2 行无法解析：x'],
  ])('%j fails with %s', (text, message) => expect(() => parseVpcLines(text)).toThrow(message));
});
