// The devices page as end-to-end runs drive it: a card's own menu (by a context-menu event), the batch menu over
// the picked slots, picking slots, dialogs showing and closing, and sections that report an exception as a failed
// check and close what they left open.
import { sleep } from './webdriver_client.mjs';

export function devicesPage(d, cardCss) {
  const eventually = (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  // Submenus open on click.
  const choose = async (...keys) => {
    for (const k of keys) {
      await d.waitFor(`menu entry ${k}`, async () => d.exec(`return !!document.querySelector('[data-test=action-menu] [data-key=${k}], [data-test=card-menu] [data-key=${k}]')`), 5000).catch(async (e) => {
        throw new Error(`${e.message}: ${await d.exec(`return [...document.querySelectorAll('[data-test=action-menu] [data-key]')].map((x) => x.dataset.key).join(',')`)}`);
      });
      await d.click(`[data-test=action-menu] [data-key=${k}], [data-test=card-menu] [data-key=${k}]`);
    }
  };
  const cardMenu = async (slot, ...keys) => {
    await d.exec(
      `const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();
       el.querySelector('.device-card__name').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20 }));`,
      cardCss(slot),
    );
    await choose(...keys);
  };
  const pick = async (slots) => {
    const allText = () => d.exec(`return document.querySelector('[data-test=select-all]').innerText`);
    // All, then none: "全选" alone also shows while only some are picked.
    for (let i = 0; i < 3 && (await allText()) !== '全不选'; i += 1) {
      await d.click('[data-test=select-all]');
      await sleep(300);
    }
    await d.click('[data-test=select-all]');
    await eventually('none picked', async () => ((await allText()) === '全选' ? true : null), 5000);
    for (const s of slots) await d.click(`${cardCss(s)} .device-card__name`);
  };
  const batchMenu = async (...keys) => {
    const open = () => d.exec(`return !!document.querySelector('[data-test=action-menu] [data-key=${keys[0]}]')`);
    for (let i = 0; i < 3 && !(await open()); i += 1) {
      await d.click('[data-test=batch-menu]');
      await sleep(300);
    }
    await choose(...keys);
  };
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const waitVisible = (css, ms = 10000) => d.waitFor(css, async () => ((await visible(css)) ? true : null), ms);
  const waitGone = (css, ms = 10000) => eventually(`${css} to close`, async () => ((await visible(css)) ? null : true), ms).then((v) => v === true);
  // Closes the dialog holding `css` by its header button, when it is open.
  const closeDialog = async (css) => {
    const button = await d.exec(`const b = document.querySelector(arguments[0])?.closest('.el-overlay')?.querySelector('.el-dialog__headerbtn'); return b && b.offsetParent ? b : null`, css);
    if (button) await d.click(button);
  };
  return { eventually, choose, cardMenu, pick, batchMenu, visible, waitVisible, waitGone, closeDialog };
}

export function sections(d, check) {
  return async (name, fn) => {
    try {
      await fn();
    } catch (e) {
      check(`${name} runs without an exception`, false, e && e.stack ? e.stack : String(e));
      // The topmost dialog first: it lies over those below.
      const open = await d.exec(`return [...document.querySelectorAll('.el-overlay .el-dialog__headerbtn')].filter((b) => b.offsetParent)`).catch(() => []);
      for (const b of open.reverse()) await d.click(b, { timeoutMs: 5000 }).catch(() => undefined);
      await sleep(500);
    }
  };
}
