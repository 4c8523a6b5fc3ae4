import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { h, ref } from 'vue';
import { mount } from '@vue/test-utils';
import type { VpcRecord } from '../../../../api/vpc/vpcTypes';
import { vpcColumns } from '../vpcColumns';
import { REMARK_TIP_DELAY_MS, useRemarkTip } from '../remarkTip';

// An element whose text is `clipped` or fits (jsdom lays nothing out).
function cell(clipped: boolean): HTMLElement {
  const el = document.createElement('span');
  Object.defineProperty(el, 'scrollWidth', { value: clipped ? 300 : 100 });
  Object.defineProperty(el, 'clientWidth', { value: 100 });
  document.body.appendChild(el);
  return el;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('the remarks tooltip', () => {
  it('shows a clipped remark after the delay, never one that fits, and hides on leave', () => {
    const { tip, hover } = useRemarkTip();
    const table: [boolean, string, boolean][] = [
      [true, 'a long remark', true],
      [false, 'short', false],
      [true, '', false],
    ];
    for (const [clipped, text, shown] of table) {
      const el = cell(clipped);
      hover(el, text);
      vi.advanceTimersByTime(REMARK_TIP_DELAY_MS - 1);
      expect(tip.visible).toBe(false);
      vi.advanceTimersByTime(1);
      expect(tip.visible).toBe(shown);
      if (shown) expect([tip.target, tip.text]).toEqual([el, text]);
      hover(null, '');
      expect(tip.visible).toBe(false);
    }
  });

  it('drops a pending tooltip when the pointer leaves first or the cell is gone', () => {
    const { tip, hover, hide } = useRemarkTip();
    hover(cell(true), 'x');
    hover(null, '');
    vi.advanceTimersByTime(REMARK_TIP_DELAY_MS);
    expect(tip.visible).toBe(false);
    const gone = cell(true);
    hover(gone, 'x');
    gone.remove();
    vi.advanceTimersByTime(REMARK_TIP_DELAY_MS);
    expect(tip.visible).toBe(false);
    hover(cell(true), 'x');
    hide();
    vi.advanceTimersByTime(REMARK_TIP_DELAY_MS);
    expect(tip.visible).toBe(false);
  });

  it('the remarks cell reports the pointer to the page and holds no tooltip of its own', async () => {
    const seen: [string | null, string][] = [];
    const columns = vpcColumns({
      rows: ref([]),
      selected: ref(new Set<string>()),
      groupsById: ref(new Map()),
      onEdit: () => undefined,
      onRemarkHover: (target, text) => seen.push([target?.textContent ?? null, text]),
    });
    const remarks = columns.find((c) => c.key === 'remarks')!;
    const rowData = { id: 'a', ip: '1.2.3.4', port: '1', remarks: 'line A' } as VpcRecord;
    const wrapper = mount({ render: () => h('div', [remarks.cellRenderer!({ rowData } as never)]) });
    const span = wrapper.get('[data-test=remark]');
    expect(span.text()).toBe('line A');
    await span.trigger('mouseenter');
    await span.trigger('mouseleave');
    expect(seen).toEqual([
      ['line A', 'line A'],
      [null, ''],
    ]);
    expect(wrapper.findComponent({ name: 'ElTooltip' }).exists()).toBe(false);
    wrapper.unmount();
  });
});
