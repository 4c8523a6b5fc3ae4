import { describe, expect, it } from 'vitest';
import { lcgRandom } from '../../../../utils/randomSource';
import { SMS_COUNTRIES, SMS_KINDS, smsCountry } from '../smsCountries';
import { fillTemplate, generateContacts, generateNumber, generateSms } from '../smsGenerator';
import { endpointLine } from '../smsDialogRules';
import { writeOneByOne, writeVerdict } from '../writeLoop';

const NOW = new Date(2026, 5, 18, 9, 5);

describe('generated numbers', () => {
  const cn = smsCountry('CN');
  const cnPrefixes = cn.carriers.flatMap((c) => c.prefixes);
  it.each([
    ['CN', (n: string) => /^1\d{10}$/.test(n) && cnPrefixes.includes(n.slice(0, 3))],
    ['US', (n: string) => /^\+1[2-9]\d{2}[2-9]\d{6}$/.test(n)],
    ['JP', (n: string) => /^\+81[789]0\d{7}$/.test(n)],
    ['BR', (n: string) => /^\+55(119|219|319|419|519|619|719|819|859)\d{8}$/.test(n)],
    ['IN', (n: string) => /^\+91[6-9]\d{9}$/.test(n)],
  ])('%s numbers follow the numbering plan', (code, ok) => {
    const r = lcgRandom(7);
    for (let i = 0; i < 200; i++) {
      const n = generateNumber(smsCountry(code), r);
      expect(ok(n), n).toBe(true);
    }
  });

  it('the same seed gives the same numbers and messages', () => {
    const a = generateSms('CN', 'otp', lcgRandom(42), NOW);
    const b = generateSms('CN', 'otp', lcgRandom(42), NOW);
    expect(a).toEqual(b);
    expect(generateSms('CN', 'otp', lcgRandom(43), NOW)).not.toEqual(a);
  });
});

describe('templates', () => {
  const cn = smsCountry('CN');
  it.each([
    ['{amount}', 'bank', /^\d{1,2}\.\d{2}$/],
    ['{amount}', 'promo', /^\d{1,3}$/],
    ['{code}', 'otp', /^\d{6}$/],
    ['{last4}', 'bank', /^\d{4}$/],
    ['{tracking}', 'delivery', /^\d{4} \d{5}$/],
    ['{sender}', 'otp', /^$/],
    ['{nope}', 'otp', /^\{nope\}$/],
    ['{time}', 'bank', /^06.18.*09:05/],
  ] as const)('%s in a %s message', (t, kind, re) => {
    expect(fillTemplate(t, kind, cn, lcgRandom(3), NOW)).toMatch(re);
  });

  it('IN messages sign with a sender id and every country has two templates of each kind', () => {
    expect(fillTemplate('{sender}', 'otp', smsCountry('IN'), lcgRandom(1), NOW)).toMatch(/^(VFBANK|JPOTP|AMZNIN|SWIGGY|PAYTMP|HDFCBK)$/);
    for (const c of SMS_COUNTRIES) for (const k of SMS_KINDS) expect(c.templates[k.value]).toHaveLength(2);
  });

  it('a generated SMS carries its body twice, a carrier centre and cmd 4', () => {
    const s = generateSms('CN', 'delivery', lcgRandom(9), NOW);
    expect(s.cmd).toBe(4);
    expect(s.mbody).toBe(s.body);
    expect(s.body).not.toMatch(/\{\w+\}/);
    expect(cnCentres()).toContain(s.scaddress);
  });
  const cnCentres = () => smsCountry('CN').carriers.map((c) => c.smsc);
});

describe('contacts', () => {
  it.each([
    [5, 5, 5],
    [0, 1, 1],
    [20, 20, 12],
    [99, 20, 12],
  ])('count %i gives %i contacts, %i distinct names (the twelve US names)', (asked, n, distinct) => {
    const list = generateContacts('US', asked, lcgRandom(5));
    expect(list).toHaveLength(n);
    expect(new Set(list.map((c) => c.user)).size).toBe(distinct);
    for (const c of list) expect(c.tel).toMatch(/^\+1\d{10}$/);
  });
});

describe('dialog texts', () => {
  it.each([
    [['V3'], 'sms', 'POST /sms?cmd=4 —— 写入云机收件箱'],
    [['V2'], 'contact', 'GET /modifydev?cmd=23 —— QLMOS 添加联系人'],
    [['V2'], 'call', 'V2 云机不支持模拟来电（自动跳过）'],
    [['V3', 'V2'], 'call', '混合 V2/V3：按各台设备 API 分发写入'],
  ] as const)('%j %s', (fam, mode, text) => expect(endpointLine(fam, mode)).toBe(text));
  it.each([
    [[true], { level: 'success', text: 'ok:a（数秒后生效）', close: true }],
    [[false], { level: 'error', text: 'a：refused', close: false }],
    [[true, false], { level: 'warning', text: '完成 1 台，失败 1 台', close: true }],
    [[true, true], { level: 'success', text: 'all ok', close: true }],
  ])('writes %j: one after another, the verdict', async (oks, verdict) => {
    const targets = oks.map((ok, i) => ({ name: String.fromCharCode(97 + i), ok }));
    const order: string[] = [];
    const r = await writeOneByOne(targets, async (t) => {
      order.push(t.name);
      if (!t.ok) throw new Error('refused');
      return `ok:${t.name}`;
    });
    expect(order).toEqual(targets.map((t) => t.name));
    expect(writeVerdict(r, (t) => `${t}（数秒后生效）`, 'all ok')).toEqual(verdict);
  });
});
