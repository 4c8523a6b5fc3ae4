// The instance's sound: the player fed from the socket's audio payloads, switched on and off by the user, and the
// socket asked for audio (a reconnect) the first time it plays.
import { ref, watch, type ComputedRef } from 'vue';
import { StreamAudioPlayer, probeAudioSupport } from '../media/StreamAudioPlayer';
import { isOpusHead } from '../media/opusHead';
import type { StreamSocket } from '../StreamSocket';
import { traceMark } from '../trace';
import type { AudioState, ViewerProps } from './props';

export interface AudioSwitchDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  socket: () => StreamSocket | null;
  beginSwitch: () => void;
  emitAudio: (state: AudioState) => void;
  isGone: () => boolean;
}

export function useAudioSwitch({ props, key, socket, beginSwitch, emitAudio, isGone }: AudioSwitchDeps) {
  const audio = ref<AudioState>({ wanted: false, playing: false, codec: null, supported: false });
  const player = new StreamAudioPlayer(() => {});
  let lastOpusHead: Uint8Array | null = null;
  const emitNow = () => emitAudio({ ...audio.value });

  // The last codec header is kept whether or not the player runs: starting it later needs one.
  function onPayload(payload: Uint8Array) {
    if (isOpusHead(payload)) lastOpusHead = payload.slice();
    if (player.active) player.handleFrame(payload);
  }

  function codecSeen(codec: string | null) {
    if (codec === audio.value.codec) return;
    audio.value = { ...audio.value, codec };
    emitNow();
  }

  async function toggle() {
    if (!props.audioAllowed || !audio.value.supported) return;
    if (player.active) {
      player.stop();
      traceMark(key.value, 'fe_audio_off');
      audio.value = { ...audio.value, playing: false, wanted: false };
      emitNow();
      return;
    }
    audio.value = { ...audio.value, wanted: true };
    if (await player.start(lastOpusHead)) {
      traceMark(key.value, 'fe_audio_on');
      audio.value = { ...audio.value, playing: true };
      const s = socket();
      if (s && !s.options.audio) {
        s.options.audio = true;
        beginSwitch();
        s.reconnect();
      }
    }
    emitNow();
  }

  watch(
    () => props.audioAllowed,
    (allowed) => {
      if (allowed || !(audio.value.wanted || audio.value.playing)) return;
      const wasWanted = audio.value.wanted;
      player.stop();
      audio.value = { ...audio.value, wanted: false, playing: false };
      emitNow();
      const s = socket();
      if (wasWanted && s) {
        traceMark(key.value, 'fe_audio_mute');
        s.options.audio = false;
        beginSwitch();
        s.reconnect();
      }
    },
  );

  // The relay closed for good: the sound stops with the picture.
  function onClosed() {
    if (!player.active) return;
    player.stop();
    audio.value = { ...audio.value, playing: false };
    emitNow();
  }

  function stop() {
    player.stop();
    audio.value = { ...audio.value, playing: false };
  }

  async function probe() {
    const supported = await probeAudioSupport();
    if (isGone()) return;
    audio.value = { ...audio.value, supported };
    emitNow();
  }

  return { audio, onPayload, codecSeen, toggle, onClosed, stop, probe, destroy: () => player.destroy() };
}
