import { describe, expect, it } from 'vitest';
import { h, ref } from 'vue';
import { mount } from '@vue/test-utils';
import type { VpcRecord } from '../../../../api/vpc/vpcTypes';
import { vpcColumns } from '../vpcColumns';

const line = (id: string, ip: string) => ({ id, ip, port: '80', username: 'u', password: 'pw', remarks: null }) as VpcRecord;

function table(selectedIds: string[] = []) {
  const rows = ref([line('a', '1.2.3.4'), line('b', '1.2.3.5')]);
  const selected = ref(new Set(selectedIds));
  const edited: VpcRecord[] = [];
  const columns = vpcColumns({ rows, selected, groupsById: ref(new Map()), onEdit: (r) => edited.push(r), onRemarkHover: () => undefined });
  const cellOf = (key: string, rowData: VpcRecord) =>
    mount({ render: () => h('div', [columns.find((c) => c.key === key)!.cellRenderer!({ rowData } as never)]) }, { attachTo: document.body });
  return { rows, selected, edited, cellOf };
}

describe('the lines table cells', () => {
  it.each([
    ['an unselected line is selected', [] as string[], ['a']],
    ['a selected line is unselected', ['a', 'b'], ['b']],
  ])('the row check box: %s by a click, its look follows the selection', async (_, before, after) => {
    const t = table(before);
    const cell = t.cellOf('selection', t.rows.value[0]);
    const box = cell.get('[data-test=row-check]');
    const on = before.includes('a');
    expect(box.classes('is-checked')).toBe(on);
    expect(box.get('input').element.checked).toBe(on);
    (box.element as HTMLElement).click();
    expect([...t.selected.value].sort()).toEqual(after);
    await cell.vm.$nextTick();
    expect(box.classes('is-checked')).toBe(!on);
    expect(box.get('.el-checkbox__input').classes('is-checked')).toBe(!on);
    cell.unmount();
  });

  it('the edit button hands its own line to the page, and a row makes no component per cell', async () => {
    const t = table();
    const cell = t.cellOf('actions', t.rows.value[1]);
    expect(cell.get('[data-test=edit]').text()).toBe('编辑');
    await cell.get('[data-test=edit]').trigger('click');
    expect(t.edited.map((r) => r.id)).toEqual(['b']);
    expect(cell.findAllComponents({ name: 'ElButton' })).toHaveLength(0);
    const check = t.cellOf('selection', t.rows.value[1]);
    expect(check.findAllComponents({ name: 'ElCheckbox' })).toHaveLength(0);
    cell.unmount();
    check.unmount();
  });
});
