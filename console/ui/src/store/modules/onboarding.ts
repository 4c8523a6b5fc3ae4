// The first-run guide: connect a box, create an instance, start streaming; and the notice when every
// configured box is unreachable.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { readKey, writeKey } from '../../utils/persist';
import { useCloudStore } from './cloud';

export const ONBOARDING_KEY = 'vornale-onboarding';

export interface OnboardingMark {
  done: boolean;
  finishedAt?: string;
  streamedAt?: string;
}

export type OnboardingStage = 'NO_BOX' | 'READY' | 'UNREACHABLE';

function readMark(): OnboardingMark {
  try {
    const v = JSON.parse(readKey(ONBOARDING_KEY) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? { ...v, done: v.done === true } : { done: false };
  } catch {
    return { done: false };
  }
}

export const useOnboardingStore = defineStore('onboarding', () => {
  const cloud = useCloudStore();
  const probed = ref(false);
  const forced = ref(false);
  const mark = ref<OnboardingMark>(readMark());

  const save = () => writeKey(ONBOARDING_KEY, JSON.stringify(mark.value));

  const stage = computed<OnboardingStage>(() => {
    if (!cloud.hosts.length) return 'NO_BOX';
    return cloud.hostGroups.some((g) => !g.error) ? 'READY' : 'UNREACHABLE';
  });
  const settled = computed(() => !cloud.hosts.length || probed.value);
  const showPanel = computed(() => forced.value || (!mark.value.done && settled.value && stage.value === 'NO_BOX'));
  const showUnreachableTip = computed(() => !forced.value && !mark.value.done && probed.value && stage.value === 'UNREACHABLE');
  const hasInstance = computed(() => cloud.phones.length > 0 || cloud.hostGroups.some((g) => g.devices.length > 0));
  // The guide's current step: how many of its conditions hold, counted from the first.
  const activeStep = computed(() => {
    const conditions = [stage.value === 'READY', hasInstance.value, !!mark.value.streamedAt];
    const first = conditions.indexOf(false);
    return first < 0 ? conditions.length : first;
  });

  async function probe() {
    try {
      await cloud.loadHosts();
      await cloud.refreshSidebar();
    } finally {
      probed.value = true;
    }
  }

  function finish() {
    forced.value = false;
    mark.value = { ...mark.value, done: true, finishedAt: new Date().toISOString() };
    save();
  }

  function restart() {
    writeKey(ONBOARDING_KEY, null);
    mark.value = { done: false };
    forced.value = true;
  }

  function markStreamed() {
    if (mark.value.streamedAt) return;
    mark.value = { ...mark.value, streamedAt: new Date().toISOString() };
    save();
  }

  return { probed, forced, mark, stage, settled, showPanel, showUnreachableTip, activeStep, probe, finish, restart, markStreamed };
});
