import { createApp } from 'vue';
import ElementPlus from 'element-plus';
import 'element-plus/dist/index.css';
import 'element-plus/theme-chalk/dark/css-vars.css';
import './assets/styles/app.css';
import App from './App.vue';
import { AUTH_EXPIRED_EVENT } from './config';
import { i18n } from './locales';
import { router } from './router';
import { createStore } from './store';
import { userHooks, useUserStore } from './store/modules/user';
import { closeControlWindows } from './components/stream/controlWindow';
import { documentTitle } from './router/guard';
import { failStartup, finishStartup } from './utils/startup';
import { installAutomationHooks } from './app/automationHooks';

installAutomationHooks();
const app = createApp(App);
app.use(createStore());
const user = useUserStore();
i18n.global.locale.value = user.language;
userHooks.onLanguage = (lang) => {
  i18n.global.locale.value = lang;
  document.title = documentTitle(router.currentRoute.value);
};
// Nobody signed in may work an instance: ending the session closes every control window.
userHooks.onSessionCleared = () => void closeControlWindows();
user.restoreSession();
window.addEventListener(AUTH_EXPIRED_EVENT, () => {
  if (user.isLogin) void user.logOut();
});

app.use(router).use(i18n).use(ElementPlus);
router
  .isReady()
  .then(() => {
    app.mount('#app');
    finishStartup();
  })
  .catch((e) => {
    console.error(e);
    failStartup();
  });
