// Dialogs load their data each time they open.
import { watch } from 'vue';

export function onOpen(open: () => boolean, load: () => unknown): void {
  watch(
    open,
    (o) => {
      if (o) void load();
    },
    { immediate: true },
  );
}
