import { createI18n } from 'vue-i18n';
import zhDemo from './langs/zh/demo.json';
import enDemo from './langs/en/demo.json';

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: 'zh',
  messages: {
    zh: { demo: zhDemo },
    en: { demo: enDemo },
  },
});
