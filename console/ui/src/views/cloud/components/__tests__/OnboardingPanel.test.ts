import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import OnboardingPanel from '../OnboardingPanel.vue';
import { i18n } from '../../../../locales';
import { useCloudStore } from '../../../../store/modules/cloud';
import { useOnboardingStore } from '../../../../store/modules/onboarding';
import { removeShell } from '../../../../test/fakeShell';

beforeEach(() => localStorage.clear());
afterEach(removeShell);

describe('onboarding panel', () => {
  it('shows its texts, counts the steps that hold and emits scan from both buttons and skip', async () => {
    const pinia = createPinia();
    setActivePinia(pinia);
    const cloud = useCloudStore();
    cloud.hosts = [{ id: 'a', name: 'a', ip: '10.0.0.1', port: 8000 }];
    cloud.hostGroups = [{ host: cloud.hosts[0], devices: [{ id: 'c', name: 'c' }], error: null }];
    const w = mount(OnboardingPanel, { global: { plugins: [pinia, i18n, ElementPlus] } });
    await flushPromises();
    expect(w.text()).toContain('先连接一台盒子');
    expect(w.text()).toContain('连接盒子');
    expect(useOnboardingStore().activeStep).toBe(2);
    useOnboardingStore().markStreamed();
    expect(useOnboardingStore().activeStep).toBe(3);
    await w.get('[data-test=onboarding-scan]').trigger('click');
    await w.get('[data-test=onboarding-manual]').trigger('click');
    await w.get('[data-test=onboarding-skip]').trigger('click');
    expect([w.emitted('scan')?.length, w.emitted('skip')?.length]).toEqual([2, 1]);
    w.unmount();
  });
});
