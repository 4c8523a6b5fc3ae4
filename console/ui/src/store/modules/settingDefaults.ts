// The setting store's fields with their defaults (glassMode is decided at start, see setting.ts).
export type MenuType = 'left' | 'top' | 'top-left' | 'dual-menu';
export type ThemeType = 'light' | 'dark' | 'auto';
export type GlassMode = 'standard' | 'performance' | 'off';

export const THEME_COLORS = ['#5D87FF', '#B48DF3', '#1D84FF', '#60C041', '#38C0FC', '#F9901F', '#FF80C8'];

export const SETTING_DEFAULTS = {
  menuType: 'left' as MenuType,
  menuOpenWidth: 208,
  menuOpen: true,
  dualMenuShowText: false,
  systemThemeType: 'auto' as ThemeType,
  systemThemeMode: 'auto' as ThemeType,
  menuThemeType: 'design' as 'design' | 'light' | 'dark',
  systemThemeColor: '#5D87FF',
  systemSkin: null as string | null,
  glassMode: 'standard' as GlassMode,
  showMenuButton: true,
  showFastEnter: true,
  showRefreshButton: true,
  showCrumbs: true,
  showWorkTab: true,
  showLanguage: true,
  showSettingGuide: true,
  showNprogress: false,
  showFestivalText: false,
  watermarkVisible: false,
  autoClose: false,
  colorWeak: false,
  refresh: false,
  holidayFireworksLoaded: false,
  uniqueOpened: true,
  boxBorderMode: true,
  pageTransition: 'slide-left' as '' | 'fade' | 'slide-left' | 'slide-bottom' | 'slide-top',
  tabStyle: 'tab-default' as 'tab-default' | 'tab-card' | 'tab-google',
  customRadius: '0.75',
  containerWidth: '100%',
  fontSize: 'default' as 'large' | 'default' | 'small',
  festivalDate: '',
};

export type SettingFields = typeof SETTING_DEFAULTS;
