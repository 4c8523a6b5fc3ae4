// The frame's settings, persisted whole under sys-v3.0.2-setting.
import { defineStore } from 'pinia';
import { computed, reactive, toRefs } from 'vue';
import { THEME_KEY } from '../../config';
import { olderNamespaceKey, readKey, storeKey, writeKey } from '../../utils/persist';
import { SETTING_DEFAULTS, THEME_COLORS, type GlassMode, type MenuType, type SettingFields, type ThemeType } from './settingDefaults';

// Stored settings without a glass mode were made before it existed: they keep the look they had.
function initialGlassMode(): GlassMode {
  const stored = readKey(storeKey('setting')) ?? (olderNamespaceKey('setting') ? readKey(olderNamespaceKey('setting')!) : null);
  return stored ? 'off' : 'standard';
}

export const useSettingStore = defineStore(
  'setting',
  () => {
    const state = reactive<SettingFields>({ ...SETTING_DEFAULTS, glassMode: initialGlassMode() });

    const isDark = computed(() => !!state.systemSkin || state.systemThemeType === 'dark');
    const getMenuTheme = computed(() => (isDark.value ? 'dark' : state.menuThemeType));
    const getMenuOpenWidth = computed(() => `${state.menuOpenWidth}px`);
    const getCustomRadius = computed(() => `${state.customRadius}rem`);

    const set =
      <K extends keyof SettingFields>(key: K) =>
      (value: SettingFields[K]) => {
        state[key] = value;
      };
    const toggle = (key: keyof SettingFields) => () => {
      (state as Record<string, unknown>)[key] = !state[key];
    };

    function setGlopTheme(type: ThemeType, mode: ThemeType) {
      state.systemThemeType = type;
      state.systemThemeMode = mode;
      writeKey(THEME_KEY, type === 'auto' ? null : type);
    }

    function setCustomRadius(radius: string) {
      state.customRadius = radius;
      document.documentElement.style.setProperty('--custom-radius', `${radius}rem`);
    }

    function setElementTheme(color: string) {
      state.systemThemeColor = THEME_COLORS.includes(color) ? color : THEME_COLORS[0];
    }

    function resetAll() {
      Object.assign(state, { ...SETTING_DEFAULTS });
    }

    return {
      ...toRefs(state),
      isDark,
      getMenuTheme,
      getMenuOpenWidth,
      getCustomRadius,
      switchMenuLayouts: set('menuType') as (v: MenuType) => void,
      setMenuOpenWidth: set('menuOpenWidth'),
      setGlopTheme,
      switchMenuStyles: set('menuThemeType'),
      setElementTheme,
      setSkin: set('systemSkin'),
      setGlassMode: set('glassMode'),
      setBorderMode: toggle('boxBorderMode'),
      setContainerWidth: set('containerWidth'),
      setFontSize: set('fontSize'),
      setUniqueOpened: toggle('uniqueOpened'),
      setButton: toggle('showMenuButton'),
      setFastEnter: toggle('showFastEnter'),
      setAutoClose: toggle('autoClose'),
      setShowRefreshButton: toggle('showRefreshButton'),
      setCrumbs: toggle('showCrumbs'),
      setWorkTab: toggle('showWorkTab'),
      setLanguage: toggle('showLanguage'),
      setNprogress: toggle('showNprogress'),
      setColorWeak: toggle('colorWeak'),
      hideSettingGuide: () => (state.showSettingGuide = false),
      openSettingGuide: () => (state.showSettingGuide = true),
      setPageTransition: set('pageTransition'),
      setTabStyle: set('tabStyle'),
      setMenuOpen: set('menuOpen'),
      reload: toggle('refresh'),
      setWatermarkVisible: set('watermarkVisible'),
      setCustomRadius,
      setShowFestivalText: set('showFestivalText'),
      setFestivalDate: set('festivalDate'),
      setDualMenuShowText: set('dualMenuShowText'),
      resetAll,
    };
  },
  { persist: { pick: Object.keys(SETTING_DEFAULTS) } },
);
