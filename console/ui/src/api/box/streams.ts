// Event-stream operations of a box and how each one reads its frames.
import { notAStreamText, parseSseBlock, sseCall } from '../sse';
import { resolveBox } from './request';
import type { HostConfig } from './types';

export type Frame = Record<string, unknown>;
export type FrameHandler = (frame: Frame) => void;

const parseObject = (data: string): Frame | null => {
  try {
    const v = JSON.parse(data);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Frame) : null;
  } catch {
    return null;
  }
};

const textOf = (...values: unknown[]): string => {
  for (const v of values) if (typeof v === 'string' && v) return v;
  return '';
};

// Progress frames of pulls, copies and exports: an "error" event (or stage) fails with the frame's text.
export function progressFrames(opts: { fallback: string; keys: ('msg' | 'message')[]; stageError: boolean; onProgress?: FrameHandler }) {
  return (block: string) => {
    const { event, data } = parseSseBlock(block);
    const obj = parseObject(data);
    if (!obj) return;
    if (event === 'error' || (opts.stageError && obj.stage === 'error')) {
      throw new Error(textOf(...opts.keys.map((k) => obj[k])) || opts.fallback);
    }
    opts.onProgress?.(obj);
  };
}

// Restores must answer with a progress stream; a plain reply is the box's refusal.
export function restoreFrames(onProgress?: FrameHandler) {
  const progress = progressFrames({ fallback: '恢复失败', keys: ['msg'], stageError: true, onProgress });
  return (block: string) => {
    const parsed = parseSseBlock(block);
    if (!parsed.isStream) {
      if (block.trim()) throw new Error(notAStreamText(block.trim()));
      return;
    }
    if (!parsed.data) return;
    progress(block);
  };
}

export const UPGRADE_DONE_TEXT = '升级完成';
export const UPGRADE_FAILED_TEXT = '在线更新失败';

export function upgradeFrames(onProgress?: FrameHandler) {
  return (block: string) => {
    const { event, data } = parseSseBlock(block);
    if (!data) {
      if (event === 'error') throw new Error(UPGRADE_FAILED_TEXT);
      return;
    }
    let frame: Frame;
    if (data.trim().toLowerCase() === '[done]') frame = { message: UPGRADE_DONE_TEXT };
    else {
      let value: unknown;
      let json = true;
      try {
        value = JSON.parse(data);
      } catch {
        json = false;
      }
      if (!json) frame = { message: data };
      else if (value && typeof value === 'object' && !Array.isArray(value)) frame = value as Frame;
      else frame = { message: typeof value === 'string' ? value : data };
    }
    if (event === 'error') throw new Error(textOf(frame.msg, frame.message) || UPGRADE_FAILED_TEXT);
    frame.event = event;
    onProgress?.(frame);
  };
}

export async function boxStream(
  host: HostConfig | null | undefined,
  path: string,
  method: 'GET' | 'POST',
  body: unknown,
  label: string,
  onFrame: (block: string) => void,
): Promise<void> {
  const box = resolveBox(host);
  await sseCall({ host: { ip: box.ip, port: box.port }, path, method, body, label, onFrame });
}
