// The devices page and the dashboard in the real console over record-only simulated boxes (no screen servers):
// the first-run guide, the scope tree, device groups, picking with the marquee, the screenshot loop and its
// back-off, screenshots saved to the download folder and where they went, box removal, and the dashboard's offline box and reboot. Run under
//   dbus-run-session -- xvfb-run -a node devices_more_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { devicesPage } from './devices_page.mjs';
import { cliArgs, endRun, privateHomeEnv, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
// The box client's clock runs this much faster while the screenshot back-off is watched.
const CLOCK_SCALE = 10;

const tally = new Tally();
const check = tally.check;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-devices-more-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const boxes = [];
  for (let i = 0; i < 4; i += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false }));
  const [b1, b2, b3, b4] = boxes;
  const android = (b, body) => sim.call('POST', `/boxes/${b.ip}/android`, body);
  const requests = (b) => sim.call('GET', `/boxes/${b.ip}/requests`);
  // Box 1: three running slots, a stopped mate in slot 1 and a stopped instance in slot 4 last started long ago.
  await android(b1, {
    op: 'add',
    instances: [
      { name: 'a1', indexNum: 1 },
      { name: 'a1_b', indexNum: 1, status: 'exited', started: '2026-11-30 08:15:00' },
      { name: 'a2', indexNum: 2 },
      { name: 'a3', indexNum: 3 },
      { name: 'a4_b', indexNum: 4, status: 'exited', started: '2026-11-29 07:05:00' },
    ],
  });
  await android(b2, { op: 'add', instances: [1, 2, 3, 4].map((s) => ({ name: `b${s}`, indexNum: s, api: s === 1 })) });
  await android(b3, { op: 'add', instances: [1, 2].map((s) => ({ name: `c${s}`, indexNum: s })) });
  await android(b4, { op: 'add', instances: [1, 2].map((s) => ({ name: `d${s}`, indexNum: s })) });
  const hostOf = (b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  // The user's download folder, as the desktop's user-dirs names it: neither it nor its parent is there yet.
  const downloadParent = path.join(home, 'saved');
  const downloads = path.join(downloadParent, 'Downloads');
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/saved/Downloads"\n');
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const text = () => d.exec('return document.body.innerText');
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const waitText = (what, want, ms = 15000) => eventually(what, async () => ((await text()).includes(want) ? true : null), ms);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const wallKeys = () => d.exec(`return [...document.querySelectorAll('[data-test=device-card]')].map((c) => c.dataset.slotKey)`);
  const stored = (key) => d.exec(`return localStorage.getItem(arguments[0])`, key);
  const setInput = (sel, value) =>
    d.exec(`const i = document.querySelector(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true }))`, sel, value);
  const visible = (sel) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0`, sel);
  const groupMenu = async (name, action) => {
    await d.exec(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: r.left + 10, clientY: r.top + 5 }))`,
      `[data-group-name="${name}"]`,
    );
    await d.waitFor('the group menu', () => visible('[data-test=group-menu]'), 5000);
    await d.click(`[data-test=group-menu] [data-action=${action}]`);
  };
  const pointer = (actions) =>
    d.wd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] }).then(() => d.wd('DELETE', '/actions'));
  const pickedKeys = () => d.exec(`return [...document.querySelectorAll('[data-test=device-card].is-selected')].map((c) => c.dataset.slotKey)`);

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
    await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);
    // A stored groups value of a version this console does not know.
    await d.exec(`localStorage.setItem('cloud-device-groups', JSON.stringify({ v: 7, groups: [{ id: 'x' }] }))`);
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);

    // First run without a box: the guide's panel and nothing else.
    await d.exec(`location.hash = '#/cloud/devices'`);
    const panel = await eventually('the guide', () => visible('[data-test=onboarding-panel]'), 30000);
    const wallShown = await d.exec(`return !!document.querySelector('[data-test=scope-tree], [data-test=wall]')`);
    check('no box: only "先连接一台盒子"', panel === true && !wallShown && (await text()).includes('先连接一台盒子'), { panel, wallShown });

    // Every configured box down: the unreachable notice instead of the panel.
    await android(b3, { op: 'down' });
    await page(`await B.cloud().replaceHosts(arguments[0]); await B.onboarding().probe();`, [hostOf(b3, 2)]);
    const tip = await waitText('the unreachable notice', '已配置的盒子无法连接，请检查盒子电源与网络，或重新扫描。');
    check('every box down: "已配置的盒子无法连接…"', tip === true && !(await visible('[data-test=onboarding-panel]')), await text());
    // Asked again, the guide shows; "暂时跳过" stores it done and hides both.
    await page(`B.onboarding().restart();`);
    await d.waitFor('the guide again', () => visible('[data-test=onboarding-skip]'), 10000);
    await d.click('[data-test=onboarding-skip]');
    const mark = JSON.parse((await stored('vornale-onboarding')) || 'null');
    await eventually('the guide to close', async () => !(await visible('[data-test=onboarding-panel]')), 5000);
    check(
      '"暂时跳过" stores done and hides the guide',
      mark?.done === true && !!mark.finishedAt && !(await visible('[data-test=onboarding-panel]')) && !(await visible('[data-test=devices-unreachable]')),
      mark,
    );

    // All four boxes: the corrupt groups value was set aside.
    await android(b3, { op: 'up' });
    await page(`const c = B.cloud(); await c.replaceHosts(arguments[0]); await c.refreshAll();`, boxes.map(hostOf));
    await d.waitFor('the devices page', () => visible('[data-test=select-all]'), 30000);
    const corrupt = await stored('cloud-device-groups.corrupt');
    const empty = await d.exec(`return document.querySelector('[data-test=group-empty]')?.innerText || ''`);
    check('a groups value of another version moves aside; "还没有自定义分组"', (corrupt || '').includes('"v":7') && empty === '还没有自定义分组', { corrupt, empty });

    // The scope tree.
    await eventually('box 1 listed', async () => ((await text()).includes('在跑 3/5') ? true : null));
    await d.click(`[data-host-id="${b1.deviceId}"] [data-test=scope-box]`);
    await sleep(300);
    const rows = await d.exec(
      `return [...document.querySelectorAll('[data-host-id="${b1.deviceId}"] [data-test=scope-row]')].map((r) => r.innerText.replace(/\\s+/g, ' '))`,
    );
    const joined = rows.join(' | ');
    const count1 = await d.exec(`return document.querySelector('[data-host-id="${b1.deviceId}"] [data-test=scope-box-count]').innerText`);
    const standby = await d.exec(`return document.querySelectorAll('[data-host-id="${b1.deviceId}"] [data-test=scope-standby]').length`);
    check(
      'tree: "在跑 3/5", "备", "同坑「a1」在跑", "最近开过 2026-11-29 07:05"',
      count1 === '在跑 3/5' && rows.length === 5 && standby === 2 && joined.includes('同坑「a1」在跑') && joined.includes('最近开过 2026-11-29 07:05'),
      { count1, standby, rows },
    );
    await setInput('input[data-test=scope-search]', '3号坑');
    const slot3 = await eventually('the slot search', async () => {
      const keys = await d.exec(`return [...document.querySelectorAll('[data-test=scope-row]')].map((r) => r.dataset.slotKey)`);
      return keys.length && keys.every((k) => k.endsWith('#3')) ? keys : null;
    });
    check('"3号坑" keeps slot-3 rows', !!slot3 && slot3.length === 2, slot3);
    await setInput('input[data-test=scope-search]', '');

    // Groups: a new view starts empty, members fill it, names are checked, copies are numbered.
    await eventually('every box listed', async () => {
      const counts = await d.exec(`return [...document.querySelectorAll('[data-test=scope-box-count]')].map((e) => e.innerText)`);
      return counts.length === 4 && counts.every((c) => c.startsWith('在跑')) ? true : null;
    });
    await d.click('[data-test=select-all]');
    const allKeys = await eventually('the full wall', async () => ((await wallKeys()).length === 11 ? wallKeys() : null));
    check('"全选" puts the 11 running instances on the wall', !!allKeys, {
      wall: await wallKeys(),
      tree: await d.exec(`return [...document.querySelectorAll('[data-test=scope-box]')].map((e) => e.innerText.replace(/\\s+/g, ' '))`),
    });
    await d.click('[data-test=group-create]');
    await d.waitFor('the group form', () => visible('input[data-test=group-name]'), 5000);
    const issues = [];
    for (const name of ['按 IP 分组', '全部设备 组']) {
      await setInput('input[data-test=group-name]', name);
      await sleep(150);
      issues.push(await d.exec(`return document.querySelector('[data-test=group-issue]')?.innerText.trim() || ''`));
    }
    check('reserved names are refused', issues.every((s) => s === '不能使用保留名称'), issues);
    await setInput('input[data-test=group-name]', '生产组');
    await sleep(150);
    await d.click('[data-test=group-submit]');
    const emptyView = await eventually('the new view', async () => ((await wallKeys()).length === 0 && (await text()).includes('暂无云机') ? true : null));
    check('"新建分组" opens an empty view', emptyView === true, await wallKeys());
    await groupMenu('生产组', 'members');
    await d.waitFor('the members dialog', () => visible('[data-test=members-save]'), 5000);
    const six = [1, 2, 3].flatMap((s) => [`${b1.deviceId}#${s}`, `${b2.deviceId}#${s}`]);
    for (const key of six) await d.click(`.members__row[data-slot-key="${key}"] input`);
    const saveLabel = await d.exec(`return document.querySelector('[data-test=members-save]').innerText.trim()`);
    await d.click('[data-test=members-save]');
    const groupWall = await eventually('the members on the wall', async () => ((await wallKeys()).length === 6 ? wallKeys() : null));
    check('"保存（6 台）" puts exactly those six cards on the wall', saveLabel === '保存（6 台）' && JSON.stringify([...(groupWall || [])].sort()) === JSON.stringify([...six].sort()), {
      saveLabel,
      groupWall,
    });
    await d.click('[data-test=group-create]');
    await d.waitFor('the group form', () => visible('input[data-test=group-name]'), 5000);
    await setInput('input[data-test=group-name]', '生产 组');
    const same = await eventually('the name check', async () =>
      d.exec(`return document.querySelector('[data-test=group-issue]')?.innerText.trim() === '已存在同名分组' || null`),
    );
    check('"生产 组" next to "生产组" reads "已存在同名分组"', same === true, await d.exec(`return document.querySelector('[data-test=group-issue]')?.innerText`));
    await d.click({ css: '[data-test=group-form] button', text: '取消' });
    await eventually('the form to close', async () => !(await visible('input[data-test=group-name]')), 5000);
    for (let i = 0; i < 3; i += 1) await groupMenu('生产组', 'duplicate');
    const names = await d.exec(`return [...document.querySelectorAll('[data-group-name]')].map((e) => e.dataset.groupName)`);
    check('three copies: "生产组 副本", "副本2", "副本3"', ['生产组 副本', '生产组 副本2', '生产组 副本3'].every((n) => names.includes(n)), names);
    await d.click('[data-tab=all]');
    const back = await eventually('the default view', async () => ((await wallKeys()).length === 11 ? true : null));
    await d.click('[data-group-name="生产组"]');
    const again = await eventually('the group view', async () => ((await wallKeys()).length === 6 ? true : null));
    check('views keep their own scopes', back === true && again === true, await wallKeys());
    // A copy also holds the two slots of box 4, which is removed below.
    await groupMenu('生产组 副本', 'members');
    await d.waitFor('the members dialog', () => visible('[data-test=members-save]'), 5000);
    for (const s of [1, 2]) await d.click(`.members__row[data-slot-key="${b4.deviceId}#${s}"] input`);
    await d.click('[data-test=members-save]');
    await eventually('the dialog to close', async () => !(await visible('[data-test=members-save]')), 5000);
    await d.click('[data-tab=all]');
    await eventually('the default view', async () => ((await wallKeys()).length === 11 ? true : null));

    // Picking: a marquee over three cards replaces a pick of five; with Shift it removes them; a 5 px move is a click.
    // "全选" toggles between all and none: press it until nothing is picked.
    for (let i = 0; i < 3 && (await pickedKeys()).length; i += 1) {
      await d.click('[data-test=select-all]');
      await sleep(300);
    }
    const keys = await wallKeys();
    for (const k of keys.slice(4, 9)) await d.click(`[data-slot-key="${k}"] .device-card__name`);
    const five = await pickedKeys();
    // Card headers' type labels, in viewport coordinates.
    const at = (k) =>
      d.exec(
        `const r = document.querySelector('[data-test=wall] [data-slot-key="' + arguments[0] + '"] .device-card__type').getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }`,
        k,
      );
    await d.exec(`document.querySelector('[data-test=wall]').scrollTop = 0`);
    const [p0, p2, p3] = [await at(keys[0]), await at(keys[2]), await at(keys[3])];
    const sameRow = Math.abs(p0.y - p2.y) < 2;
    const drag = () => [
      { type: 'pointerMove', duration: 0, origin: 'viewport', x: p0.x, y: p0.y },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerMove', duration: 100, origin: 'viewport', x: p2.x, y: p2.y + 2 },
      { type: 'pointerUp', button: 0 },
    ];
    await pointer(drag());
    const three = await eventually('the marquee pick', async () => {
      const p = await pickedKeys();
      return p.length === 3 ? p : null;
    });
    check('a marquee over three cards replaces a pick of five', five.length === 5 && sameRow && JSON.stringify(three) === JSON.stringify(keys.slice(0, 3)), { five, three, sameRow });
    const shift = '\uE008';
    await d.wd('POST', '/actions', {
      actions: [
        { type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: shift }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'keyUp', value: shift }] },
        { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pause', duration: 0 }, ...drag(), { type: 'pause', duration: 0 }] },
      ],
    });
    await d.wd('DELETE', '/actions');
    const removed = await eventually('the Shift marquee', async () => ((await pickedKeys()).length === 0 ? true : null), 5000);
    await pointer([
      { type: 'pointerMove', duration: 0, origin: 'viewport', x: p3.x, y: p3.y },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerMove', duration: 50, origin: 'viewport', x: p3.x + 5, y: p3.y },
      { type: 'pointerUp', button: 0 },
    ]);
    const toggled = await eventually('the 5 px click', async () => {
      const p = await pickedKeys();
      return p.length === 1 && p[0] === keys[3] ? true : null;
    }, 5000);
    check('with Shift the marquee removes them; a 5 px move toggles one card', removed === true && toggled === true, await pickedKeys());

    // Screenshots: a non-live tile's picture changes; a failing instance API shows the retry note and its requests
    // are spaced 4, 8, 16, 30 s on the box client's clock.
    const b2name = 'b1';
    const shotLog = async () => (await android(b2, { op: 'apiLogs', name: b2name })).filter((e) => String(e.path || '').startsWith('/task=snap'));
    const frames = await eventually('changing pictures', async () => {
      const f = new Set((await shotLog()).map((e) => e.frame));
      return f.size >= 2 ? [...f] : null;
    }, 20000);
    const src0 = await d.exec(`return document.querySelector('[data-slot-key="${b2.deviceId}#1"] [data-test=card-picture]')?.src || ''`);
    const src1 = await eventually('a new picture', async () => {
      const s = await d.exec(`return document.querySelector('[data-slot-key="${b2.deviceId}#1"] [data-test=card-picture]')?.src || ''`);
      return s && s !== src0 ? s : null;
    }, 10000);
    check('a non-live tile fetches changing pictures', !!frames && !!src1, { frames, src0, src1 });
    await page(`B.setClockScale(${CLOCK_SCALE});`);
    await android(b2, { op: 'apiRoute', name: b2name, path: '/task=snap', status: 500 });
    const faultAt = Date.now();
    const note = await eventually('the retry note', () => visible(`[data-slot-key="${b2.deviceId}#1"] [data-test=card-shot-error]`), 10000);
    const failures = await eventually('five failed requests', async () => {
      const f = (await shotLog()).filter((e) => e.t >= faultAt && e.status === 500);
      return f.length >= 5 ? f : null;
    }, 20000);
    await page(`B.setClockScale(1);`);
    const gaps = failures ? failures.slice(0, 5).map((e, i, a) => (i ? Math.round(((e.t - a[i - 1].t) * CLOCK_SCALE) / 1000) : null)).slice(1) : [];
    // Clock seconds between requests; a loaded machine stretches them a little, never shrinks them.
    const spaced = gaps.length === 4 && [4, 8, 16, 30].every((want, i) => gaps[i] >= want - 1 && gaps[i] <= want * 1.6 + 2);
    check('"暂时无法获取画面，正在重试" and requests spaced 4, 8, 16, 30 s', note === true && spaced, { note, gaps });
    await android(b2, { op: 'apiRoute', name: b2name, path: '/task=snap' });

    // "高清截图" from the card's menu makes the missing download folder and saves the instance's picture there,
    // exactly as served, and says where; a second one keeps the first file and takes the next free name.
    const shotFile = (n) => path.join(downloads, n ? `${b2name}-screenshot (${n}).jpg` : `${b2name}-screenshot.jpg`);
    const savedNotice = (file) => `截图已保存到 ${file}`;
    const sha = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');
    // The tile's own picture loop asks for the same level meanwhile: each file holds one of the pictures served.
    const served = async (since) => new Set((await shotLog()).filter((e) => e.t >= since && e.status === 200).map((e) => e.sha256));
    const savedAs = (file, since) => eventually('the saved picture', async () => (fs.existsSync(file) && (await served(since)).has(sha(file)) ? sha(file) : null), 60000);
    const shotMenu = devicesPage(d, () => `[data-test=device-card][data-slot-key="${b2.deviceId}#1"]`);
    const noticeGone = () => eventually('the notices gone', async () => (!/截图已保存到|截图保存失败/.test(await text()) ? true : null), 30000);
    const folderMissing = !fs.existsSync(downloadParent);
    const shots = [];
    for (const file of [shotFile(0), shotFile(1)]) {
      const since = Date.now();
      await shotMenu.cardMenu(1, 'deviceControl', 'screenshot');
      const noticed = await waitText('the notice', savedNotice(file), 30000);
      shots.push({ noticed, saved: await savedAs(file, since) });
      // The next notice is told from this one once it has gone.
      await noticeGone();
    }
    check(
      '"高清截图" makes the missing download folder and saves "b1-screenshot.jpg" there with the served bytes ("截图已保存到 <path>"); a second saves "b1-screenshot (1).jpg"',
      folderMissing && shots.every((x) => x.noticed === true && !!x.saved) && sha(shotFile(0)) === shots[0].saved && fs.readdirSync(downloads).length === 2,
      { folderMissing, shots, files: fs.existsSync(downloads) && fs.readdirSync(downloads), home: fs.readdirSync(home) },
    );

    // Two started together (the second chosen from the card's menu before the first has said anything; a menu
    // closes on its first choice, so one opening cannot start two): each is saved under a name of its own, and each
    // says so.
    const pair = [shotFile(2), shotFile(3)];
    const pairSince = Date.now();
    await shotMenu.cardMenu(1, 'deviceControl', 'screenshot');
    // The first menu closes after its choice; the second is opened once it has gone, or its entries could be
    // found in the first one just before it goes.
    await shotMenu.waitGone('[data-test=action-menu]', 5000);
    await shotMenu.cardMenu(1, 'deviceControl', 'screenshot');
    const seen = new Set();
    const bothNoticed = await eventually('both notices', async () => {
      const shown = await text();
      for (const f of pair) if (shown.includes(savedNotice(f))) seen.add(f);
      return seen.size === pair.length ? true : null;
    }, 30000);
    const pairSaved = [];
    for (const f of pair) pairSaved.push(await savedAs(f, pairSince));
    check(
      'two "高清截图" at one moment save "b1-screenshot (2).jpg" and "b1-screenshot (3).jpg", each with its own "截图已保存到 <path>"',
      bothNoticed === true && pairSaved.every((s) => !!s) && fs.readdirSync(downloads).length === 4,
      { seen: [...seen], pairSaved, files: fs.readdirSync(downloads) },
    );
    await noticeGone();

    // A download folder that cannot be made (its parent is a file; root may write anywhere else): the notice gives
    // the reason instead of saying it was saved.
    fs.renameSync(downloadParent, `${downloadParent}-kept`);
    fs.writeFileSync(downloadParent, 'not a folder');
    await shotMenu.cardMenu(1, 'deviceControl', 'screenshot');
    const failedNotice = `截图保存失败：Could not create the download folder ${downloads}`;
    const failed = await waitText('the failure notice', failedNotice, 30000);
    check('a download folder that cannot be made: "截图保存失败：<reason>", nothing said saved', failed === true && !(await text()).includes('截图已保存到'), await text());
    fs.rmSync(downloadParent);
    fs.renameSync(`${downloadParent}-kept`, downloadParent);

    // A box down keeps its slots; a box removed leaves the scope with the notice.
    await android(b3, { op: 'down' });
    await page(`await B.cloud().refreshAll();`);
    const down = await eventually('the unreachable box', async () =>
      d.exec(`return document.querySelector('[data-host-id="${b3.deviceId}"] [data-test=scope-box-count]')?.innerText.includes('盒子不可达') || null`),
    );
    const scopeAfterDown = JSON.parse((await stored('cloud-device-scope')) || '{}').slots || [];
    check('a down box reads "盒子不可达" and keeps its slots in scope', down === true && scopeAfterDown.includes(`${b3.deviceId}#1`), scopeAfterDown);
    await page(`await B.cloud().removeHostById(arguments[0]);`, b4.deviceId);
    const pruned = await waitText('the pruning notice', '已自动移除 2 个失效坑位（整坑清空或盒子被移除）');
    const scopeAfter = JSON.parse((await stored('cloud-device-scope')) || '{}').slots || [];
    const copyCount = await d.exec(`return document.querySelector('[data-group-name="生产组 副本"] .group-panel__count')?.innerText`);
    check(
      'a removed box leaves scope and groups with "已自动移除 2 个失效坑位…"; the down box keeps its slots',
      pruned === true && !scopeAfter.some((k) => k.startsWith(`${b4.deviceId}#`)) && scopeAfter.includes(`${b3.deviceId}#1`) && copyCount === '6',
      { pruned, scopeAfter, copyCount, b3: b3.deviceId, b4: b4.deviceId },
    );

    // The dashboard: the down box offline, a reboot of two boxes answered 405 falls back to GET.
    await d.exec(`location.hash = '#/cloud/dashboard'`);
    await d.waitFor('the dashboard', () => visible('[data-test=dashboard]'), 20000);
    const offline = await eventually('the offline box', async () =>
      d.exec(`const c = [...document.querySelectorAll('[data-test=box-card]')].find((e) => e.innerText.includes('box-3')); return c && c.innerText.includes('无法连接盒子') && c.innerText.includes('重新检测') ? true : null`),
    );
    check('an offline box reads "无法连接盒子" with "重新检测"', offline === true, await text());
    for (const b of [b1, b2]) await android(b, { op: 'knobs', reboot405: true, rebootMs: 500 });
    for (const name of ['box-1', 'box-2'])
      await d.click(await d.exec(`return [...document.querySelectorAll('[data-test=box-card]')].find((e) => e.innerText.includes(arguments[0])).querySelector('[data-test=box-check] input')`, name));
    await d.click('[data-test=dash-reboot]');
    const ask = await eventually('the confirmation', async () => d.exec(`return document.querySelector('.el-message-box__message')?.innerText || null`), 5000);
    await d.click('.el-message-box__btns .el-button--primary');
    const sent = await waitText('the reboot notice', '重启命令已下发，盒子将离线 1~2 分钟后自动恢复', 20000);
    const calls = await Promise.all([b1, b2].map(async (b) => (await requests(b)).filter((e) => e.path === '/server/device/reboot').map((e) => `${e.method} ${e.status}`)));
    check(
      'reboot of two boxes names both; POST (405) then GET for each; "重启命令已下发…"',
      !!ask && ask.includes('box-1') && ask.includes('box-2') && sent === true && calls.every((c) => c.length === 2 && c[0] === 'POST 405' && c[1].startsWith('GET')),
      { ask, calls },
    );
  } catch (e) {
    check('the run ends without an exception', false, e && e.stack ? e.stack : String(e));
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
