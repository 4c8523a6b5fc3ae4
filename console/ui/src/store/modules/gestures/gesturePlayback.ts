// Playing a macro back on screen: the timeline of gestures and pauses runs in at most 1.2 s of real time, each
// gesture's track growing while its turn lasts.
import { onBeforeUnmount, ref, type Ref } from 'vue';
import type { Gesture, Macro, NormPoint } from './gestureMacro';
import { partialPoints, playbackMs, timeline } from './gestureTexts';

export interface TrackFrame {
  state: 'pending' | 'current' | 'done';
  points: NormPoint[];
}

// What each gesture shows at timeline time t: nothing before its turn, a partial track during it, all of it after.
export function playbackFrame(m: Pick<Macro, 'gestures' | 'gapsMs'>, t: number): TrackFrame[] {
  const starts = timeline(m).items.filter((it) => it.kind === 'gesture').map((it) => it.startMs);
  return m.gestures.map((g: Gesture, i) => {
    const start = starts[i] ?? 0;
    if (t < start) return { state: 'pending', points: [] };
    if (t >= start + g.durationMs) return { state: 'done', points: g.points };
    const origin = g.points[0]?.t ?? 0;
    return { state: 'current', points: partialPoints(g.points, origin + (t - start)) };
  });
}

const TICK_MS = 16;

export interface Playback {
  playing: Ref<boolean>;
  frames: Ref<TrackFrame[] | null>;
  play: () => void;
  stop: () => void;
}

// One run of a macro's timeline; `frames` is null when nothing plays.
export function useGesturePlayback(macro: () => Pick<Macro, 'gestures' | 'gapsMs'> | null | undefined): Playback {
  const playing = ref(false);
  const frames = ref<TrackFrame[] | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;

  function stop() {
    if (timer) clearTimeout(timer);
    timer = null;
    playing.value = false;
    frames.value = null;
  }

  function play() {
    const m = macro();
    if (!m || !m.gestures.length) return;
    stop();
    const total = timeline(m).totalMs;
    const real = playbackMs(total);
    const began = Date.now();
    playing.value = true;
    const tick = () => {
      const elapsed = Date.now() - began;
      if (elapsed >= real) {
        stop();
        return;
      }
      frames.value = playbackFrame(m, real > 0 ? (total * elapsed) / real : total);
      timer = setTimeout(tick, TICK_MS);
    };
    tick();
  }

  onBeforeUnmount(stop);
  return { playing, frames, play, stop };
}
