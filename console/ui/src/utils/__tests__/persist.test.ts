import { beforeEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { persistStorage } from '../persist';
import { useSettingStore } from '../../store/modules/setting';
import { persistedPinia as freshPinia } from '../../test/fakeShell';

beforeEach(() => {
  localStorage.clear();
  location.hash = '';
});

describe('persisted stores', () => {
  it('carry an older namespace over once, and the current key wins afterwards', async () => {
    localStorage.setItem('sys-v2.9.0-setting', JSON.stringify({ systemSkin: 'jade', menuType: 'top' }));
    await freshPinia();
    const s = useSettingStore();
    expect([s.systemSkin, s.menuType]).toEqual(['jade', 'top']);
    expect(JSON.parse(localStorage.getItem('sys-v3.0.2-setting')!).systemSkin).toBe('jade');
    // Old settings without a glass mode keep the look they had.
    expect(s.glassMode).toBe('off');
    s.setSkin('amber');
    await nextTick();
    expect(JSON.parse(localStorage.getItem('sys-v3.0.2-setting')!).systemSkin).toBe('amber');
  });

  it('a first start gets the defaults with standard glass', async () => {
    await freshPinia();
    const s = useSettingStore();
    expect([s.glassMode, s.menuType, s.menuOpenWidth, s.systemThemeColor, s.customRadius]).toEqual(['standard', 'left', 208, '#5D87FF', '0.75']);
  });

  it('unreadable stored values and keys of other stores are ignored', async () => {
    localStorage.setItem('sys-v3.0.2-setting', '{not json');
    localStorage.setItem('sys-v1-x-setting', JSON.stringify({ systemSkin: 'aurum' }));
    await freshPinia();
    expect(useSettingStore().systemSkin).toBeNull();
  });

  it('control windows only read', () => {
    localStorage.setItem('sys-v2-worktab', '{"opened":[]}');
    location.hash = '#/cloud-control/stream?x=1';
    expect(persistStorage.getItem('sys-v3.0.2-worktab')).toBe('{"opened":[]}');
    persistStorage.setItem('sys-v3.0.2-worktab', '{}');
    expect(localStorage.getItem('sys-v3.0.2-worktab')).toBeNull();
  });

  it('resetting restores every default', async () => {
    await freshPinia();
    const s = useSettingStore();
    s.switchMenuLayouts('top');
    s.setSkin('jade');
    s.setWorkTab();
    s.setCustomRadius('0');
    s.resetAll();
    expect([s.menuType, s.systemSkin, s.showWorkTab, s.customRadius, s.glassMode]).toEqual(['left', null, true, '0.75', 'standard']);
  });
});
