import { afterEach, describe, expect, it, vi } from 'vitest';
import { callHook, hasHook } from '../dialogHooks';
import { installSettingsHooks } from '../settingsHooks';
import { apiPortOfIndex } from '../../../../../api/devices/ports';
import type { Instance } from '../../../../../api/devices/instance';

const shots = vi.hoisted(() => ({ asked: [] as unknown[], answer: { ok: true, text: '截图已下载' } }));
vi.mock('../../../../../api/devices/instanceApi/screenshot', () => ({
  downloadScreenshotNotice: (t: unknown) => (shots.asked.push(t), Promise.resolve(shots.answer)),
}));

const host = { id: 'b1', name: 'box', ip: '127.0.0.9', port: 8000 };
const settle = () => new Promise((r) => setTimeout(r, 0));

function setup() {
  const notes: string[] = [];
  const note = (kind: string) => (t: string) => notes.push(`${kind}: ${t}`);
  const uninstall = installSettingsHooks({
    actions: { runner: {} as never, showOutcome: () => undefined },
    hosts: () => [host],
    labelOf: (p) => p.name,
    reloadSlotStates: () => Promise.resolve(),
    refresh: () => Promise.resolve(),
    notify: { success: note('success'), warning: note('warning'), error: note('error') },
  });
  return { notes, uninstall };
}

afterEach(() => {
  shots.asked.length = 0;
});

describe('the card menu\'s 高清截图', () => {
  it.each([
    ['downloads the instance\'s screenshot', { name: 'p1', indexNum: 1, status: 'running' }, { ok: true, text: '截图已下载' }, 'success: 截图已下载', 1],
    ['shows the failure', { name: 'p1', indexNum: 1, status: 'running' }, { ok: false, text: 'HTTP 404' }, 'error: HTTP 404', 1],
    ['warns without an API port', { name: 'p0', indexNum: 0, status: 'running' }, { ok: true, text: '' }, 'warning: 该云机暂无 API 端口，无法截图', 0],
  ])('%s', async (_what, phone, answer, note, asked) => {
    shots.answer = answer;
    const { notes, uninstall } = setup();
    expect(hasHook('screenshot')).toBe(true);
    callHook('screenshot', { entry: 'screenshot', host, phone: phone as unknown as Instance });
    await settle();
    expect(notes).toEqual([note]);
    expect(shots.asked).toEqual(asked ? [{ hostIp: '127.0.0.9', apiPort: String(apiPortOfIndex(1)), name: 'p1' }] : []);
    uninstall();
    expect(hasHook('screenshot')).toBe(false);
  });
});
