import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useCloudStore } from '../../../../store/modules/cloud';
import { useOnboardingStore } from '../../../../store/modules/onboarding';
import { resetBoxHealth } from '../../../../api/box/health';
import { installShell, removeShell } from '../../../../test/fakeShell';

function console_(boxes: { id: string; ip: string }[], answering: boolean) {
  installShell(async (cmd) => {
    if (cmd === 'list_hosts') return boxes.map((b) => ({ ...b, name: b.id, port: 8000, deviceId: b.id }));
    if (cmd === 'proxy_http') {
      if (!answering) throw 'connection refused';
      return { status: 200, text: '{"code":200,"data":{"list":[]}}' };
    }
    return null;
  });
}

beforeEach(() => {
  resetBoxHealth();
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(removeShell);

describe('onboarding', () => {
  it.each<[string, { id: string; ip: string }[], boolean, boolean, string, boolean, boolean]>([
    ['no box: panel at once', [], true, false, 'NO_BOX', true, false],
    ['boxes wait for the probe', [{ id: 'a', ip: '127.0.0.40' }], true, false, 'UNREACHABLE', false, false],
    ['answering box is ready', [{ id: 'a', ip: '127.0.0.40' }], true, true, 'READY', false, false],
    ['all unreachable: the notice', [{ id: 'a', ip: '127.0.0.40' }], false, true, 'UNREACHABLE', false, true],
  ])('%s', async (_n, boxes, answering, probe, stage, panel, tip) => {
    console_(boxes, answering);
    const o = useOnboardingStore();
    if (probe) await o.probe();
    else await useCloudStore().loadHosts();
    expect([o.stage, o.showPanel, o.showUnreachableTip]).toEqual([stage, panel, tip]);
  });

  it('finish hides it for good; restart clears the mark and forces the panel; the first stream is kept', async () => {
    console_([], true);
    const o = useOnboardingStore();
    o.finish();
    expect(o.showPanel).toBe(false);
    expect(JSON.parse(localStorage.getItem('vornale-onboarding')!).done).toBe(true);
    setActivePinia(createPinia());
    expect(useOnboardingStore().showPanel).toBe(false);
    const again = useOnboardingStore();
    again.restart();
    expect([localStorage.getItem('vornale-onboarding'), again.showPanel, again.forced]).toEqual([null, true, true]);
    again.markStreamed();
    const first = again.mark.streamedAt;
    again.markStreamed();
    expect(first && again.mark.streamedAt === first).toBe(true);
    expect(again.activeStep).toBe(0);
  });

  it('an unreadable mark counts as not done', () => {
    localStorage.setItem('vornale-onboarding', '{oops');
    expect(useOnboardingStore().mark).toEqual({ done: false });
  });
});
