// Keeps the root element in step with the theme settings and, in "auto" mode, with the system preference.
import { onBeforeUnmount, onMounted, watch } from 'vue';
import { isControlWindow } from '../utils/persist';
import { useSettingStore } from '../store/modules/setting';
import type { ThemeType } from '../store/modules/settingDefaults';
import { applyTheme, systemPrefersDark } from '../utils/theme';

export function resolveTheme(mode: ThemeType, skin: string | null, prefersDark: boolean): 'light' | 'dark' {
  if (skin) return 'dark';
  if (mode === 'auto') return prefersDark ? 'dark' : 'light';
  return mode;
}

export function applySettingTheme(): void {
  const s = useSettingStore();
  const type = resolveTheme(s.systemThemeMode, s.systemSkin, systemPrefersDark());
  if (!s.systemSkin && !isControlWindow() && s.systemThemeType !== type) s.setGlopTheme(type, s.systemThemeMode);
  applyTheme({
    themeType: type,
    skin: s.systemSkin,
    color: s.systemThemeColor,
    glassMode: s.glassMode,
    customRadius: s.customRadius,
    fontSize: s.fontSize,
    boxBorderMode: s.boxBorderMode,
    colorWeak: s.colorWeak,
  });
}

// Switches the theme mode; where the platform has view transitions, with a circular reveal from the pointer.
export function switchThemeStyles(mode: ThemeType, at?: { x: number; y: number }): void {
  const s = useSettingStore();
  const change = () => {
    s.setGlopTheme(resolveTheme(mode, null, systemPrefersDark()), mode);
    applySettingTheme();
  };
  const doc = document as Document & { startViewTransition?: (cb: () => void) => { ready: Promise<void> } };
  if (!at || !doc.startViewTransition) return change();
  const radius = Math.hypot(Math.max(at.x, innerWidth - at.x), Math.max(at.y, innerHeight - at.y));
  doc.startViewTransition(change).ready.then(() => {
    document.documentElement.animate(
      { clipPath: [`circle(0px at ${at.x}px ${at.y}px)`, `circle(${radius}px at ${at.x}px ${at.y}px)`] },
      { duration: 400, easing: 'ease-in', pseudoElement: '::view-transition-new(root)' },
    );
  }).catch(() => undefined);
}

export function useThemeSync(): void {
  const s = useSettingStore();
  const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const onSystem = () => {
    if (s.systemThemeMode === 'auto') applySettingTheme();
  };
  onMounted(() => {
    applySettingTheme();
    media?.addEventListener('change', onSystem);
  });
  onBeforeUnmount(() => media?.removeEventListener('change', onSystem));
  watch(
    () => [s.systemThemeMode, s.systemSkin, s.systemThemeColor, s.glassMode, s.customRadius, s.fontSize, s.boxBorderMode, s.colorWeak],
    () => applySettingTheme(),
  );
}
