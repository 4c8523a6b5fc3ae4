// Keeps the root element in step with the theme settings and, in "auto" mode, with the system preference.
import { onBeforeUnmount, onMounted, watch } from 'vue';
import { paintsOnCpu } from '../api/desktop';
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

// A reveal that has not finished by then is skipped: the page must paint the new theme whatever the transition does.
export const THEME_REVEAL_BOUND_MS = 1500;

// Switches the theme mode, with a circular reveal from the pointer where the platform really has view transitions.
// Not where the console paints on the CPU: there a transition's snapshots can leave the window unpainted for good.
export function switchThemeStyles(mode: ThemeType, at?: { x: number; y: number }): void {
  const s = useSettingStore();
  const change = () => {
    s.setGlopTheme(resolveTheme(mode, null, systemPrefersDark()), mode);
    applySettingTheme();
  };
  const doc = document as Partial<Pick<Document, 'startViewTransition'>>;
  if (!at || typeof doc.startViewTransition !== 'function' || paintsOnCpu()) return change();
  const radius = Math.hypot(Math.max(at.x, innerWidth - at.x), Math.max(at.y, innerHeight - at.y));
  const transition = document.startViewTransition(change);
  const bound = setTimeout(() => transition.skipTransition(), THEME_REVEAL_BOUND_MS);
  transition.finished.then(
    () => clearTimeout(bound),
    () => clearTimeout(bound),
  );
  transition.ready
    .then(() => {
      document.documentElement.animate(
        { clipPath: [`circle(0px at ${at.x}px ${at.y}px)`, `circle(${radius}px at ${at.x}px ${at.y}px)`] },
        { duration: 400, easing: 'ease-in', pseudoElement: '::view-transition-new(root)' },
      );
    })
    .catch(() => undefined);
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
