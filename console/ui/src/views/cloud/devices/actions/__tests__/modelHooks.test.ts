import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostConfig } from '../../../../../api/box/types';
import type { Instance } from '../../../../../api/devices/instance';
import type { ActionItem, PickedCard } from '../batchMenu';
import { createBatchRunner } from '../batchRunner';
import { callHook } from '../dialogHooks';
import { installModelHooks } from '../modelHooks';

const calls: unknown[][] = [];
const dialog = vi.hoisted(() => ({ v3: null as unknown, v2: null as unknown, opened: [] as unknown[] }));

vi.mock('../../../../../components/phoneModel/modelDialogs', () => ({
  openChangeModelDialog: (targets: unknown, boxes: unknown, reset: boolean) => (dialog.opened.push({ targets, boxes, reset }), Promise.resolve(dialog.v3)),
  openChangeModelV2Dialog: (targets: unknown) => (dialog.opened.push({ targets }), Promise.resolve(dialog.v2)),
}));
vi.mock('../../../../../api/box/boxApi', () => ({
  boxApi: {
    switchModel: (body: unknown) => (calls.push(['switchModel', body]), Promise.resolve(null)),
    put: (path: string, body: unknown) => (calls.push(['put', path, body]), Promise.resolve(null)),
    localPhoneModels: () => Promise.resolve({ list: [{ name: 'Pixel7' }] }),
  },
}));
vi.mock('../../../../../api/devices/instanceOps', () => ({
  v2Operations: {
    randomDevice: (_ip: string, _port: string, o: unknown) => (calls.push(['random', o]), Promise.resolve({ mode: 'sync', message: 'ok' })),
    setCustomDevice: (_ip: string, _port: string, f: unknown) => (calls.push(['custom', f]), Promise.resolve('ok')),
    setLocation: (_ip: string, _port: string, lat: number, lng: number) => (calls.push(['location', lat, lng]), Promise.resolve('ok')),
  },
}));

const box: HostConfig = { id: 'b1', name: 'B1', ip: '127.0.0.5', port: 8000 };
const api = { '9082/tcp': [{ HostIp: '0.0.0.0', HostPort: '30001' }] };
const phone = (name: string, androidType: string, status = 'running'): Instance => ({ id: `id-${name}`, name, indexNum: 1, status, androidType, portBindings: api }) as Instance;
const card = (p: Instance): PickedCard => ({ key: `b1#${p.name}`, host: box, phone: p, running: p.status === 'running' ? p : null });

function setup() {
  const notes: string[] = [];
  const runner = createBatchRunner<ActionItem>({
    busyText: 'busy',
    refuseWhile: 'running',
    failedName: (i, e) => `${i.label}（${e}）`,
    afterBatch: () => undefined,
    notify: { success: (t) => notes.push(t), warning: (t) => notes.push(t) },
  });
  const uninstall = installModelHooks({ runner, hosts: () => [box], labelOf: (p) => p.name, reloadSlotStates: () => Promise.resolve(), notify: { warning: (t) => notes.push(t) } });
  return { runner, notes, uninstall };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('phone-model entries of the devices page', () => {
  beforeEach(() => {
    calls.length = 0;
    dialog.opened.length = 0;
  });

  it('V3 change with reset: switchModel, then the reset with the chosen country and start flag', async () => {
    const { notes, uninstall } = setup();
    dialog.v3 = { mode: 'model', modelId: 102, countryCode: 'US', resetAfter: true, startAfterReset: false };
    callHook('changeModel', { entry: 'changeModelReset', host: box, phone: phone('r1', 'V3') });
    await vi.waitFor(() => expect(notes).toContain('改机并重置完成：成功 1/1 台'));
    expect(dialog.opened[0]).toMatchObject({ reset: true, boxes: [box], targets: [{ key: 'id-r1', name: 'r1', label: 'r1' }] });
    expect(calls).toEqual([
      ['switchModel', { name: 'r1', modelId: 102, countryCode: 'US' }],
      ['put', '/android', { name: 'r1', countryCode: 'US', start: false }],
    ]);
    uninstall();
  });

  it('custom packs: a stopped instance fails on its own, a missing assignment too', async () => {
    const { runner, uninstall } = setup();
    const pack = { key: 'file:/p/Pixel7.zip', kind: 'file', ref: '/p/Pixel7.zip', name: 'Pixel7.zip', androidVer: 0, useCount: 0 };
    dialog.v3 = { mode: 'customPacks', assignments: [{ deviceId: 'id-r1', pack }] };
    callHook('changeModel', { entry: 'changeModel', host: box, phone: phone('r1', 'V3', 'exited') });
    await vi.waitFor(() => expect(runner.progress.finished).toBe(true));
    expect(runner.progress.failedNames).toEqual(['r1（云机未运行，请先开机）']);
    expect(calls).toEqual([]);
    uninstall();
  });

  it('batch entries: V3 only over the running V3, V2 over the running others with the skipped count', async () => {
    const { notes, uninstall } = setup();
    dialog.v3 = null;
    callHook('changeModel', { entry: 'changeModel', cards: [card(phone('a', 'V2'))] });
    expect(notes).toEqual(['改机仅支持 V3 云机']);
    callHook('changeModelOther', { entry: 'changeModelOther', cards: [card(phone('v3', 'V3'))] });
    callHook('changeModelOther', { entry: 'changeModelOther', cards: [card(phone('off', 'V2', 'exited'))] });
    expect(notes.slice(1)).toEqual(['所选云机中没有 V2 云机', 'V2 改机需要云机处于运行状态']);

    dialog.v2 = { mode: 'random', asyncMode: false, lat: 31.2, lng: 121.4, modifyMac: true, randomAbroad: false };
    callHook('changeModelOther', { entry: 'changeModelOther', cards: [card(phone('on', 'V2')), card(phone('off', 'V2', 'exited')), card(phone('v3', 'V3'))] });
    expect(notes).toContain('1 台离线云机已跳过');
    await vi.waitFor(() => expect(notes).toContain('改机（V2）完成：成功 1/1 台'));
    expect(calls).toEqual([
      ['random', { modelId: undefined, language: undefined, randomAbroad: false, modifyMac: true, async: false }],
      ['location', 31.2, 121.4],
    ]);
    await settle();
    uninstall();
  });
});
