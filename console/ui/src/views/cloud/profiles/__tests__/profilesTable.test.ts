import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import type { ProfileRecord } from '../../../../api/profiles/realProfile';
import ProfilesTable from '../components/ProfilesTable.vue';

const row = (id: string, extra: Partial<ProfileRecord> = {}): ProfileRecord =>
  ({ id, kind: 'v2_param', name: `n-${id}`, tags: [], androidVer: 0, useCount: 0, enabled: true, customJson: '{"a":1}', ...extra }) as ProfileRecord;

describe('profiles table', () => {
  it('draws each row with its texts and actions, and says what each action was for', async () => {
    const rows = [
      row('a', { androidVer: 12, useCount: 3, fieldSources: { imei: 'generated' }, model: 'SM-S901U', brand: 'samsung' }),
      row('b', { kind: 'v3_pack', enabled: false, customJson: null, packSize: 1024, packManifest: { entries: 2 } }),
    ];
    const w = mount(ProfilesTable, { props: { rows } });
    const trs = w.findAll('tbody tr');
    expect(trs).toHaveLength(2);
    expect(trs[0].find('[data-test="profile-row-n-a"]').text()).toContain('JSON · 1 键');
    expect(trs[0].text()).toContain('含随机 1 键');
    expect(trs[0].text()).toContain('安卓 12');
    expect(trs[0].find('[data-test=row-use-count]').text()).toBe('3');
    expect(trs[1].text()).toContain('1 KB · 2 条目');
    expect(trs[1].text()).toContain('未标注');
    expect(trs[1].text()).toContain('未使用');
    // Packs are not edited here; a disabled row offers 启用.
    expect(trs[1].find('[data-test=row-edit]').exists()).toBe(false);
    expect(trs.map((t) => t.find('[data-test=row-toggle]').text())).toEqual(['停用', '启用']);

    for (const [test, event] of [['row-edit', 'edit'], ['row-view', 'view'], ['row-toggle', 'toggle'], ['row-delete', 'remove']] as const) {
      await trs[0].find(`[data-test=${test}]`).trigger('click');
      expect(w.emitted(event)?.at(-1)).toEqual([rows[0]]);
    }
  });

  it('picks rows one by one or all, and a reloaded page keeps the picks of the rows it still shows', async () => {
    const w = mount(ProfilesTable, { props: { rows: [row('a'), row('b'), row('c')] } });
    const picks = () => (w.emitted('selectionChange')?.at(-1)?.[0] as ProfileRecord[]).map((r) => r.id);
    await w.findAll('[data-test=row-pick]')[1].trigger('change');
    expect(picks()).toEqual(['b']);
    expect(w.find('thead .el-checkbox__input').classes()).toContain('is-indeterminate');
    await w.find('[data-test=profiles-pick-all]').trigger('change');
    expect(picks()).toEqual(['a', 'b', 'c']);
    await w.findAll('[data-test=row-pick]')[0].trigger('change');
    expect(picks()).toEqual(['b', 'c']);

    await w.setProps({ rows: [row('c'), row('d')] });
    expect(picks()).toEqual(['c']);
    await w.find('[data-test=profiles-pick-all]').trigger('change');
    expect(picks()).toEqual(['c', 'd']);
    await w.find('[data-test=profiles-pick-all]').trigger('change');
    expect(picks()).toEqual([]);
  });

  it('shows the empty slot without rows', () => {
    const w = mount(ProfilesTable, { props: { rows: [] }, slots: { empty: '<p class="nothing">none</p>' } });
    expect(w.find('.el-table__empty-block .nothing').exists()).toBe(true);
  });
});
