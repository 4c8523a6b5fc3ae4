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

  it.each([
    ['a live picture', 0, true, '[data-test=card-live]'],
    ['a live tile\'s 返回 button', 0, true, '[data-test=card-nav-4]'],
    ['a live tile\'s navigation bar', 0, true, '.device-card__nav'],
    ['a live tile\'s header', 1, true, '.device-card__type'],
    ['a screenshot', 1, false, '[data-test=device-card-screen]'],
  ])('a double click on %s opens the instance %d times', async (_what, opened, live, target) => {
    const running = phone('running', { portBindings: { '5555/tcp': [{ HostPort: '30200' }] } });
    const w = card({ phone: running, preview: true, live, relayPort: 40000, deviceKey: '127.0.0.41:30200' });
    await w.get(target).trigger('dblclick');
    expect(w.emitted('open-screen') ?? []).toHaveLength(opened);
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

  it.each([
    ['an unpicked card', false],
    ['a picked card', true],
  ])('%s: the pick box is the library look without its component and asks the page, which decides', async (_, selected) => {
    // In the document: a check box out of it fires no change on a click.
    const w = mount(DeviceCard, { props: { host, displayName: 'P1', preview: false, phone: phone('running'), selected } as never, global: { plugins: [i18n, ElementPlus] }, attachTo: document.body });
    const box = w.get('[data-test=card-check]');
    expect(box.classes()).toEqual(expect.arrayContaining(['el-checkbox', 'el-checkbox--small']));
    expect(box.classes('is-checked')).toBe(selected);
    expect(box.get('.el-checkbox__input').classes('is-checked')).toBe(selected);
    const input = box.get('input').element as HTMLInputElement;
    expect(input.checked).toBe(selected);
    input.click();
    expect(w.emitted('select')).toHaveLength(1);
    expect(input.checked).toBe(selected);
    await w.setProps({ selected: !selected });
    expect(box.classes('is-checked')).toBe(!selected);
    expect(input.checked).toBe(!selected);
    await box.get('input').trigger('focus');
    expect(box.get('.el-checkbox__input').classes('is-focus')).toBe(true);
    await box.get('input').trigger('blur');
    expect(box.get('.el-checkbox__input').classes('is-focus')).toBe(false);
    expect(w.findAllComponents({ name: 'ElCheckbox' })).toHaveLength(0);
    w.unmount();
  });

  it('its buttons are the library look without its component and act on their own, never picking the card', async () => {
    const stopped = card({ phone: phone('exited'), action: 'power', slotTotal: 2 });
    const power = stopped.get('[data-test=card-power]');
    expect(power.element.tagName).toBe('BUTTON');
    expect(power.classes()).toEqual(expect.arrayContaining(['el-button', 'is-circle']));
    await power.trigger('click');
    expect(stopped.get('.device-card__mates').text()).toBe('2 台');
    await stopped.get('.device-card__mates').trigger('click');
    expect(stopped.emitted('power')).toHaveLength(2);
    const off = card({ phone: phone('running'), action: 'switch' });
    await off.get('.device-card__switch').trigger('click');
    const view = off.findAll('button').find((b) => b.text() === '点击查看画面')!;
    expect(view.classes()).toEqual(expect.arrayContaining(['el-button', 'el-button--small']));
    await view.trigger('click');
    expect(off.emitted('switch')).toHaveLength(1);
    expect(off.emitted('toggle-preview')).toHaveLength(1);
    for (const w of [stopped, off]) {
      expect(w.emitted('select')).toBeUndefined();
      expect(w.findAllComponents({ name: 'ElButton' })).toHaveLength(0);
    }
  });

  it('the decoding copy of a picture lets go of it once the tile shows it; the replaced address is released', async () => {
    vi.useFakeTimers();
    installShell((cmd, args) => {
      const r = args.request as { path: string } | undefined;
      if (cmd === 'proxy_http' && r?.path.startsWith('/task=snap')) return { status: 200, contentType: 'image/jpeg', bytesB64: btoa('\xff\xd8jpeg') };
      return { status: 404, text: '' };
    });
    const decoders: { src: string; held: boolean }[] = [];
    class FakeImage {
      rec = { src: '', held: false };
      constructor() {
        decoders.push(this.rec);
      }
      set src(v: string) {
        this.rec.src = v;
        this.rec.held = true;
      }
      decode() {
        return Promise.resolve();
      }
      removeAttribute(name: string) {
        if (name === 'src') this.rec.held = false;
      }
    }
    vi.stubGlobal('Image', FakeImage);
    let n = 0;
    const revoked: string[] = [];
    const create = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:pic${(n += 1)}`);
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void revoked.push(u));
    try {
      const running = phone('running', { androidType: 'V3', portBindings: { '9082/tcp': [{ HostPort: '30001' }] } });
      const w = card({ phone: running, preview: true, pollInterval: 2000 });
      await vi.advanceTimersByTimeAsync(100);
      expect(w.get('[data-test=card-picture]').attributes('src')).toBe('blob:pic1');
      expect(decoders.map((d) => [d.src, d.held])).toEqual([['blob:pic1', false]]);
      await vi.advanceTimersByTimeAsync(2000);
      expect(w.get('[data-test=card-picture]').attributes('src')).toBe('blob:pic2');
      expect(decoders.map((d) => d.held)).toEqual([false, false]);
      expect(revoked).toEqual(['blob:pic1']);
      w.unmount();
      expect(revoked).toEqual(['blob:pic1', 'blob:pic2']);
    } finally {
      create.mockRestore();
      revoke.mockRestore();
      vi.unstubAllGlobals();
      vi.stubGlobal('IntersectionObserver', undefined);
    }
  });
});
