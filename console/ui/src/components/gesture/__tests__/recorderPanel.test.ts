import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { installShell, removeShell } from '../../../test/fakeShell';
import { gestureRecorder as rec } from '../../../store/modules/gestures/gestureRecorder';
import GestureRecorderPanel from '../GestureRecorderPanel.vue';

const KEY = '127.0.0.5:5555';
let wrapper: VueWrapper | null = null;

afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  rec.discard();
  removeShell();
  document.body.innerHTML = '';
});

const touch = (action: number, x: number, y: number, at: number) =>
  rec.feed({ deviceKey: KEY, at, payload: { op: 'touch', action, pointerId: 0, x, y, screenWidth: 720, screenHeight: 1280 } });

async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

describe('recording panel', () => {
  it('warns of wheels, asks before replacing a gesture of the same name, then saves and says so', async () => {
    const created: unknown[] = [];
    installShell((cmd, args) => {
      if (cmd === 'rpa_gesture_list') return [{ id: 'old', name: 'hc-swipe', payloadJson: '{"gestures":[{"kind":"tap","points":[{"nx":0.5,"ny":0.5,"t":0}],"durationMs":90}],"gapsMs":[]}', useCount: 0 }];
      if (cmd === 'rpa_gesture_create') return (created.push(args), 'old');
      return null;
    });
    rec.start({ deviceKey: KEY, deviceLabel: 'T1', firstTime: true });
    rec.noteReady(KEY, true);
    wrapper = mount(GestureRecorderPanel, { global: { plugins: [ElementPlus] }, attachTo: document.body });
    await settle();
    expect(wrapper.text()).toContain('正在录制手势');
    rec.feed({ deviceKey: KEY, at: 0, payload: { op: 'scroll', x: 1, y: 1 } });
    await settle();
    expect(wrapper.text()).toContain('滚轮与键盘不作为手势，请用手指划');
    touch(0, 360, 1000, 100);
    touch(2, 360, 600, 300);
    touch(1, 360, 300, 520);
    await wrapper.get('[data-test=recorder-finish]').trigger('click');
    await settle();
    await wrapper.get('.recorder-panel input').setValue('hc-swipe');
    await wrapper.get('[data-test=recorder-save]').trigger('click');
    await settle();
    expect(document.body.textContent).toContain('手势库里已有「hc-swipe」，保存会替换它原来的手势。继续保存？');
    expect(created).toEqual([]);
    (document.body.querySelector('.el-message-box__btns .el-button--primary') as HTMLElement).click();
    await settle();
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({ name: 'hc-swipe', sourceDevice: KEY });
    expect(JSON.parse((created[0] as { payloadJson: string }).payloadJson).gestures.map((g: { kind: string }) => g.kind)).toEqual(['swipe']);
    expect(document.body.textContent).toContain('已保存「hc-swipe」（1 个手势）· 这台和其它云机都能用 · 建议先试放一次');
    expect(wrapper.emitted('saved')?.[0]?.[0]).toMatchObject({ id: 'old', name: 'hc-swipe' });
    expect(rec.state.gestures).toEqual([]);
  });
});
