import { ref } from 'vue';
import { controlWindowLabel, createWindow, emit, errorText, getVersion, invoke, windowLabel } from '../../api/desktop';
import { DEMO_EVENT } from '../../stores/events';

// The demo page: one command call, a control window, an event to every window.
export function useHome() {
  const version = ref('');
  const label = ref(windowLabel());
  const command = ref('');
  const argsText = ref('{}');
  const reply = ref('');
  const error = ref('');
  const busy = ref(false);

  async function load() {
    version.value = await getVersion().catch(() => '');
  }

  async function call() {
    reply.value = '';
    error.value = '';
    busy.value = true;
    try {
      const args = JSON.parse(argsText.value || '{}') as Record<string, unknown>;
      reply.value = JSON.stringify(await invoke<unknown>(command.value.trim(), args));
    } catch (e) {
      error.value = errorText(e);
    } finally {
      busy.value = false;
    }
  }

  async function openControl() {
    error.value = '';
    const target = controlWindowLabel('127.0.0.1', 30000);
    await createWindow(target, { url: 'index.html#/control', title: target, width: 420, height: 760 }).catch((e) => {
      error.value = errorText(e);
    });
  }

  async function broadcast() {
    await emit(DEMO_EVENT, { from: label.value, at: Date.now() }).catch((e) => {
      error.value = errorText(e);
    });
  }

  return { version, label, command, argsText, reply, error, busy, load, call, openControl, broadcast };
}
