import { defineStore } from 'pinia';
import { ref } from 'vue';
import { listen, type Unlisten } from '../api/desktop';

export const DEMO_EVENT = 'vornale-demo';

// The events this window has received, newest first.
export const useEventsStore = defineStore('events', () => {
  const received = ref<string[]>([]);
  let unlisten: Unlisten | null = null;

  async function start() {
    if (unlisten) return;
    unlisten = await listen<unknown>(DEMO_EVENT, (e) => {
      received.value.unshift(JSON.stringify(e.payload));
      received.value.splice(20);
    });
  }

  function stop() {
    unlisten?.();
    unlisten = null;
  }

  return { received, start, stop };
});
