import { createPinia } from 'pinia';
import { persistPlugin } from '../utils/persist';

export function createStore() {
  const pinia = createPinia();
  pinia.use(persistPlugin);
  return pinia;
}
