// Bulk proxy lines: one record per line in one of five written forms, with an optional date or note at the end.
import type { VpcRecord } from './vpcTypes';

export const VPC_LINES_HINT = [
  '线路用户名:线路密码@线路IP:线路端口',
  '线路IP:线路端口@线路用户名:线路密码',
  '线路IP:线路端口:线路用户名:线路密码',
  '线路IP|线路端口|线路用户名|线路密码|线路备注',
  '线路IP/线路端口/线路用户名/线路密码/线路备注',
  '',
  '末段日期自动识别为有效期（无时间补 00:00:00）：',
  '2026-09-19、2026/9/19、2026.9.19、20260919、',
  '2026-09-19 12:30、10 位/13 位时间戳',
];
export const VPC_LINES_HINT_TITLE = '支持格式（每行一条）： ';

const pad = (v: string | number, width = 2) => String(v).padStart(width, '0');

function localText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const DATE_TIME = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?$/;

// The tail as "yyyy-MM-dd HH:mm:ss", or null when it is not a date. Written fields keep their values (no range
// test, no calendar round trip); only stamps go through local time.
export function tailDate(raw: string): string | null {
  const s = raw.trim();
  if (/^\d{13}$/.test(s)) return localText(Number(s));
  if (/^\d{10}$/.test(s)) return localText(Number(s) * 1000);
  const m = DATE_TIME.exec(s);
  if (m) return `${m[1]}-${pad(m[2])}-${pad(m[3])} ${pad(m[4] ?? 0)}:${pad(m[5] ?? 0)}:${pad(m[6] ?? 0)}`;
  const d = /^(\d{4})(\d{2})(\d{2})$/.exec(s);
  if (d) return `${d[1]}-${d[2]}-${d[3]} 00:00:00`;
  return null;
}

const USER_AT_ADDR = /^([^:@]+):([^:@]+)@([^:@]+):(\d+)$/;
const ADDR_AT_USER = /^([^:@]+):(\d+)@([^:@]+):([^:@]+)$/;
const ADDR_COLONS = /^([^:@]+):(\d+):([^:@]+):([^:@]+)$/;
const SEPARATED = [/^([^|]+)\|(\s*\d+\s*)\|([^|]*)\|([^|]*)(?:\|([\s\S]*))?$/, /^([^/]+)\/(\s*\d+\s*)\/([^/]*)\/([^/]*)(?:\/([\s\S]*))?$/];

const record = (ip: string, port: string, username: string, password: string): VpcRecord => ({
  id: '',
  ip,
  port,
  username,
  password,
});

function readLine(line: string): VpcRecord | null {
  let m = USER_AT_ADDR.exec(line);
  if (m) return record(m[3], m[4], m[1], m[2]);
  m = ADDR_AT_USER.exec(line);
  if (m) return record(m[1], m[2], m[3], m[4]);
  for (const form of SEPARATED) {
    m = form.exec(line);
    if (!m) continue;
    const r = record(m[1].trim(), m[2].trim(), m[3].trim(), m[4].trim());
    const tail = (m[5] ?? '').trim();
    const date = tailDate(tail);
    if (date) r.expTime = date;
    else r.remarks = tail;
    return r;
  }
  m = ADDR_COLONS.exec(line);
  if (m) return record(m[1], m[2], m[3], m[4]);
  return null;
}

export const isPortNumber = (port: string): boolean => {
  const n = Number(port);
  return port.trim() !== '' && Number.isInteger(n) && n >= 1 && n <= 65535;
};

// Every line or nothing: the first unreadable line or bad port throws its message.
export function parseVpcLines(text: string): VpcRecord[] {
  const out: VpcRecord[] = [];
  text.split('\n').forEach((raw, index) => {
    const line = raw.trim();
    if (!line) return;
    const r = readLine(line);
    if (!r) throw new Error(`第 ${index + 1} 行无法解析：${line}`);
    out.push(r);
  });
  for (const r of out) if (!isPortNumber(r.port)) throw new Error(`端口号必须是 1-65535 之间的整数：${r.ip}:${r.port}`);
  return out;
}
