// Page helpers shared by the instance lifecycle runs: texts, the task center's records, the slide confirm, the
// device cards' menus and Element Plus selects, all through a WebKitWebDriver session.
import { sleep } from './webdriver_client.mjs';

export function lifecyclePage(d, boxOf) {
  const js = (body, ...a) => d.exec(body, ...a);
  const hash = () => js('return location.hash');
  const text = () => js('return document.body.innerText');
  const waitText = (what, want, ms = 20000) => d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).catch(() => false);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const invoke = (cmd, a = {}) => page(`return await window.__VORNALE__.core.invoke(arguments[0], arguments[1]);`, cmd, a);
  const store = (name) => `document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('${name}')`;
  // The task center's records, read from the page's store.
  const tasks = () => js(`const s = ${store('taskCenter')}; return JSON.parse(JSON.stringify(s ? s.tasks : []));`);
  const closeToasts = () => js(`document.querySelectorAll('.el-message').forEach((m) => m.remove())`);

  async function signIn(target, password = 'secret1') {
    await d.waitFor('the start screen to leave', async () => js(`return !document.getElementById('startup')`), 30000);
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
    await d.type('input[data-test=target]', target);
    await d.type('input[data-test=password]', password);
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
  }

  // Picks an option of an Element Plus select by the first word of its visible text.
  async function choose(selectCss, label) {
    await d.click(
      await js(
        `const el = document.querySelector(arguments[0]); const sel = el.closest('.el-select') || el.querySelector('.el-select') || el;
         return sel.querySelector('.el-select__wrapper');`,
        selectCss,
      ),
    );
    await d
      .click({ css: '.el-select-dropdown__item', text: new RegExp('^' + label.replace(/[.*+?^$()|[\]{}\\]/g, '\\$&') + '( |$)') })
      .catch(async () => {
        throw new Error(`no option ${label}: ${JSON.stringify(await js(`return [...document.querySelectorAll('.el-select-dropdown__item')].map((x) => [x.innerText, !!x.offsetParent])`))}`);
      });
  }

  // Drags a dialog's slide confirm all the way.
  async function slide(dialogCss) {
    await d.waitFor('the slide confirm', async () => js(`const e = document.querySelector(arguments[0] + ' [data-test=slide-handle]'); return !!e && !!e.offsetParent;`, dialogCss), 10000);
    await sleep(800);
    const handle = await d.element(`${dialogCss} [data-test=slide-handle]`);
    const width = await js(`return document.querySelector(arguments[0] + ' [data-test=slide-confirm]').getBoundingClientRect().width`, dialogCss);
    await d.wd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': handle }, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerMove', duration: 200, origin: 'pointer', x: Math.ceil(width), y: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await d.wd('DELETE', '/actions');
  }

  // Opens a card's menu and picks an entry of its device-control submenu.
  async function cardEntry(slot, key) {
    const card = `[data-test=scope-row][data-slot-key="${boxOf().deviceId}#${slot}"]`;
    // The tree lists every instance of an open box block, whatever the wall shows.
    if (!(await js(`return !!document.querySelector('[data-test=scope-row]')`))) await d.click('[data-test=scope-box]');
    const shown = await d.waitFor(`the card of slot ${slot}`, async () => js(`return !!document.querySelector(arguments[0]) || null`, card), 10000).catch(() => null);
    if (!shown) throw new Error(`no card ${card}; cards: ${await js(`return [...document.querySelectorAll('[data-slot-key]')].map((e) => e.dataset.slotKey).join(' ')`)}`);
    await js(`document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 300, clientY: 200 }))`, card);
    await d.waitFor('the card menu', async () => js(`return !!document.querySelector('[data-test=card-menu] [data-key=deviceControl]')`), 10000);
    await js(`document.querySelector('[data-test=card-menu] [data-key=deviceControl]').dispatchEvent(new MouseEvent('mouseenter'))`);
    await d.click(`[data-test=card-menu] [data-key=${key}]`);
  }

  // The first finished task of a type (and matching `more`), once there is one.
  const finished = (what, type, ms = 30000, more = () => true) =>
    d.waitFor(what, async () => (await tasks()).find((t) => t.type === type && t.endTime && more(t)) ?? null, ms).catch(() => null);

  return { js, hash, text, waitText, page, invoke, store, tasks, closeToasts, signIn, choose, slide, cardEntry, finished };
}
