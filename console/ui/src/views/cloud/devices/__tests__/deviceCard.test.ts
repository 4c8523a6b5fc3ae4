import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { i18n } from '../../../../locales';
import DeviceCard from '../wall/DeviceCard.vue';
import { beginDeviceOp, busyOps } from '../wall/busyOps';
import { installShell, removeShell } from '../../../../test/fakeShell';

// The test page's IntersectionObserver never reports: the tiles count as in view, as without an observer.
vi.stubGlobal('IntersectionObserver', undefined);

const host = { id: 'H', name: 'box', ip: '127.0.0.41', port: 8000 };
const phone = (status: string, extra: Record<string, unknown> = {}) => ({ id: 'i1', name: 'p1', indexNum: 3, status, androidType: 'V2', ...extra });
const card = (props: Record<string, unknown>) =>
  mount(DeviceCard, { props: { host, displayName: 'P1', preview: false, ...props } as never, global: { plugins: [i18n, ElementPlus] } });

afterEach(() => {
  removeShell();
  busyOps.clear();
  vi.useRealTimers();
});

describe('device card', () => {
  it('carries its slot key and offers power by slot action, only when powering is wired', () => {
    const w = card({ phone: phone('exited'), action: 'choose-and-power', slotTotal: 2 });
    expect(w.attributes('data-slot-key')).toBe('H#3');
    expect(w.get('[data-test=card-power]').attributes('title')).toBe('开机（该坑 2 台，点击后选择要开机的云机）');
    expect(card({ phone: phone('exited'), action: 'power', canPower: false }).text()).toContain('设备离线');
    expect(card({ phone: phone('exited'), action: 'none' }).text()).toContain('设备离线');
    expect(card({ phone: phone('running'), showIp: true, useIp: '1.2.3.4:1080' }).text()).toContain('1.2.3.4');
    expect(card({ phone: phone('running'), showIp: true }).text()).toContain('代理未开启');
    expect(card({ phone: phone('running') }).text()).toContain('点击查看画面');
  });

  it('draws a saved gesture over the tile until its close button', async () => {
    const tap = { kind: 'tap', points: [{ nx: 0.5, ny: 0.5, t: 0 }], durationMs: 90 };
    const macro = (gestures: unknown[]) => ({ id: 'm', name: 'g', source: 'macro', gestures, gapsMs: [] });
    expect(card({ phone: phone('running'), previewMacro: macro([]) }).find('[data-test=gesture-overlay-preview]').exists()).toBe(false);
    const w = card({ phone: phone('running'), previewMacro: macro([tap]) });
    expect(w.get('[data-test=gesture-overlay-preview]').text()).toContain('预览中');
    await w.get('[data-test=gesture-overlay-close]').trigger('click');
    expect(w.emitted('close-gesture-preview')).toHaveLength(1);
    expect(w.emitted('select')).toBeUndefined();
  });

  it('shows a busy operation with its elapsed time', async () => {
    vi.useFakeTimers();
    beginDeviceOp(['p1'], 'stop');
    const w = card({ phone: phone('running') });
    vi.advanceTimersByTime(3000);
    await w.vm.$nextTick();
    expect(w.get('[data-test=card-busy]').text()).toBe('正在关机…已用 3 秒');
  });

  it('a list refresh with an equal record keeps the screenshot back-off and the picture loop', async () => {
    vi.useFakeTimers();
    const shots: number[] = [];
    installShell((cmd, args) => {
      const r = args.request as { path: string } | undefined;
      if (cmd === 'proxy_http' && r?.path.startsWith('/task=snap')) shots.push(Date.now());
      return { status: 500, text: 'busy' };
    });
    const running = () => phone('running', { androidType: 'V3', portBindings: { '9082/tcp': [{ HostPort: '30001' }] } });
    const w = card({ phone: running(), preview: true, pollInterval: 2000 });
    await vi.advanceTimersByTimeAsync(100);
    expect(shots).toHaveLength(1);
    for (let i = 0; i < 3; i += 1) {
      await w.setProps({ phone: running() });
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(shots).toHaveLength(1);
    expect(w.get('[data-test=card-shot-error]').text()).toBe('暂时无法获取画面，正在重试');
    await vi.advanceTimersByTimeAsync(1000);
    expect(shots).toHaveLength(2);
    w.unmount();
  });
});
