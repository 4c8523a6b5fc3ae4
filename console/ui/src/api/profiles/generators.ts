// Generated identity values for the JSON editor: each field follows its own format (check digits, prefixes of
// the brand, codes of the region, locally administered MACs). The random source is injectable for tests.
import { qlmBtNamePool } from './qlmModelDictionary';

/** Uniform numbers in [0, 1). */
export type RandomSource = () => number;

export const cryptoRandom: RandomSource = () => {
  const a = new Uint32Array(1);
  crypto.getRandomValues(a);
  return a[0] / 2 ** 32;
};

export const BRANDS = ['samsung', 'vivo', 'Xiaomi', 'HONOR', 'OPPO', 'google', 'Redmi', 'HUAWEI', 'Meizu', 'OnePlus', 'realme', 'Sony', 'TECNO', 'INFINIX'] as const;

const TAC: Record<string, string[]> = {
  samsung: ['35298147', '35724108', '35961203', '35447725', '35880319', '35610294'],
  vivo: ['35641607', '35489132', '35952718', '35276084'],
  Xiaomi: ['35849170', '35426385', '35910674', '35258139'],
  HONOR: ['35521648', '35147902', '35803471'],
  OPPO: ['35684291', '35309716', '35946028'],
  google: ['35793108', '35267504', '35831462'],
  Redmi: ['35473218', '35709645'],
  HUAWEI: ['35810762', '35296304', '35670218'],
  Meizu: ['35584701', '35937126'],
  OnePlus: ['35715483', '35382097'],
  realme: ['35249835', '35691370'],
  Sony: ['35826504', '35417928'],
  TECNO: ['35375160', '35760814'],
  INFINIX: ['35948203', '35203781'],
};

const SERIAL_PREFIXES: Record<string, string[]> = {
  samsung: ['R58N', 'R5CN', 'RF8M', 'SM-'],
  vivo: ['V21', 'V22', 'PD'],
  Xiaomi: ['F3X', 'M21', 'HX'],
  HONOR: ['HNB', 'ANY'],
  OPPO: ['CPH', 'PB', 'PG'],
  google: ['GRW', 'G1F'],
  Redmi: ['RMX', 'R3X'],
  HUAWEI: ['HW', 'ELN', 'ANA'],
  Meizu: ['MZ', 'M18'],
  OnePlus: ['CPH', 'AC2'],
  realme: ['RMX', 'R2X'],
  Sony: ['XQ', 'G83'],
  TECNO: ['TEC', 'KI5'],
  INFINIX: ['INF', 'X6'],
};
const OTHER_SERIAL_PREFIXES = ['SN', 'DEV'];

export const WIFI_NAMES = ['MyWiFi-5G', 'TP-LINK_5G', 'ChinaNet-2.4G', 'HUAWEI-A1B2', 'Xiaomi_AX3000', 'CMCC-5G-8842', 'FAST_2.4G', 'MERCURY_5G', 'HOME-WIFI', 'Office-AP-01', 'MIFI-4G-2201', 'AndroidAP_4711'];

export interface Region {
  code: string;
  label: string;
  mcc: string;
  iccid: string;
  mnc: string[];
}

export const REGIONS: Region[] = [
  { code: 'zh', label: '中国大陆', mcc: '460', iccid: '86', mnc: ['00', '01', '03', '11'] },
  { code: 'en', label: '美国', mcc: '310', iccid: '01', mnc: ['26', '41', '60', '12'] },
  { code: 'fr', label: '法国', mcc: '208', iccid: '33', mnc: ['01', '10', '15', '20'] },
  { code: 'th', label: '泰国', mcc: '520', iccid: '66', mnc: ['00', '01', '03', '04'] },
  { code: 'vi', label: '越南', mcc: '452', iccid: '84', mnc: ['01', '02', '04', '05'] },
  { code: 'ja', label: '日本', mcc: '440', iccid: '81', mnc: ['10', '20', '50', '51'] },
  { code: 'ko', label: '韩国', mcc: '450', iccid: '82', mnc: ['05', '08', '11', '06'] },
  { code: 'lo', label: '老挝', mcc: '457', iccid: '85', mnc: ['01', '02', '03', '08'] },
  { code: 'in', label: '印尼', mcc: '510', iccid: '62', mnc: ['00', '10', '11', '21'] },
];

export interface FieldRule {
  key: string;
  label: string;
  spec: string;
}

export const FIELD_RULES: FieldRule[] = [
  { key: 'androidId', label: 'Android ID', spec: '16 位十六进制' },
  { key: 'imei', label: 'IMEI', spec: '15 位数字 · Luhn' },
  { key: 'imsi', label: 'IMSI', spec: '15 位数字 · MCC' },
  { key: 'iccid', label: 'ICCID', spec: '19~20 位数字 · Luhn' },
  { key: 'seriesNum', label: '序列号', spec: '品牌前缀池' },
  { key: 'btaddr', label: '蓝牙 MAC', spec: '本地管理位' },
  { key: 'btname', label: '蓝牙名称', spec: '机型名池' },
  { key: 'wifiMac', label: 'WiFi MAC', spec: '本地管理位' },
  { key: 'wifiName', label: 'WiFi 名称', spec: '取值池' },
  { key: 'oaid', label: 'OAID', spec: 'UUID（带连字符)' },
  { key: 'aaid', label: 'AAID', spec: '32 位 hex' },
  { key: 'vaid', label: 'VAID', spec: '32 位 hex' },
];

