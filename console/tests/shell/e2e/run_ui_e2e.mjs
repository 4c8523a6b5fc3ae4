// End-to-end test of the interface in the real console: WebKitWebDriver drives the embedded pages while the
// simulator plays the member service and a box. Run under
//   dbus-run-session -- xvfb-run -a node run_ui_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, privateHomeEnv, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const OUT = path.resolve(args.out || '.');
const DRIVER = args.driver || 'WebKitWebDriver';

const tally = new Tally();
const check = tally.check;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-ui-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const driver = new Driver(await freePort());
  const driverProcess = spawn(DRIVER, [`--port=${driver.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const d = driver;
  const text = () => d.exec('return document.body.innerText');
  const hash = () => d.exec('return location.hash');
  const waitText = (what, want, ms) => d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms);
  const loginRequests = async () => (await sim.call('GET', '/member/requests')).filter((r) => r.path.endsWith('/auth/login')).length;
  const go = (h) => d.exec('location.hash = arguments[0]', h);
  const shot = async (name) => {
    await d.run(`await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));`);
    const png = await d.screenshot();
    fs.writeFileSync(path.join(OUT, `ui-e2e-${name}.png`), Buffer.from(png, 'base64'));
  };
  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } };
    await d.start(capabilities);
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'));

    // The start page applies a skin kept by an older version before any script, and the store takes it over.
    await d.exec(`localStorage.clear(); localStorage.setItem('sys-theme', 'light');
      localStorage.setItem('sys-v2.9.0-setting', JSON.stringify({ systemSkin: 'jade' }));`);
    await d.wd('POST', '/refresh', {});
    await d.waitFor('the page after reload', async () => (await hash()).startsWith('#/auth/login'));
    const early = await d.exec(`return performance.getEntriesByType('navigation').length && document.documentElement.className`);
    const stored = await d.exec(`return localStorage.getItem('sys-v3.0.2-setting')`);
    check('an older skin darkens the start page and moves to the current key', /\bdark\b/.test(early) && /\bjade\b/.test(early) && /"systemSkin":"jade"/.test(stored || ''), { early, stored });
    await d.exec(`localStorage.clear();`);
    await d.wd('POST', '/refresh', {});
    await d.waitFor('the sign-in page again', async () => (await hash()).startsWith('#/auth/login'));
    await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 10000);
    await shot('login-zh-light');

    // A control window's start screen, watched from its first parsed frame in a same-origin frame: dark at once,
    // its own message, and gone right after its router is ready.
    const start = await d.run(`
      const frame = document.createElement('iframe');
      frame.style.cssText = 'position:fixed;left:0;top:0;width:480px;height:320px;border:0;z-index:99999';
      const seen = { message: null, root: null, background: null, gone: false };
      const deadline = Date.now() + 20000;
      frame.src = location.pathname + '#/cloud-control/stream';
      document.body.appendChild(frame);
      await new Promise((resolve) => {
        const tick = () => {
          const doc = frame.contentDocument;
          if (doc && doc.location.href !== 'about:blank') {
            const message = doc.getElementById('startup-message');
            if (message) {
              if (seen.root === null) {
                seen.root = doc.documentElement.className;
                seen.background = frame.contentWindow.getComputedStyle(doc.documentElement).backgroundColor;
              }
              seen.message = message.textContent;
            } else if (seen.root !== null) {
              seen.gone = true;
              seen.goneAt = frame.contentWindow.performance.now();
              const ready = frame.contentWindow.performance.getEntriesByName('vornale-router-ready')[0];
              seen.readyAt = ready ? ready.startTime : null;
              return resolve();
            }
          }
          if (Date.now() > deadline) return resolve();
          setTimeout(tick, 0);
        };
        tick();
      });
      frame.remove();
      return seen;`);
    const seen = start.ok || {};
    check('a control window starts dark with 正在连接云机…', seen.message === '正在连接云机…' && /control-window-page/.test(seen.root) && seen.background === 'rgb(13, 13, 15)', start);
    check('the control start screen goes as soon as its router is ready', seen.gone && seen.readyAt !== null && seen.goneAt - seen.readyAt < 1500, start);

    // Signed out, a page leads to sign-in and comes back after it.
    await go('#/cloud/tasks');
    await d.waitFor('the sign-in redirect', async () => decodeURIComponent(await hash()) === '#/auth/login?redirect=/cloud/tasks');
    const title = await d.waitFor('the title', async () => ((await d.exec('return document.title')) === '登录 - Vornale' ? '登录 - Vornale' : null), 5000).catch((e) => String(e));
    check('signed out: a page leads to sign-in titled 登录 - Vornale', title === '登录 - Vornale', title);
    check('the sign-in page shows the version', /v0\.1\.7/.test(await d.exec(`return document.querySelector('[data-test=version]').textContent`)), null);

    const fill = async (account, password) => {
      await d.type('input[data-test=target]', account);
      await d.type('input[data-test=password]', password);
      await d.click('button[data-test=login]');
    };

    await sim.call('POST', '/member/routes', { path: '/auth/login', status: 423, body: { code: 423, msg: '稍后再试', retryAfterSeconds: 120 } });
    await fill('13800138000', 'secret1');
    const lockedBtn = await d.waitFor('the locked button', async () => {
      const t = await d.exec(`return document.querySelector('button[data-test=login]').textContent.trim()`);
      return /^请等待(2分钟|1分5\d秒)$/.test(t) ? t : null;
    }, 10000).catch((e) => String(e));
    check('a locked sign-in blocks the button: ' + lockedBtn, /^请等待/.test(lockedBtn), lockedBtn);
    check('the locked button is disabled', await d.exec(`return document.querySelector('button[data-test=login]').disabled`), null);

    await d.wd('POST', '/refresh', {});
    // The reloaded document keeps the address at once; its form exists only once the interface has started.
    await d.waitFor('sign-in again', async () => (await hash()).startsWith('#/auth/login') && d.exec(`return !document.getElementById('startup') && !!document.querySelector('input[data-test=target]')`));
    await sim.call('POST', '/member/routes', { path: '/auth/login', status: 200, body: { code: 0, msg: 'ok', memberId: 'm-1' } });
    await fill('13800138000', 'secret1');
    const noToken = await waitText('the no-token message', 'Login failed - no token received', 10000).catch((e) => String(e));
    check('a reply without token fails and stays signed out', noToken === true && !(await d.exec(`return localStorage.getItem('vornale-auth-token')`)), noToken);

    // Registration: an invalid phone never reaches the service.
    await go('#/auth/register');
    await d.waitFor('the register page', async () => (await hash()).startsWith('#/auth/register'));
    const before = (await sim.call('GET', '/member/requests')).length;
    await d.type('input[data-test=target]', '12345678901');
    await d.click('button[data-test=send-code]');
    await waitText('the phone rule', '请输入正确的手机号', 5000).catch(() => null);
    await sleep(500);
    const after = (await sim.call('GET', '/member/requests')).length;
    check('sending a code to 12345678901 never reaches the service', after === before, { before, after });

    // Successful sign-in follows the redirect and keeps the token.
    await sim.call('POST', '/member/routes', { path: '/auth/login' });
    await go('#/auth/login?redirect=/cloud/tasks');
    await d.waitFor('sign-in', async () => (await hash()).startsWith('#/auth/login'));
    const loginsBefore = await loginRequests();
    await fill('13800138000', 'secret1');
    const landed = await d.waitFor('the redirect', async () => ((await hash()) === '#/cloud/tasks' ? true : null), 15000).catch((e) => String(e));
    check('sign-in stores the token and follows redirect', landed === true && !!(await d.exec(`return localStorage.getItem('vornale-auth-token')`)), landed);
    check('the sign-in reached the simulated member service', (await loginRequests()) === loginsBefore + 1, null);
    const secretKept = await d.exec(`return Object.keys(localStorage).filter((k) => String(localStorage.getItem(k)).includes('secret1'))`);
    check('the password is kept nowhere in storage', secretKept.length === 0, secretKept);

    // The page's request wrapper through the real relay to a simulated box.
    const box = await sim.call('POST', '/boxes', { agent: false });
    await sim.call('POST', `/boxes/${box.ip}/routes`, { path: '/info/device', delayMs: 400 });
    const boxUrl = `http://${box.ip}:${box.apiPort}`;
    const infoCalls = async () => (await sim.call('GET', `/boxes/${box.ip}/requests`)).filter((r) => r.path === '/info/device').length;
    const shared = await d.run(`
      const f = window.__vornaleAutomation.proxyFetch;
      const [a, b] = await Promise.all([f(arguments[0] + '/info/device'), f(arguments[0] + '/info/device')]);
      const [ja, jb] = await Promise.all([a.json(), b.json()]);
      return { status: [a.status, b.status], own: a !== b, codes: [ja.code, jb.code], ids: [ja.data.device_id, jb.data.device_id] };`, boxUrl);
    check('two identical GETs make one relayed request and both bodies read', shared.ok && shared.ok.own && shared.ok.codes.join() === '200,200' && !!shared.ok.ids[0] && shared.ok.ids[0] === shared.ok.ids[1] && (await infoCalls()) === 1, { shared, calls: await infoCalls() });
    const sentBefore = (await sim.call('GET', `/boxes/${box.ip}/requests`)).length;
    const refused = await d.run(`
      const f = window.__vornaleAutomation.proxyFetch;
      const out = [];
      for (const url of ['http://127.0.0.5:8000', arguments[0]]) out.push(await f(url).then(() => 'sent', (e) => e.message));
      return out;`, boxUrl);
    const sentAfter = (await sim.call('GET', `/boxes/${box.ip}/requests`)).length;
    check('a URL without a path fails before anything is sent', refused.ok && refused.ok[0] === 'proxy_http 无法解析 URL: http://127.0.0.5:8000' && refused.ok[1] === `proxy_http 无法解析 URL: ${boxUrl}` && sentAfter === sentBefore, { refused, sentBefore, sentAfter });
    const closedPort = await freePort();
    const failed = await d.run(`
      return window.__vornaleAutomation.proxyFetch(arguments[0]).then(() => 'answered', (e) => ({ name: e.name, message: e.message, boxTransport: e.boxTransport }));`, `http://${box.ip}:${closedPort}/info/device`);
    check('a relay failure reads 盒子连接失败，请检查电源与网络后重试', failed.ok && failed.ok.name === 'BoxTransportError' && failed.ok.boxTransport === true && failed.ok.message === '盒子连接失败，请检查电源与网络后重试', failed);
    await sim.call('DELETE', `/boxes/${box.ip}`);

    await go('#/');
    await d.waitFor('the home page', async () => (await hash()) === '#/cloud/devices');
    const openedTabs = () => d.exec(`return (JSON.parse(localStorage.getItem('sys-v3.0.2-worktab')) || { opened: [] }).opened.map((t) => t.title)`);
    const tabs = await d
      .waitFor('the fixed tabs', async () => {
        const t = await openedTabs();
        return t.length >= 2 ? t : null;
      }, 10000)
      .catch(() => openedTabs());
    check('home has 总览 and 云机管理 first', JSON.stringify(tabs.slice(0, 2)) === '["menus.cloud.dashboard","menus.cloud.devices"]', tabs);
    const tabText = await d.exec(`return [...document.querySelectorAll('.work-tab__item')].map((e) => e.textContent.trim())`);
    check('the tab bar reads 总览, 云机管理', tabText[0] === '总览' && tabText[1] === '云机管理', tabText);

    // The tab bar's menu opened 50 px from the window's right edge has the width it has where there is room, one
    // line per entry, and lies inside the window.
    const openTabMenu = (fromLeft) =>
      d.exec(`const tab = document.querySelector('.work-tab__item'); const b = tab.getBoundingClientRect();
        const x = arguments[0] >= 0 ? arguments[0] : innerWidth + arguments[0];
        tab.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: b.top + b.height / 2 }));`, fromLeft);
    const tabMenu = () =>
      d.exec(`const m = document.querySelector('.work-tab__context'); if (!m) return null; const r = m.getBoundingClientRect();
        return { left: r.left, right: r.right, width: r.width, view: innerWidth, items: [...m.querySelectorAll('li')].map((li) => li.getBoundingClientRect().height) };`);
    const closeTabMenu = async () => {
      await d.exec(`document.body.click()`);
      await d.waitFor('the tab menu to close', async () => d.exec(`return !document.querySelector('.work-tab__context')`), 5000);
    };
    await openTabMenu(120);
    const roomy = await d.waitFor('the tab menu with room', async () => tabMenu(), 5000);
    await closeTabMenu();
    await openTabMenu(-50);
    const fitsBeside = (m) => !!m && m.width === roomy.width && m.left >= 0 && m.right <= m.view && m.items.join() === roomy.items.join();
    const nearEdge = await d
      .waitFor('the tab menu near the right edge', async () => {
        const m = await tabMenu();
        return fitsBeside(m) ? m : null;
      }, 5000)
      .catch(() => tabMenu());
    check('the tab menu 50 px from the right edge keeps its width and lies inside the window', fitsBeside(nearEdge), { roomy, nearEdge });
    await closeTabMenu();
    check('the home title', (await d.exec('return document.title')) === '云机管理 - Vornale', await d.exec('return document.title'));
    await shot('frame-zh-light');

    const openedBefore = await d.exec(`return localStorage.getItem('sys-v3.0.2-worktab')`);
    await go('#/no/such/page');
    const shown404 = await waitText('the 404 page', '抱歉，您访问的页面不存在', 10000).catch((e) => String(e));
    await sleep(300);
    const openedAfter = await d.exec(`return localStorage.getItem('sys-v3.0.2-worktab')`);
    check('an unknown path shows the 404 text without a tab', shown404 === true && JSON.parse(openedAfter).opened.length === JSON.parse(openedBefore).opened.length, { shown404, openedAfter });

    // Narrow windows force the left menu and remember the top one; widening restores it.
    await d.exec(`const s = JSON.parse(localStorage.getItem('sys-v3.0.2-setting') || '{}'); s.menuType = 'top'; localStorage.setItem('sys-v3.0.2-setting', JSON.stringify(s));`);
    await go('#/cloud/devices');
    await d.wd('POST', '/refresh', {});
    await d.waitFor('the top menu', async () => d.exec(`return !!document.querySelector('[data-test=top-menu]')`), 10000);
    const rect = await d.wd('GET', '/window/rect');
    await d.wd('POST', '/window/rect', { width: 900, height: rect.height });
    const narrowed = await d.waitFor('the narrow layout', async () =>
      d.exec(`return !!document.querySelector('[data-test=side-menu]') && localStorage.getItem('sys-responsive-menu-type') === 'top' && JSON.parse(localStorage.getItem('sys-v3.0.2-setting')).menuType === 'left'`), 10000).catch((e) => String(e));
    check('below 1,000 px the top menu turns left, remembered as top', narrowed === true, narrowed);
    await d.wd('POST', '/window/rect', { width: Math.max(1280, rect.width), height: rect.height });
    const widened = await d.waitFor('the wide layout', async () =>
      d.exec(`return !!document.querySelector('[data-test=top-menu]') && localStorage.getItem('sys-responsive-menu-type') === null && JSON.parse(localStorage.getItem('sys-v3.0.2-setting')).menuType === 'top'`), 10000).catch((e) => String(e));
    check('widening restores the top menu and forgets the key', widened === true, widened);

    // The drawer's reset restores every default and reloads.
    await d.click('button[data-test=open-setting]');
    // The drawer slides in: a click while its button still moves misses it.
    await d.waitFor('the drawer at rest', async () => d.exec(`
      const b = document.querySelector('button[data-test=setting-reset]');
      if (!b || b.offsetParent === null) return false;
      const a = b.getBoundingClientRect();
      return new Promise((resolve) => setTimeout(() => {
        const c = b.getBoundingClientRect();
        resolve(a.x === c.x && a.y === c.y);
      }, 100));`), 10000);
    // The reset reloads the page: a mark on the old document tells the reloaded one apart, however late it comes.
    await d.exec(`window.__beforeReset = true`);
    await d.click('button[data-test=setting-reset]');
    await d.waitFor('the reloaded frame', async () => d.exec(`return !window.__beforeReset && document.readyState === 'complete' && location.hash === '#/cloud/devices'`).catch(() => false), 60000);
    const reset = await d.exec(`return JSON.parse(localStorage.getItem('sys-v3.0.2-setting'))`);
    check('the drawer reset restores the defaults', reset.menuType === 'left' && reset.menuOpenWidth === 208 && reset.systemThemeColor === '#5D87FF' && reset.glassMode === 'standard' && reset.showWorkTab === true && reset.customRadius === '0.75', reset);

    // The reset brings the first-run settings hint back; its button ends it for good.
    const hint = '主题、皮肤、菜单布局和多标签等都在这里设置';
    const hintShown = await waitText('the settings hint', hint, 10000).catch((e) => String(e));
    await d.click('button[data-test=setting-guide-ok]');
    const hintGone = await d.waitFor('the hint to go', async () => !(await text()).includes(hint), 5000).catch((e) => String(e));
    const guideKept = await d.exec(`return JSON.parse(localStorage.getItem('sys-v3.0.2-setting')).showSettingGuide`);
    check('the first-run settings hint shows and its button ends it', hintShown === true && hintGone === true && guideKept === false, { hintShown, hintGone, guideKept });

    // The settings page lists the console's boxes.
    await d.run(`for (const id of ['b1', 'b2']) await v.core.invoke('upsert_host', { host: { id, name: '盒子' + id, ip: '127.0.0.1', port: 8000, deviceId: null } });`);
    // The notification panel: no task center content yet, so its empty states.
    const bell = await (async () => {
      await d.click('button[data-test=notice-bell]');
      await waitText('the notification panel', '通知中心', 5000);
      const shown = (await text()).includes('暂无任务') && !(await d.exec(`return !!document.querySelector('[data-test=notice-dot]')`));
      await d.click('button[data-test=notice-bell]');
      return shown;
    })().catch((e) => String(e));
    check('the bell opens the notification panel with its empty state', bell === true, bell);

    // The quick entry of a wide window offers the menu's pages.
    const quick = await (async () => {
      await d.click('button[data-test=fast-enter]');
      await d.waitFor('the quick entry', async () => d.exec(`const b = document.querySelector('[data-test=fast-CloudSettings]'); return !!b && b.offsetParent !== null`), 5000);
      await d.click('[data-test=fast-CloudSettings]');
      return d.waitFor('the settings page', async () => (await hash()) === '#/cloud/settings', 5000);
    })().catch((e) => String(e));
    check('the quick entry opens a menu page', quick === true, quick);
    await go('#/cloud/settings');
    await d.waitFor('the box cards', async () => (await d.exec(`return document.querySelectorAll('[data-test^=box-]').length`)) === 2);
    await d.click('[data-test=box-b2] button[data-test=use]');
    await waitText('the switch message', '已切换当前盒子', 5000).catch(() => null);
    // The old tag leaves with an animation.
    const tags = () => d.exec(`return JSON.stringify([...document.querySelectorAll('[data-test^=box-]')].map((c) => c.getAttribute('data-test') + ':' + !!c.querySelector('[data-test=current]')))`);
    const current = JSON.parse(await d.waitFor('the moved tag', async () => ((await tags()) === '["box-b1:false","box-b2:true"]' ? tags() : null), 5000).catch(() => tags()));
    check('使用 moves 当前 and says 已切换当前盒子', JSON.stringify(current) === '["box-b1:false","box-b2:true"]' && (await text()).includes('已切换当前盒子'), { current, said: (await text()).includes('已切换当前盒子') });
    await d.click('[data-test=box-b1] button[data-test=delete]');
    await d.waitFor('the removed card', async () => (await d.exec(`return document.querySelectorAll('[data-test^=box-]').length`)) === 1, 5000).catch(() => null);
    const listed = await d.run(`return (await v.core.invoke('list_hosts', {})).map((h) => h.id);`);
    check('删除 removes the box from list_hosts', JSON.stringify(listed.ok) === '["b2"]', listed);

    // Lock screen: Alt+L, empty password refused, salted digest, survives a reload, wrong password cleared.
    await d.wd('POST', '/actions', {
      actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE00A' }, { type: 'keyDown', value: 'l' }, { type: 'keyUp', value: 'l' }, { type: 'keyUp', value: '\uE00A' }] }],
    }).catch(() => d.exec(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', altKey: true, bubbles: true }))`));
    await d.waitFor('the lock dialog', async () => d.exec(`const e = document.querySelector('input[data-test=lock-password]'); return !!e && e.offsetParent !== null`), 5000);
    await d.click('button[data-test=lock-submit]');
    await sleep(300);
    check('locking with an empty password is refused', !(await d.exec(`return JSON.parse(localStorage.getItem('sys-v3.0.2-user')).isLock`)), null);
    await d.type('input[data-test=lock-password]', 'pin-4321');
    await d.click('button[data-test=lock-submit]');
    await d.waitFor('the unlock form', async () => d.exec(`return !!document.querySelector('[data-test=unlock-screen]')`), 5000);
    const lockPassword = await d.exec(`return JSON.parse(localStorage.getItem('sys-v3.0.2-user')).lockPassword`);
    check('lockPassword is a salted digest', /^[0-9a-f]{32}:[0-9a-f]{64}$/.test(lockPassword) && !lockPassword.includes('pin-4321'), lockPassword);
    const cover = await d.exec(`const e = document.querySelector('[data-test=unlock-screen]'); const r = e.getBoundingClientRect(); const s = getComputedStyle(e);
      return { background: s.backgroundColor, opacity: s.opacity, covers: r.left <= 0 && r.top <= 0 && r.right >= innerWidth && r.bottom >= innerHeight }`);
    const alpha = Number((/rgba\([^)]*,\s*([\d.]+)\)/.exec(cover.background) || [])[1] ?? 1);
    check('the lock screen covers the whole window opaquely: nothing of the page shows through', cover.covers && alpha === 1 && cover.opacity === '1', cover);
    // A real restart: the console quits with its session and starts again in the same HOME (after a pause that
    // lets the web view write its local storage out).
    await sleep(2000);
    await d.wd('DELETE', '', undefined, 30000);
    d.session = '';
    await d.start(capabilities);
    const unlockShown = await d.waitFor('the unlock form after a restart', async () => d.exec(`return !!document.querySelector('[data-test=unlock-screen]')`), 20000).catch((e) => String(e));
    check('after a restart in the same HOME the unlock form shows', unlockShown === true, unlockShown);
    await d.type('input[data-test=unlock-password]', 'wrong');
    await d.click('button[data-test=unlock-submit]');
    await waitText('the password error', '密码错误', 5000).catch(() => null);
    const cleared = await d.exec(`return document.querySelector('input[data-test=unlock-password]').value`);
    check('a wrong password shows 密码错误 and clears the field', (await text()).includes('密码错误') && cleared === '', cleared);
    await d.type('input[data-test=unlock-password]', 'pin-4321');
    await d.click('button[data-test=unlock-submit]');
    await d.waitFor('unlocked', async () => d.exec(`return !document.querySelector('[data-test=unlock-screen]')`), 5000);
    check('the right password unlocks', true, null);

    // Screenshots of the frame and sign-in in both languages and themes.
    await d.exec(`const s = JSON.parse(localStorage.getItem('sys-v3.0.2-setting')); s.systemThemeMode = 'dark'; s.systemThemeType = 'dark'; localStorage.setItem('sys-v3.0.2-setting', JSON.stringify(s)); localStorage.setItem('sys-theme', 'dark');`);
    await d.wd('POST', '/refresh', {});
    await d.waitFor('dark', async () => d.exec(`return document.documentElement.classList.contains('dark') && !document.getElementById('startup')`), 10000);
    await shot('frame-zh-dark');
    await d.exec(`const s = JSON.parse(localStorage.getItem('sys-v3.0.2-setting')); s.systemThemeMode = 'light'; s.systemThemeType = 'light'; localStorage.setItem('sys-v3.0.2-setting', JSON.stringify(s)); localStorage.setItem('sys-theme', 'light');`);
    await d.exec(`const u = JSON.parse(localStorage.getItem('sys-v3.0.2-user')); u.language = 'en'; localStorage.setItem('sys-v3.0.2-user', JSON.stringify(u));`);
    await go('#/cloud/devices');
    await d.wd('POST', '/refresh', {});
    const enTitle = await d.waitFor('the English title', async () => ((await d.exec('return document.title')) === 'Devices - Vornale' ? true : null), 10000).catch((e) => String(e));
    check('the English title reads Devices - Vornale', enTitle === true, enTitle);
    await shot('frame-en-light');
    await d.exec(`const s = JSON.parse(localStorage.getItem('sys-v3.0.2-setting')); s.systemThemeMode = 'dark'; s.systemThemeType = 'dark'; localStorage.setItem('sys-v3.0.2-setting', JSON.stringify(s));`);
    await d.wd('POST', '/refresh', {});
    await d.waitFor('dark', async () => d.exec(`return document.documentElement.classList.contains('dark')`), 10000);
    await shot('frame-en-dark');
    await go('#/auth/login');
    await d.waitFor('the sign-in page in English', async () => (await text()).includes('Login'), 10000).catch(() => null);
    await shot('login-en-dark');

    await d.wd('DELETE', '', undefined, 30000);
    d.session = '';
  } catch (e) {
    check('end-to-end run', false, String(e && e.stack ? e.stack : e));
  } finally {
    await d.stop();
    driverProcess.kill('SIGTERM');
    sim.child.stdin.end();
    fs.rmSync(home, { recursive: true, force: true });
  }
  tally.finish();
}

main();
