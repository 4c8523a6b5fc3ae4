// Decoding and painting: the video decoder on the canvas, its first frame, keyframe requests, and the pause while
// the window is hidden with the retries that bring the picture back after it.
import { ref, watch, type ComputedRef, type Ref } from 'vue';
import { useWindowHidden } from '../../../composables/useWindowHidden';
import { StreamVideoDecoder, type ChunkForm } from '../media/StreamVideoDecoder';
import type { StreamSocket } from '../StreamSocket';
import { traceMark } from '../trace';
import type { ViewerProps } from './props';
import type { StreamOverlay } from './overlay';

const RESUME_RETRY_MS = 2500;

export interface StreamPictureDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  canvas: Ref<HTMLCanvasElement | null>;
  overlay: StreamOverlay;
  socket: () => StreamSocket | null;
  // After the first frame of a (re)start was drawn and the overlay went.
  onFirstFrame: () => void;
}

export function useStreamPicture({ props, key, canvas, overlay, socket, onFirstFrame }: StreamPictureDeps) {
  const ready = ref(false);
  const video = { width: ref(0), height: ref(0) };
  let decoder: StreamVideoDecoder | null = null;
  let firstVideo = true;
  let framesArrived = false;
  let resumeTimer: ReturnType<typeof setTimeout> | null = null;

  function requestKeyframe() {
    traceMark(key.value, 'fe_need_keyframe');
    socket()?.send(props.engine === 'rtsp' ? { op: 'keyframe' } : { op: 'resetVideo' });
  }

  function cancelResumeRetry() {
    if (resumeTimer) clearTimeout(resumeTimer);
    resumeTimer = null;
  }
  function armResumeRetry(kind: 'reset' | 'reconnect') {
    cancelResumeRetry();
    resumeTimer = setTimeout(() => {
      resumeTimer = null;
      traceMark(key.value, 'fe_resume_retry_' + kind);
      if (kind === 'reset') {
        requestKeyframe();
        armResumeRetry('reconnect');
      } else socket()?.reconnect();
    }, RESUME_RETRY_MS);
  }

  // A new decoder for a (re)start; `form` tells it how chunks are framed once the web view's probe answers.
  function create(form: Promise<ChunkForm>) {
    firstVideo = true;
    framesArrived = false;
    overlay.decodeError.value = '';
    traceMark(key.value, 'fe_canvas_start');
    decoder = new StreamVideoDecoder(
      canvas.value,
      {
        onFirstFrame: (width, height) => {
          ready.value = true;
          overlay.decodeError.value = '';
          traceMark(key.value, 'fe_paint', `${width}x${height}`);
          cancelResumeRetry();
          overlay.shown.value = false;
          overlay.cancelTimer();
          onFirstFrame();
        },
        onError: (text) => {
          traceMark(key.value, 'fe_decode_error', text);
          // Without a picture the text is all the user can see; a picture that heals keeps it hidden.
          if (!ready.value) overlay.decodeError.value = text;
        },
        onNeedKeyframe: () => requestKeyframe(),
        onOffViewSettled: () => {
          if (props.offView) holdVideo(true);
        },
      },
      form,
    );
    decoder.setOffView(!!props.offView);
  }

  function handleVideo(payload: Uint8Array) {
    if (firstVideo) {
      firstVideo = false;
      traceMark(key.value, 'fe_frame', 'bytes=' + payload.length);
    }
    framesArrived = true;
    decoder?.handleFrame(payload);
  }

  function destroy() {
    cancelResumeRetry();
    decoder?.destroy();
    decoder = null;
  }

  // Out of view with its picture up, the relay is asked to send no video at all: dozens of streams carried through
  // the web view for nobody cost it more than their decoding. Back in view the video is asked for before the
  // keyframe, which the relay then lets through.
  function holdVideo(held: boolean) {
    socket()?.send({ op: held ? 'pauseVideo' : 'resumeVideo' });
  }

  // A wall tile out of view keeps its socket and last picture but decodes nothing; back in view it asks for a
  // keyframe (the decoder does) so that the picture is fresh before it is seen.
  watch(
    () => !!props.offView,
    (off) => {
      if (!off) holdVideo(false);
      else if (ready.value) holdVideo(true);
      decoder?.setOffView(off);
      traceMark(key.value, off ? 'fe_decode_off_view' : 'fe_decode_near');
    },
  );

  const hidden = useWindowHidden((isHidden) => {
    if (!decoder) return;
    if (isHidden) {
      decoder.pause();
      cancelResumeRetry();
      traceMark(key.value, 'fe_decode_pause');
    } else {
      const wasPaused = decoder.paused;
      decoder.resume();
      traceMark(key.value, 'fe_decode_resume');
      if (framesArrived && wasPaused) {
        requestKeyframe();
        armResumeRetry('reset');
      }
    }
  });

  return {
    ready,
    video,
    hidden,
    create,
    handleVideo,
    destroy,
    requestKeyframe,
    armResumeRetry,
    // The next frame counts as a first one again (a switch, a reconnect, the instance back).
    rearm: () => decoder?.beginSwitch(),
    videoGap: () => decoder?.videoGap(),
    setMeta: (meta: { codec: string; width: number; height: number }) => decoder?.setMeta(meta),
    paused: () => !!decoder?.paused,
    stats: () => ({ dropped: decoder?.dropped ?? 0, decoded: decoder?.decoded ?? 0, painted: decoder?.painted ?? 0, paintPath: decoder?.paintPath ?? null }),
  };
}
