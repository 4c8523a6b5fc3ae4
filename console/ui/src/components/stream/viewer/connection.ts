// The viewer's relay socket and what arrives on it: metadata (with the one-time alignment of the session's
// parameters to the wanted ones), statuses, the clipboard, and the audio and video payloads.
import type { ComputedRef } from 'vue';
import { StreamSocket } from '../StreamSocket';
import { traceMark } from '../trace';
import type { ViewerProps } from './props';
import type { StreamOverlay } from './overlay';

export interface ConnectionDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  overlay: StreamOverlay;
  picture: {
    ready: { value: boolean };
    video: { width: { value: number }; height: { value: number } };
    handleVideo: (payload: Uint8Array) => void;
    videoGap: () => void;
    rearm: () => void;
    setMeta: (meta: { codec: string; width: number; height: number }) => void;
  };
  audio: { wanted: () => boolean; onPayload: (payload: Uint8Array) => void; codecSeen: (codec: string | null) => void; onClosed: () => void };
  onOpen: () => void;
  onVideo: () => void;
  // Lets go of the input under way (fingers and keys down on the instance).
  letGo: () => void;
  beginSwitch: () => void;
  send: (message: Record<string, unknown>) => void;
  emit: {
    meta: (meta: { width: number; height: number; codec: string; deviceName: string }) => void;
    status: (state: string, message: string | undefined) => void;
    clipboard: (text: string) => void;
  };
}

const VIDEO_TAKEN_EVERY = 3;

export function useStreamConnection(deps: ConnectionDeps) {
  const { props, key, overlay, picture } = deps;
  let socket: StreamSocket | null = null;
  let firstMeta = true;
  let aligned = false;
  let videoTaken = 0;

  function open() {
    firstMeta = true;
    aligned = false;
    videoTaken = 0;
    socket = new StreamSocket(
      {
        port: props.relayPort,
        device: props.streamDevice || key.value,
        role: props.interactive ? 'master' : 'viewer',
        params: props.params ?? null,
        direct: props.direct ?? null,
        audio: props.engine !== 'rtsp' && deps.audio.wanted(),
        engine: props.engine,
        ctrlPort: props.ctrlPort ?? null,
        identity: key.value,
        autoReconnect: props.autoReconnect,
      },
      {
        onOpen: () => {
          videoTaken = 0;
          traceMark(key.value, 'fe_ws_open');
          deps.onOpen();
        },
        onText,
        onBinary,
      },
    );
    socket.connect();
  }

  function close() {
    socket?.close();
    socket = null;
  }

  function onBinary(data: Uint8Array) {
    const tag = data[0];
    if (tag === 2) {
      deps.audio.onPayload(data.subarray(1));
      return;
    }
    // The relay sends a page that has fallen behind no more than a second's worth ahead of what it has taken, so
    // that what the tile shows stays current; told every few messages, on the socket itself (a locked console's
    // input path sends nothing). The box's own RTSP channel has no such count.
    videoTaken += 1;
    if (props.engine !== 'rtsp' && videoTaken % VIDEO_TAKEN_EVERY === 0) socket?.send({ op: 'videoTaken', n: videoTaken });
    deps.onVideo();
    picture.handleVideo(tag === 1 ? data.subarray(1) : data);
  }

  function onText(m: Record<string, unknown>) {
    if (m.type === 'meta') onMeta(m);
    else if (m.type === 'status') onStatus(String(m.state ?? ''), typeof m.message === 'string' ? m.message : undefined);
    else if (m.type === 'clipboard') deps.emit.clipboard(String(m.text ?? ''));
    else if (m.type === 'error') traceMark(key.value, 'fe_error', String(m.message ?? ''));
    else if (m.type === 'videoGap') {
      traceMark(key.value, 'fe_video_gap');
      picture.videoGap();
    }
  }

  function onMeta(m: Record<string, unknown>) {
    const codec = typeof m.codec === 'string' && m.codec ? m.codec : 'h264';
    const width = Number(m.width) || 0;
    const height = Number(m.height) || 0;
    if (firstMeta) {
      firstMeta = false;
      traceMark(key.value, 'fe_meta', `codec=${m.codec || '-'} ${width}x${height}`);
    }
    const wanted = props.params;
    if (!aligned && props.interactive && props.alignParams && wanted) {
      const s = { maxSize: Number(m.maxSize) || 0, maxFps: Number(m.maxFps) || 0, bitRate: Number(m.bitRate) || 0 };
      if (s.maxSize && s.maxFps && s.bitRate) {
        aligned = true;
        const sizeOff = Math.abs(s.maxSize - wanted.maxSize) > 0.1 * Math.max(s.maxSize, wanted.maxSize);
        if (s.maxFps !== wanted.maxFps || s.bitRate !== wanted.bitRate || sizeOff) {
          traceMark(key.value, 'fe_params_realign', 'session=' + s.maxSize);
          deps.beginSwitch();
          deps.send({ op: 'resize', maxSize: wanted.maxSize, maxFps: wanted.maxFps, bitRate: wanted.bitRate });
        }
      }
    }
    picture.video.width.value = width;
    picture.video.height.value = height;
    deps.audio.codecSeen(typeof m.audioCodec === 'string' ? m.audioCodec : null);
    picture.setMeta({ codec, width, height });
    deps.emit.meta({ width, height, codec, deviceName: String(m.deviceName ?? '') });
  }

  function onStatus(state: string, message?: string) {
    if (state === 'device-offline') {
      deps.letGo();
      picture.ready.value = false;
      overlay.offline.value = true;
      overlay.shown.value = true;
      overlay.cancelTimer();
    } else if (overlay.offline.value) {
      overlay.offline.value = false;
      if (state === 'connecting') {
        picture.rearm();
        if (overlay.shown.value) overlay.startTimer();
      }
    }
    if (state === 'reconnecting' || state === 'closed') {
      deps.letGo();
      picture.ready.value = false;
      if (state === 'reconnecting') picture.rearm();
    }
    if (state === 'closed') deps.audio.onClosed();
    traceMark(key.value, 'fe_status_' + state, message ?? null);
    deps.emit.status(state, message);
  }

  return { open, close, socket: () => socket };
}