export const ruleOf = (key: string): FieldRule | undefined => FIELD_RULES.find((r) => r.key === key);

/** The brand of the tables: case and surrounding blanks ignored, samsung for an unknown one. */
export function brandOf(brand: string | undefined): string {
  const b = (brand ?? '').trim().toLowerCase();
  return BRANDS.find((x) => x.toLowerCase() === b) ?? 'samsung';
}

export const regionOf = (code: string | undefined): Region => REGIONS.find((r) => r.code === code) ?? REGIONS[0];

/** Luhn check digit of a digit string; null when it holds anything but digits. */
export function luhnDigit(digits: string): number | null {
  if (!/^\d+$/.test(digits)) return null;
  let sum = 0;
  for (let i = digits.length - 1, double = true; i >= 0; i--, double = !double) {
    let d = Number(digits[i]);
    if (double) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return (10 - (sum % 10)) % 10;
}

/** True when the last digit is the Luhn check digit of the others. */
export const luhnValid = (s: string): boolean => s.length > 1 && luhnDigit(s.slice(0, -1)) === Number(s.slice(-1));

const pickFrom = <T>(pool: readonly T[], r: RandomSource): T => pool[Math.min(pool.length - 1, Math.floor(r() * pool.length))];
const digits = (n: number, r: RandomSource) => Array.from({ length: n }, () => Math.floor(r() * 10)).join('');
const hex = (n: number, r: RandomSource) => Array.from({ length: n }, () => Math.floor(r() * 16).toString(16)).join('');
const withLuhn = (s: string) => s + String(luhnDigit(s));

function mac(r: RandomSource): string {
  const bytes = Array.from({ length: 6 }, () => Math.floor(r() * 256));
  bytes[0] = (bytes[0] & 0xfc) | 0x02;
  return bytes.map((b) => b.toString(16).padStart(2, '0')).join(':');
}

export interface GenerateContext {
  brand: string;
  region: string;
  random?: RandomSource;
}

/** A generated value for a key of the rule table; undefined for any other key. */
export function generateField(key: string, ctx: GenerateContext): string | undefined {
  const r = ctx.random ?? cryptoRandom;
  const brand = brandOf(ctx.brand);
  const region = regionOf(ctx.region);
  switch (key) {
    case 'androidId':
      return hex(16, r);
    case 'imei':
      return withLuhn(pickFrom(TAC[brand] ?? ['35298147'], r) + digits(6, r));
    case 'imsi':
      return region.mcc + (region.mnc.length ? pickFrom(region.mnc, r) : '00') + digits(10, r);
    case 'iccid':
      return withLuhn('89' + region.iccid + (region.mnc.length ? pickFrom(region.mnc, r) : '00') + digits(13, r));
    case 'seriesNum':
      return (pickFrom(SERIAL_PREFIXES[brand] ?? ['SN'], r) + hex(8, r).toUpperCase()).slice(0, 12);
    case 'btaddr':
    case 'wifiMac':
      return mac(r);
    case 'btname':
      return pickFrom(qlmBtNamePool(brand), r);
    case 'wifiName':
      return pickFrom(WIFI_NAMES, r);
    case 'oaid': {
      const h = hex(32, r);
      return [h.slice(0, 8), h.slice(8, 12), h.slice(12, 16), h.slice(16, 20), h.slice(20)].join('-');
    }
    case 'aaid':
    case 'vaid':
      return hex(32, r);
    default:
      return undefined;
  }
}

/** How many distinct values the field's pool offers (for the collision warning). */
export function poolSize(key: string, brandName: string, regionCode: string): number {
  const brand = brandOf(brandName);
  const region = regionOf(regionCode);
  const sizes: Record<string, number> = {
    androidId: 16 ** 16,
    imei: (TAC[brand] ?? []).length,
    imsi: region.mnc.length,
    iccid: region.mnc.length,
    seriesNum: (SERIAL_PREFIXES[brand] ?? OTHER_SERIAL_PREFIXES).length,
    btaddr: 2 ** 46,
    btname: qlmBtNamePool(brand).length,
    wifiMac: 2 ** 46,
    wifiName: WIFI_NAMES.length,
    oaid: 2 ** 122,
    aaid: 2 ** 128,
    vaid: 2 ** 128,
  };
  return sizes[key] ?? 0;
}

/** The warning of the random bar: the smallest pool among the keys about to be generated, when 1 to 7. */
export function smallPoolWarning(keys: string[], brand: string, region: string): string {
  const sizes = keys.map((k) => poolSize(k, brand, region)).filter((n) => n > 0);
  const n = sizes.length ? Math.min(...sizes) : 0;
  return n >= 1 && n <= 7 ? `⚠ 当前品牌的号段池只有 ${n} 个,容易撞同源。` : '';
}
