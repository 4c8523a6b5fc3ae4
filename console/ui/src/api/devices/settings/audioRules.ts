// The audio dialog's remembered choices (page storage) and the recent sources list.
export const AUDIO_TYPES = [
  { value: 'media', label: '云机本地媒体音轨（默认）' },
  { value: 'webrtc', label: '混入 WebRTC 投屏音频' },
  { value: 'rtmp', label: '混入 RTMP 推流音频' },
  { value: 'camera', label: '虚拟摄像头音轨' },
];
export const AUDIO_KEYS = { type: 'lastAudioType', sources: 'lastAudioSources', stopOnClose: 'stopAudioOnClose' } as const;
export const MAX_RECENT = 5;

// A stored value: JSON when it parses, else the raw text.
export function readStored(raw: string | null): unknown {
  if (raw === null) return null;
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}

export const withRecent = (list: readonly string[], source: string): string[] => [source, ...list.filter((s) => s !== source)].slice(0, MAX_RECENT);

export const isMp3 = (name: string): boolean => name.toLowerCase().endsWith('.mp3');

export function batchAudioText(play: boolean, ok: number, failed: number, firstError: string): string {
  const verb = play ? '开始播放' : '停止播放';
  if (failed) return `${verb}完成 ${ok} 台，失败 ${failed} 台（${firstError || '未知错误'}）`;
  return `${ok} 台云机${verb}成功`;
}
