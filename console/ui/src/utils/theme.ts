// Theme, skins and the root element's classes and colour variables.
export interface Skin {
  name: string;
  tone: 'warm' | 'cool';
  primary: string;
  onPrimary: string;
  preview: [string, string];
  startBackground: string;
}

export const SKINS: Skin[] = [
  { name: 'aurum', tone: 'warm', primary: '#C8A96F', onPrimary: '#1F1809', preview: ['#05060A', '#13161D'], startBackground: '#0a0c11' },
  { name: 'jade', tone: 'cool', primary: '#6FBFA0', onPrimary: '#06231A', preview: ['#040706', '#111917'], startBackground: '#080d0c' },
  { name: 'aurora', tone: 'cool', primary: '#9C99F7', onPrimary: '#12102B', preview: ['#05050A', '#13131F'], startBackground: '#0a0a12' },
  { name: 'cinnabar', tone: 'warm', primary: '#E5796F', onPrimary: '#2A0B07', preview: ['#060403', '#181110'], startBackground: '#0d0807' },
  { name: 'amber', tone: 'warm', primary: '#D9A24F', onPrimary: '#2B1A05', preview: ['#060403', '#16120D'], startBackground: '#0c0906' },
];

export const findSkin = (name: string | null | undefined): Skin | undefined => SKINS.find((s) => s.name === name);

function hexToRgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  const full = h.length === 3 ? h.split('').map((c) => c + c).join('') : h;
  const n = parseInt(full, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

const toHex = (rgb: number[]) => '#' + rgb.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');

// Mixes `hex` towards white (light) or black (dark) by `tenths` / 10.
export function mixColor(hex: string, tenths: number, dark: boolean): string {
  const target = dark ? 0 : 255;
  return toHex(hexToRgb(hex).map((v) => v + (target - v) * (tenths / 10)));
}

export const systemPrefersDark = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;

export interface ThemeInput {
  themeType: 'light' | 'dark';
  skin: string | null;
  color: string;
  glassMode: string;
  customRadius: string;
  fontSize: string;
  boxBorderMode: boolean;
  colorWeak: boolean;
}

const FONT_SIZES: Record<string, string> = { large: '15px', default: '14px', small: '13px' };

// Puts the theme on the root element; transitions are off for two frames while it changes.
export function applyTheme(t: ThemeInput): void {
  const root = document.documentElement;
  const style = document.createElement('style');
  style.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(style);
  const skin = findSkin(t.skin);
  const dark = t.skin ? true : t.themeType === 'dark';
  root.classList.toggle('dark', dark);
  for (const s of SKINS) root.classList.toggle(s.name, s === skin);
  root.classList.toggle('glass-standard', !t.skin && t.glassMode === 'standard');
  root.classList.toggle('glass-performance', !t.skin && t.glassMode === 'performance');
  root.classList.toggle('color-weak', t.colorWeak);
  // An unknown skin still forces dark and takes the first skin's colour.
  const primary = t.skin ? (skin ?? SKINS[0]).primary : t.color;
  root.style.setProperty('--el-color-primary', primary);
  for (let i = 1; i <= 9; i += 1) root.style.setProperty(`--el-color-primary-light-${i}`, mixColor(primary, i, dark));
  root.style.setProperty('--el-color-primary-dark-2', mixColor(primary, 2, !dark));
  root.style.setProperty('--on-primary', t.skin ? (skin ?? SKINS[0]).onPrimary : '#ffffff');
  root.style.setProperty('--custom-radius', `${t.customRadius}rem`);
  root.style.setProperty('--base-font-size', FONT_SIZES[t.fontSize] ?? FONT_SIZES.default);
  root.setAttribute('data-box-mode', t.boxBorderMode ? 'border-mode' : 'shadow-mode');
  requestAnimationFrame(() => requestAnimationFrame(() => style.remove()));
}
