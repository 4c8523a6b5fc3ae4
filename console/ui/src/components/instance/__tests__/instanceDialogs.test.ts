import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { installShell, removeShell } from '../../../test/fakeShell';
import ResetDialog from '../ResetDialog.vue';
import { confirmsAt, slideFraction } from '../slide';
import { dialogState, openDeleteDialog, openResetDialog, settleDialog } from '../instanceDialogs';

afterEach(() => removeShell());

describe('slide confirm', () => {
  it('confirms at 98 % of the travel, not at 97 %', () => {
    expect(slideFraction(97, 144)).toBeCloseTo(0.97);
    expect(confirmsAt(slideFraction(97, 144))).toBe(false);
    expect(confirmsAt(slideFraction(98, 144))).toBe(true);
    expect(slideFraction(500, 144)).toBe(1);
    expect(slideFraction(-5, 144)).toBe(0);
  });
});

describe('dialog hooks', () => {
  it('resolve with what was confirmed, once', async () => {
    const del = openDeleteDialog(['a（b）']);
    expect(dialogState.del.open).toBe(true);
    settleDialog(dialogState.del, true);
    settleDialog(dialogState.del, false);
    await expect(del).resolves.toBe(true);
    const reset = openResetDialog([]);
    settleDialog(dialogState.reset, null);
    await expect(reset).resolves.toBeNull();
  });
});

describe('reset dialog', () => {
  it("reads the target's country and the country list on the target's own box", async () => {
    const sent: string[] = [];
    installShell(async (cmd, args) => {
      const r = args.request as { baseUrl: string; path: string };
      sent.push(`${r.baseUrl}${r.path}`);
      const data = r.path.startsWith('/android?name=')
        ? { list: [{ name: 'p', countryCode: 'us' }] }
        : { list: [{ countryName: '美国', countryCode: 'US' }] };
      return { status: 200, contentType: 'application/json', text: JSON.stringify({ code: 200, data }) };
    });
    const host = { id: 'b2', name: 'box2', ip: '127.0.0.42', port: 8000 };
    const w = mount(ResetDialog, {
      props: { open: true, targets: [{ name: 'p', label: 'p', androidType: 'V3', host }] },
      global: { plugins: [ElementPlus] },
      attachTo: document.body,
    });
    await flushPromises();
    expect(sent).toEqual(['http://127.0.0.42:8000/android?name=p', 'http://127.0.0.42:8000/android/countryCode']);
    w.unmount();
  });
});
