import { createI18n } from 'vue-i18n';
import zh from './langs/zh';
import en from './langs/en';

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: 'zh',
  missingWarn: false,
  fallbackWarn: false,
  messages: { zh, en },
});

export const t = (key: string, named?: Record<string, unknown>): string =>
  named ? i18n.global.t(key, named) : i18n.global.t(key);
export const te = (key: string): boolean => i18n.global.te(key);
