// Native file drops onto an element: the shell reports drags over the window in logical pixels and the
// dropped files' paths; `dragging` tells whether files are over the target. Used by every page that takes
// dropped files.
import { onActivated, onBeforeUnmount, onDeactivated, ref, watch, type Ref } from 'vue';
import { listen, type Unlisten } from '../api/desktop';
import { dropOutcome, type DragDropEvent } from './dropRules';

export interface NativeFileDropOptions {
  desktop: boolean;
  target: Ref<HTMLElement | null | undefined>;
  enabled: Ref<boolean>;
  onDrop: (paths: string[]) => void;
  onError?: (e: unknown) => void;
}

const EVENTS: [string, DragDropEvent['type']][] = [
  ['vornale://drag-over', 'over'],
  ['vornale://drag-drop', 'drop'],
  ['vornale://drag-leave', 'leave'],
];

export function useNativeFileDrop(opts: NativeFileDropOptions): { dragging: Ref<boolean> } {
  const dragging = ref(false);
  let disposed = false;
  let shown = true;
  const unlisten: Unlisten[] = [];

  const handle = (type: DragDropEvent['type'], payload: unknown) => {
    const p = (payload ?? {}) as { paths?: string[]; position?: { x: number; y: number } };
    const el = opts.target.value;
    const outcome = dropOutcome(
      { type, paths: p.paths, position: p.position },
      {
        live: !disposed && shown && opts.enabled.value,
        rect: el ? el.getBoundingClientRect() : null,
        pixelRatio: typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1,
      },
    );
    dragging.value = outcome.dragging;
    if (outcome.paths) opts.onDrop(outcome.paths);
  };

  if (opts.desktop) {
    for (const [name, type] of EVENTS) {
      listen(name, (e) => handle(type, e.payload))
        .then((off) => (disposed ? off() : unlisten.push(off)))
        .catch((e) => {
          if (!disposed) opts.onError?.(e);
        });
    }
  }

  watch(opts.enabled, (on) => {
    if (!on) dragging.value = false;
  });
  onActivated(() => (shown = true));
  onDeactivated(() => {
    shown = false;
    dragging.value = false;
  });
  onBeforeUnmount(() => {
    disposed = true;
    unlisten.splice(0).forEach((off) => off());
  });
  return { dragging };
}
