// Generated SMS, contacts and caller numbers that follow a country's habits, all drawn from one random source.
import { digits, pick, randomInt, type Random } from '../../../utils/randomSource';
import { smsCountry, type SmsCountry, type SmsKind } from './smsCountries';

export interface GeneratedSms {
  address: string;
  body: string;
  mbody: string;
  scaddress: string;
  cmd: 4;
}
export interface GeneratedContact {
  user: string;
  tel: string;
}

export const SHORT_LINKS = ['https://t.cn/A6x9Kp2', 'https://s.id/deal88', 'https://bit.ly/3vQxY7'];
export const MAX_CONTACTS = 20;

export function generateNumber(country: SmsCountry, r: Random): string {
  const carrier = pick(r, country.carriers);
  let national: string;
  if (country.dialCode === '+1') national = pick(r, country.leadingDigits) + digits(r, 2) + pick(r, country.leadingDigits) + digits(r, 6);
  else if (carrier.prefixes.length) {
    const prefix = pick(r, carrier.prefixes);
    national = prefix + digits(r, Math.max(0, country.nationalLength - prefix.length));
  } else national = pick(r, country.leadingDigits) + digits(r, country.nationalLength - 1);
  return country.numberStyle === 'e164' ? country.dialCode + national : national;
}

function timeText(country: SmsCountry, now: Date): string {
  return new Intl.DateTimeFormat(country.locale, { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }).format(now);
}

// Fills a template's placeholders; one it does not know stays as written.
export function fillTemplate(template: string, kind: SmsKind, country: SmsCountry, r: Random, now: Date): string {
  return template.replace(/\{(\w+)\}/g, (whole, key: string) => {
    switch (key) {
      case 'brand':
        return pick(r, country.brands);
      case 'code':
        return digits(r, 6);
      case 'amount': {
        const tenths = randomInt(r, 10, 999);
        return kind === 'bank' ? (tenths / 10).toFixed(2) : String(Math.round(tenths / 10));
      }
      case 'last4':
        return digits(r, 4);
      case 'time':
        return timeText(country, now);
      case 'location':
        return pick(r, country.locations);
      case 'link':
        return pick(r, SHORT_LINKS);
      case 'tracking':
        return `${digits(r, 4)} ${digits(r, 5)}`;
      case 'sender':
        return country.senderIds.length ? pick(r, country.senderIds) : '';
      default:
        return whole;
    }
  });
}

export function generateSms(code: string, kind: SmsKind, r: Random, now = new Date()): GeneratedSms {
  const country = smsCountry(code);
  const body = fillTemplate(pick(r, country.templates[kind]), kind, country, r, now);
  return { address: generateNumber(country, r), body, mbody: body, scaddress: pick(r, country.carriers).smsc, cmd: 4 };
}

// Up to `count` contacts (1–20) with distinct names while the names last, then names may repeat.
export function generateContacts(code: string, count: number, r: Random): GeneratedContact[] {
  const country = smsCountry(code);
  const n = Math.min(MAX_CONTACTS, Math.max(1, Math.floor(count) || 1));
  const out: GeneratedContact[] = [];
  const used = new Set<string>();
  for (let tries = 0; out.length < n && tries < 20 * n; tries++) {
    const user = pick(r, country.names);
    if (used.has(user)) continue;
    used.add(user);
    out.push({ user, tel: generateNumber(country, r) });
  }
  while (out.length < n) out.push({ user: pick(r, country.names), tel: generateNumber(country, r) });
  return out;
}
