// The lines table's columns for the virtualised table: selection, the line's fields (never its password), edit.
import { h } from 'vue';
import type { Ref } from 'vue';
import { ElCheckbox } from 'element-plus';
import type { Column } from 'element-plus';
import type { VpcGroup, VpcRecord } from '../../../api/vpc/vpcTypes';
import { groupNameOf } from './vpcRows';

interface ColumnDeps {
  rows: Ref<VpcRecord[]>;
  selected: Ref<Set<string>>;
  groupsById: Ref<Map<string, VpcGroup>>;
  onEdit: (r: VpcRecord) => void;
  // The pointer entered a remark (its element) or left it (null); the page shows one shared tooltip.
  onRemarkHover: (target: HTMLElement | null, text: string) => void;
}

type Cell = { rowData: VpcRecord };

const plain = (key: keyof VpcRecord, title: string, width: number, extra: Partial<Column> = {}): Column => ({
  key,
  dataKey: key,
  title,
  width,
  cellRenderer: ({ rowData }: Cell) => h('span', { class: 'vpc-cell' }, String(rowData[key] ?? '')),
  ...extra,
});

export function vpcColumns({ rows, selected, groupsById, onEdit, onRemarkHover }: ColumnDeps): Column[] {
  const toggle = (id: string, on: boolean) => {
    const next = new Set(selected.value);
    if (on) next.add(id);
    else next.delete(id);
    selected.value = next;
  };
  const allOn = () => rows.value.length > 0 && rows.value.every((r) => selected.value.has(r.id));
  return [
    {
      key: 'selection',
      width: 48,
      // The row check box and the edit button are the library's markup and classes, not its components: every
      // filter keystroke that changes the shown lines mounts a row's cells anew, and two components per row were
      // most of that keystroke's time. The header keeps the component (one, never re-mounted).
      cellRenderer: ({ rowData }: Cell) => {
        const on = selected.value.has(rowData.id);
        return h('label', { class: ['el-checkbox', on && 'is-checked'], 'data-test': 'row-check' }, [
          h('span', { class: ['el-checkbox__input', on && 'is-checked'] }, [
            h('input', {
              class: 'el-checkbox__original',
              type: 'checkbox',
              checked: on,
              onChange: (e: Event) => toggle(rowData.id, (e.target as HTMLInputElement).checked),
            }),
            h('span', { class: 'el-checkbox__inner' }),
          ]),
        ]);
      },
      headerCellRenderer: () =>
        h(ElCheckbox, {
          modelValue: allOn(),
          indeterminate: !allOn() && rows.value.some((r) => selected.value.has(r.id)),
          'onUpdate:modelValue': (v: unknown) => {
            selected.value = v ? new Set(rows.value.map((r) => r.id)) : new Set();
          },
          'data-test': 'all-check',
        }),
    },
    plain('ip', 'IP / 域名', 180, { flexGrow: 1 }),
    plain('port', '端口', 90),
    plain('username', '用户名', 140),
    {
      key: 'group',
      title: '所属分组',
      width: 140,
      cellRenderer: ({ rowData }: Cell) => h('span', { class: 'vpc-cell' }, groupNameOf(rowData.groupId, groupsById.value)),
    },
    {
      key: 'remarks',
      title: '备注',
      width: 180,
      flexGrow: 1,
      cellRenderer: ({ rowData }: Cell) =>
        rowData.remarks
          ? h(
              'span',
              {
                class: 'vpc-cell vpc-cell--clip',
                'data-test': 'remark',
                onMouseenter: (e: MouseEvent) => onRemarkHover(e.currentTarget as HTMLElement, rowData.remarks ?? ''),
                onMouseleave: () => onRemarkHover(null, ''),
              },
              rowData.remarks,
            )
          : h('span'),
    },
    plain('expTime', '有效期', 170),
    plain('updateDate', '更新时间', 170),
    {
      key: 'actions',
      title: '操作',
      width: 80,
      cellRenderer: ({ rowData }: Cell) =>
        h('button', { type: 'button', class: 'el-button el-button--primary is-link', 'data-test': 'edit', onClick: () => onEdit(rowData) }, [h('span', '编辑')]),
    },
  ];
}
