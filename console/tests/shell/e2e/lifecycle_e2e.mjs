// Instance lifecycle in the real console against a simulated Q1 box: the create dialog (slot states, the port
// probe, one V3 instance with an Android-13 model whose image is pulled first), a create refused for a taken host
// port with its residue removed, a copy into two slots with names, renames and starts, a delete refused for an
// instance recreated under its name and one the box refuses (its reason told). Run under
//   dbus-run-session -- xvfb-run -a node lifecycle_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lifecyclePage } from './lifecycle_page.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const OUT = args.out ? path.resolve(args.out) : null;

const tally = new Tally();
const check = tally.check;

const IMAGE13 = 'registry.sim/android:13';
const IMAGE12 = 'registry.sim/android:12';
const MIRRORS = [
  { id: '13', name: 'sim-android13', url: IMAGE13, os_ver: 'and13', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 1 },
  { id: '12', name: 'sim-android12', url: IMAGE12, os_ver: 'and12', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 2 },
];

// Slot 4's host ports with the two direct-stream rows, as the create payload carries them.
const SLOT4 = [
  [5555, 30300, 'tcp'], [9082, 30301, 'tcp'], [9083, 30302, 'tcp'], [10000, 30303, 'tcp'], [10001, 30304, 'udp'],
  [10006, 30305, 'tcp'], [10007, 30306, 'udp'], [10008, 30307, 'tcp'], [10008, 30308, 'udp'], [27183, 30340, 'tcp'], [27184, 30341, 'tcp'],
].map(([containerPort, hostPort, protocol]) => ({ containerPort, hostPort, protocol }));

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-lifecycle-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const vendor = await sim.call('POST', '/vendor', {});
  await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_mirror_list2', body: { code: 200, msg: 'success', data: MIRRORS } });
  const apiPort = await freePort();
  // A box address away from 127.0.0.x: simulators of parallel runs share that range, and their instances' listeners
  // on a slot's host ports would answer this box's port probes.
  let box = null;
  for (let i = 0; !box && i < 20; i += 1) {
    const r = () => Math.floor(Math.random() * 200);
    box = await sim.call('POST', '/boxes', { ip: `127.${30 + r()}.${r()}.${2 + r()}`, apiPort, agent: false, model: 'q1-sim' }).catch(() => null);
  }
  const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
  const requests = () => sim.call('GET', `/boxes/${box.ip}/requests`);
  const boxCall = async (method, p, body) => {
    const r = await fetch(`http://${box.ip}:${apiPort}${p}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    return r.json();
  };
  const records = async () => (await boxCall('GET', '/android?running=false')).data.list;
  await android({ op: 'knobs', images: [IMAGE12], frameMs: 30 });
  await android({
    op: 'add',
    instances: [
      { name: 's1', indexNum: 1 },
      { name: 's2', indexNum: 2, status: 'exited' },
      { name: 'holder', indexNum: 5, portsOfSlot: 3 },
    ],
  });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, VORNALE_VENDOR_HTTP_BASE: vendor.httpBase });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const { js, hash, text, waitText, page, invoke, tasks, closeToasts, choose, slide, cardEntry } = lifecyclePage(d, () => box);
  const setNumber = (css, value) =>
    js(
      `const i = document.querySelector(arguments[0]); i.focus(); i.value = String(arguments[1]);
       i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new Event('change', { bubbles: true })); i.blur();`,
      css,
      value,
    );
  const slotSel = (n) => `[data-test=create-slot][data-slot="${n}"]`;
  // Leaves only slot n selected: "清空", then a click on it.
  const pickOnly = async (n) => {
    await d.click({ css: '[data-test=create-slots] button', text: '清空' });
    await d.click(slotSel(n));
  };
  const slotInfo = (n) => js(`const b = document.querySelector(arguments[0]); return b && { text: b.innerText, cls: b.className };`, slotSel(n));
  const openCreate = async () => {
    await d.click({ css: 'button', text: '创建云机' });
    await d.waitFor('the create dialog', async () => js(`const e = document.querySelector('[data-test=create-dialog]'); return !!e && !!e.offsetParent;`), 15000);
    await d.waitFor('the images', async () => js(`return !document.querySelector('[data-test=create-summary]').innerText.includes('正在加载镜像') || null`), 20000);
  };
  // Clicks 创建 once it is enabled and waits for the submission's toast.
  const submitCreate = async () => {
    await d.waitFor('an enabled 创建', async () => js(`return !document.querySelector('[data-test=create-go]').disabled || null`), 15000).catch(async () => {
      throw new Error(`create blocked: ${await js(`return document.querySelector('[data-test=create-summary]').innerText`)}`);
    });
    await d.click('[data-test=create-go]');
    await d.waitFor('the submission', async () => ((await text()).includes('创建任务已提交') ? true : null), 10000);
  };

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
    await d.waitFor('the start screen to leave', async () => js(`return !document.getElementById('startup')`), 15000);
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'q1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await js(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => js(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);

    // --- the create dialog at 1440 × 900 and 1440 × 600, with 自定义 showing the longest label: the dialog lies in
    // the window with 取消 and 创建 in view, its body scrolls to whatever does not fit, and every label is one line --
    const windowBefore = await d.wd('GET', '/window/rect');
    await openCreate();
    await d.click({ css: '[data-test=create-resolution] label', text: '自定义' });
    const createFit = () =>
      js(`const dlg = document.querySelector('[data-test=create-dialog]'); const body = dlg.querySelector('.el-dialog__body');
        const box = (e) => { const r = e.getBoundingClientRect(); return { top: Math.round(r.top), bottom: Math.round(r.bottom) }; };
        // A label's lines: its text's boxes, grouped by where they sit.
        const lines = (e) => { const range = document.createRange(); range.selectNodeContents(e);
          const bottoms = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.bottom).sort((a, b) => a - b);
          return bottoms.filter((b, i) => i === 0 || b - bottoms[i - 1] > 6).length; };
        const labels = [...dlg.querySelectorAll('.el-form-item__label')].filter((l) => l.offsetParent).map((l) => ({ text: l.innerText.trim(), lines: lines(l) }));
        const buttons = [...dlg.querySelectorAll('.el-dialog__footer button')].map((b) => ({ text: b.innerText.trim(), ...box(b) }));
        const overflows = body.scrollHeight > body.clientHeight;
        body.scrollTop = body.scrollHeight;
        const scrolled = body.scrollTop > 0;
        const afterScroll = [...dlg.querySelectorAll('.el-dialog__footer button')].map((b) => box(b).bottom);
        body.scrollTop = 0;
        return { view: innerHeight, dialog: box(dlg), buttons, afterScroll, overflows, scrolled, labels };`);
    const fitsWindow = (f, mustScroll) =>
      f.dialog.top >= 0 && f.dialog.bottom <= f.view && f.buttons.length === 2 && f.buttons.every((b) => b.top >= 0 && b.bottom <= f.view) &&
      f.afterScroll.every((b) => b <= f.view) && f.scrolled === f.overflows && (!mustScroll || f.scrolled) &&
      f.labels.some((l) => l.text.startsWith('自定义分辨率')) && f.labels.every((l) => l.lines === 1);
    for (const [height, mustScroll] of [[900, false], [600, true]]) {
      await d.wd('POST', '/window/rect', { width: 1440, height });
      await d.waitFor(`the window at 1440 × ${height}`, async () => js(`return (innerWidth <= 1440 && innerHeight <= arguments[0]) || null`, height), 10000);
      const fit = await d
        .waitFor(`the create dialog inside 1440 × ${height}`, async () => {
          const f = await createFit();
          return fitsWindow(f, mustScroll) ? f : null;
        }, 10000)
        .catch(() => createFit());
      check(`at 1440 × ${height} the create dialog fits with 取消 and 创建 in view, its body scrolls${mustScroll ? '' : ' when needed'}, and no label wraps`, fitsWindow(fit, mustScroll), fit);
    }
    await d.click({ css: '[data-test=create-dialog] .el-dialog__footer button', text: '取消' });
    await d.waitFor('the create dialog to close', async () => js(`const e = document.querySelector('[data-test=create-dialog]'); return !e || !e.offsetParent;`), 10000);
    await d.wd('POST', '/window/rect', { width: windowBefore.width, height: windowBefore.height });

    // --- create: slot states, the port probe, one V3 instance into slot 4 ----------------------------------------
    await openCreate();
    const states = await d
      .waitFor('the port probe', async () => {
        const s = await Promise.all([1, 2, 3].map(slotInfo));
        return s[2] && /is-busy/.test(s[2].cls) ? s : null;
      }, 15000)
      .catch(() => null);
    check(
      'the grid shows 运行, 占用, nothing for slots 1–3',
      !!states && states[0].text.includes('运行') && states[1].text.includes('占用') && states[2].text.trim() === '3',
      states,
    );
    check('slot 3 is preselected and port-busy', !!states && /is-on/.test(states[2].cls) && /is-busy/.test(states[2].cls), states);
    check('the port-busy note names slot 3', await waitText('busy note', '坑位 3 的宿主端口仍有服务在监听——多半被别的云机占着', 5000));

    // The model picker opens from its trigger; the model is a row of its panel.
    await d.click('[data-test=create-model] button');
    await d.click({ css: '[data-test=model-picker] [data-model-id]', text: /^Pixel 7/ });
    await d.click(slotSel(4));
    await d.click(slotSel(3));
    await d.click(await js(`return [...document.querySelectorAll('.create-dialog__switch')].find((l) => l.innerText.includes('直通 scrcpy')).querySelector('.el-switch')`));
    await d.type('input[data-test=create-remark]', 'first-remark');
    const summary = await js(`return document.querySelector('[data-test=create-summary]').innerText`);
    check('the footer reads "已选 1 个坑位" with nothing blocking', summary.trim() === '已选 1 个坑位', summary);
    // Every percent the create task is given, to tell the pull's layer sums from a per-layer average.
    await js(`const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('taskCenter'); const orig = s.patchTask; window.__percents = [];
      s.patchTask = (id, patch) => { if (patch && patch.percent !== undefined && s.tasks.find((t) => t.id === id)?.type === 'create-cloud') window.__percents.push([patch.stage, patch.percent]); return orig(id, patch); };`);
    await submitCreate();
    check('"创建任务完成（1 台）"', await waitText('create done', '创建任务完成（1 台）', 60000), await text());
    // Layers of 3,000,000 and 1,000,000 bytes downloaded in quarters: the summed bytes give 25, 25, 44, 50, 69, 75, 94, 99.
    const percents = await js('return window.__percents');
    check(
      'the pull (拉取镜像) shows the layers summed: 44, 69 and 94 % on the way to 99',
      JSON.stringify(percents.filter(([stage]) => stage === '下载中').map(([, p]) => p)) === JSON.stringify([25, 25, 44, 50, 69, 75, 94, 99]),
      percents,
    );
    const log1 = await requests();
    const creates = log1.filter((r) => r.method === 'POST' && r.path === '/android');
    const pullAt = log1.findIndex((r) => r.path === '/android/pullImage');
    const createAt = log1.findIndex((r) => r.method === 'POST' && r.path === '/android');
    check('the missing image is pulled before the one POST /android', creates.length === 1 && pullAt >= 0 && pullAt < createAt, { pullAt, createAt, n: creates.length });
    const body = creates[0]?.body ?? {};
    check(
      'the payload: slot 4, the image, not started, the model, the mappings with the direct rows',
      body.indexNum === 4 && body.imageUrl === IMAGE13 && body.start === false && body.modelId === 101 && body.modelName === 'Pixel 7' && body.countryCode === 'CN' &&
        body.mgenable === '0' && body.enforce === true && JSON.stringify(body.portMappings) === JSON.stringify(SLOT4),
      body,
    );
    const made = (await records()).find((r) => r.name === body.name);
    check('the box lists it "created" in slot 4', made?.status === 'created' && made?.indexNum === 4, made);
    const remarks = await invoke('list_device_remarks');
    check('its remark is stored under its id', (remarks ?? []).some((r) => r.containerId === made?.id && r.remark === 'first-remark'), remarks);

    // --- a create refused for a taken host port leaves a residue that is removed ------------------------------------
    await closeToasts();
    await android({ op: 'fault', fault: { op: 'create', kind: 'port' } });
    await openCreate();
    await pickOnly(6);
    await d.waitFor('model kept from the preferences', async () => js(`return !document.querySelector('[data-test=create-go]').disabled || null`), 10000).catch(() => null);
    await submitCreate();
    const failed = await waitText('create failure', '坑位 6：宿主端口（30500）被占用：', 60000);
    const failText = await text();
    check('the failure row names slot 6 and the port, and the cleanup', failed && failText.includes('（本次失败留下的残留容器已清理）'), failText.slice(0, 800));
    const log2 = await requests();
    const residue = log2.filter((r) => r.method === 'POST' && r.path === '/android').at(-1)?.body?.name;
    const deletes = log2.filter((r) => r.method === 'DELETE' && r.path === '/android');
    check('the residue is deleted by name', !!residue && deletes.some((r) => (r.query ?? r.url ?? '').includes(encodeURIComponent(residue)) || r.name === residue), { residue, deletes });
    const after = (await records()).map((r) => r.name);
    check('the residue is gone, the other containers kept', !after.includes(residue) && ['s1', 's2', 'holder', body.name].every((n) => after.includes(n)), after);

    // --- copy from running slot 1 into slots 2 and 3, two each, named a09, a10 --------------------------------------
    await closeToasts();
    await boxCall('POST', '/android/stop', { name: 'holder' });
    await page(`await B.cloud().refreshAll();`);
    await d.click('[data-test=select-all]');
    await d.waitFor('the slot-1 card', async () => js(`return !!document.querySelector(arguments[0])`, `[data-slot-key="${box.deviceId}#1"]`), 15000);
    await cardEntry(1, 'copy');
    await d.waitFor('the copy dialog', async () => js(`const e = document.querySelector('[data-test=copy-dialog]'); return !!e && !!e.offsetParent && document.querySelectorAll('[data-test=copy-slot]').length >= 12;`), 15000);
    await choose('[data-test=copy-source]', 's1');
    const slotButtons = `[data-test=copy-slot]`;

    // At 1440 × 900 and 1280 × 800, every field lies inside the dialog's body and, with no slot chosen, the reason
    // 开始复制 is disabled stands beside the button, in the window without scrolling.
    for (const b of await js(`return [...document.querySelectorAll(arguments[0])].filter((b) => b.classList.contains('is-on'))`, slotButtons)) await d.click(b);
    const copyFit = () =>
      js(`const dlg = document.querySelector('[data-test=copy-dialog]'); const body = dlg.querySelector('.el-dialog__body').getBoundingClientRect();
        const box = (e) => { const r = e.getBoundingClientRect(); return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom) }; };
        const fields = [...dlg.querySelectorAll('.el-form-item__content > *, .copy-dialog__auto > *, [data-test=copy-slot]')].filter((e) => e.offsetParent && e.getBoundingClientRect().width > 0);
        const outside = fields.filter((e) => { const r = e.getBoundingClientRect(); return r.left < body.left || r.right > body.right + 0.5; })
          .map((e) => ({ field: e.className || e.tagName, text: (e.innerText || e.querySelector('input, textarea')?.placeholder || '').trim().slice(0, 24), ...box(e) }));
        const blocked = dlg.querySelector('[data-test=copy-blocked]');
        const go = dlg.querySelector('[data-test=copy-go]');
        return { view: { width: innerWidth, height: innerHeight }, dialog: box(dlg), body: box(dlg.querySelector('.el-dialog__body')), fields: fields.length, outside,
          blocked: blocked && { text: blocked.innerText, ...box(blocked) }, go: { disabled: go.disabled, ...box(go) } };`);
    const copyFits = (f) =>
      f.fields > 10 && f.outside.length === 0 &&
      f.dialog.left >= 0 && f.dialog.right <= f.view.width && f.dialog.top >= 0 && f.dialog.bottom <= f.view.height &&
      f.go.disabled && !!f.blocked && f.blocked.text.includes('请先选择目标坑位') &&
      f.blocked.right <= f.go.left && f.blocked.top < f.go.bottom && f.blocked.bottom > f.go.top && f.go.bottom <= f.view.height;
    const copyWindow = await d.wd('GET', '/window/rect');
    for (const [width, height] of [[1440, 900], [1280, 800]]) {
      await d.wd('POST', '/window/rect', { width, height });
      await d.waitFor(`the window at ${width} × ${height}`, async () => js(`return (innerWidth <= arguments[0] && innerHeight <= arguments[1]) || null`, width, height), 10000);
      const fit = await d
        .waitFor(`the copy dialog inside ${width} × ${height}`, async () => {
          const f = await copyFit();
          return copyFits(f) ? f : null;
        }, 10000)
        .catch(() => copyFit());
      check(`at ${width} × ${height} every field of the copy dialog is inside it and 请先选择目标坑位 shows beside 开始复制 without scrolling`, copyFits(fit), fit);
      if (OUT) fs.writeFileSync(path.join(OUT, `copy-dialog-${width}.png`), Buffer.from(await d.screenshot(), 'base64'));
    }
    await d.wd('POST', '/window/rect', { width: copyWindow.width, height: copyWindow.height });
    // Slots 2 and 3, whichever the dialog chose first.
    for (const b of await js(`return [...document.querySelectorAll(arguments[0])].filter((b, i) => b.classList.contains('is-on') !== [2, 3].includes(i + 1))`, slotButtons)) await d.click(b);
    const numbers = `.copy-dialog__auto .el-input-number input`;
    await js(`const i = document.querySelector('input[data-test=copy-prefix]'); i.value = 'a'; i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await setNumber(`${numbers}`, 9);
    await js(`const i = document.querySelectorAll(arguments[0])[1]; i.focus(); i.value = '2'; i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new Event('change', { bubbles: true })); i.blur();`, numbers);
    await js(
      `const item = [...document.querySelectorAll('[data-test=copy-dialog] .el-form-item')].find((f) => f.innerText.startsWith('每坑台数'));
       const i = item.querySelector('input'); i.focus(); i.value = '2'; i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new Event('change', { bubbles: true })); i.blur();`,
    );
    const preview = await d.waitFor('the name preview', async () => {
      const t = await js(`return document.querySelector('[data-test=copy-dialog]').innerText`);
      return t.includes('预览：a09 / a10') ? t : null;
    }, 10000).catch(() => js(`return document.querySelector('[data-test=copy-dialog]').innerText`));
    check('the preview reads a09 / a10 and 共 4 台', preview.includes('预览：a09 / a10') && preview.includes('共 4 台'), preview);
    await d.click({ css: '[data-test=copy-dialog] .el-checkbox', has: '同时把盒子的系统名' });
    await d.waitFor('the copy button', async () => js(`return !document.querySelector('[data-test=copy-go]').disabled || null`), 10000).catch(async () => {
      throw new Error(`copy blocked: ${await js(`return document.querySelector('[data-test=copy-dialog]').innerText`)}`);
    });
    await d.click('[data-test=copy-go]');
    await d.waitFor('the stop question', async () => js(`return [...document.querySelectorAll('.el-message-box button')].find((b) => b.innerText.trim() === '继续') ? true : null`), 10000).catch(async () => {
      throw new Error(`no stop question: ${await js(`return document.querySelector('[data-test=copy-dialog]').innerText`)}`);
    });
    await d.click({ css: '.el-message-box button', text: '继续' });
    check('"复制完成（4 台）"', await waitText('copy done', '复制完成（4 台）', 90000), await text());
    const log3 = await requests();
    const path3 = (r) => `${r.method} ${r.path}`;
    const copies = log3.filter((r) => path3(r) === 'GET /android/copy');
    const renames = log3.filter((r) => path3(r) === 'POST /android/rename').map((r) => r.body?.newName);
    const starts = log3.filter((r) => path3(r) === 'POST /android/start').map((r) => r.body?.name);
    const stopAt = log3.findIndex((r) => path3(r) === 'POST /android/stop' && r.body?.name === 's1');
    const firstCopy = log3.findIndex((r) => path3(r) === 'GET /android/copy');
    check('the source is stopped before two copy streams', stopAt >= 0 && stopAt < firstCopy && copies.length === 2, { stopAt, firstCopy, copies: copies.length });
    check('the first slot\'s copies are renamed a09 and a10', JSON.stringify(renames) === '["a09","a10"]', renames);
    check('one start per slot, then the source', starts.length === 3 && starts[0] === 'a09' && starts.at(-1) === 's1', starts);
    const byName = Object.fromEntries((await records()).map((r) => [r.name, r]));
    const aliases = await invoke('list_device_aliases');
    const aliasOf = (n) => (aliases ?? []).find((a) => a.containerId === byName[n]?.id)?.name;
    check('device aliases a09 and a10 under the new ids', aliasOf('a09') === 'a09' && aliasOf('a10') === 'a10', aliases);
    const copyTask = await d.waitFor('the copy task', async () => (await tasks()).find((t) => t.type === 'copy-cloud' && t.endTime) ?? null, 10000).catch(() => null);
    check('its message reads "已创建 4 台 · 已开机 2 台（每坑一台）"', !!copyTask?.message?.startsWith('已创建 4 台 · 已开机 2 台（每坑一台）'), copyTask);

    // --- delete: an instance recreated under its name since the page listed it is not deleted ----------------------
    await closeToasts();
    // No poll may pick up the recreated record before the delete: the page must still hold the old one.
    await page(`B.cloud().pollInterval = 600000; await B.cloud().refreshAll();`);
    const victim = body.name;
    await boxCall('DELETE', `/android?name=${encodeURIComponent(victim)}`);
    await boxCall('POST', '/android', { name: victim, imageUrl: IMAGE12, indexNum: 4 });
    const deletesBefore = (await requests()).filter((r) => r.method === 'DELETE').length;
    await cardEntry(4, 'delete');
    await slide('[data-test=delete-dialog]');
    const delTask = await d.waitFor('the delete task', async () => (await tasks()).find((t) => t.type === 'delete-cloud' && t.endTime) ?? null, 30000).catch(() => null);
    check(
      'the row fails "设备身份已变化或无法核实，未发送删除请求"',
      delTask?.status === 'failed' && delTask?.rows?.[0]?.note === '设备身份已变化或无法核实，未发送删除请求',
      delTask,
    );
    const deletesAfter = (await requests()).filter((r) => r.method === 'DELETE').length;
    check('no DELETE was sent', deletesAfter === deletesBefore, { deletesBefore, deletesAfter });
    check('a toast tells it: "删除失败：设备身份已变化或无法核实，未发送删除请求"', await waitText('the delete failure toast', '删除失败：设备身份已变化或无法核实，未发送删除请求', 10000), await text());

    // --- delete refused by the box: the toast and the task keep the box's reason --------------------------------------
    await closeToasts();
    await page(`await B.cloud().refreshAll();`);
    await android({ op: 'fault', fault: { op: 'remove', name: victim, code: 500, message: '容器正忙 busy' } });
    await cardEntry(4, 'delete');
    await slide('[data-test=delete-dialog]');
    check('a toast tells the box\'s reason: "删除失败：容器正忙 busy"', await waitText('the busy toast', '删除失败：容器正忙 busy', 30000), await text());
    const busyTask = await d
      .waitFor('the refused delete task', async () => (await tasks()).find((t) => t.type === 'delete-cloud' && t.endTime && t.id !== delTask?.id) ?? null, 30000)
      .catch(() => null);
    check('the task reads "成功 0 · 失败 1：容器正忙 busy"', busyTask?.status === 'failed' && busyTask?.message === '成功 0 · 失败 1：容器正忙 busy', busyTask);
    await android({ op: 'fault' });

    // --- slot switch with a 3 s stop; resets of a V3 and a V2 instance --------------------------------------------
    await closeToasts();
    await android({ op: 'add', instances: [{ name: 'v2a', indexNum: 9, status: 'exited', androidType: 'V2' }] });
    await android({ op: 'knobs', stopMs: 3000 });
    await page(`await B.cloud().refreshAll();`);
    await cardEntry(2, 'switchSlot');
    await d.waitFor('the switch dialog', async () => js(`const b = document.querySelector('[data-test=slot-go]'); return !!b && !!b.offsetParent && !b.disabled || null;`), 15000);
    const switchTo = await js(`return document.querySelector('[data-test=slot-candidate].is-active, [data-test=slot-candidate]').innerText.split('\\n')[0].trim()`);
    await d.click('[data-test=slot-go]');
    check('"已切换到「<label>」"', await waitText('switched', `已切换到「${switchTo}」`, 30000), await text());
    const log4 = await requests();
    const stop2 = log4.find((r) => r.method === 'POST' && r.path === '/android/stop' && r.body?.name === 'a09');
    const start2 = log4.find((r) => r.method === 'POST' && r.path === '/android/start' && r.body?.name === switchTo);
    check('the new one starts only after the old one left "running" (3 s)', !!stop2 && !!start2 && start2.t - stop2.t >= 2900, { stop: stop2?.t, start: start2?.t });
    await android({ op: 'knobs', stopMs: 0 });
    await closeToasts();
    await page(`await B.cloud().refreshAll();`);
    for (const [slot, path, want] of [
      [1, '/android', { name: 's1', countryCode: 'CN', start: true }],
      [9, '/androidV2', { name: 'v2a', start: true }],
    ]) {
      await cardEntry(slot, 'reset');
      await slide('[data-test=reset-dialog]');
      const put = await d
        .waitFor(`PUT ${path}`, async () => (await requests()).find((r) => r.method === 'PUT' && r.path === path) ?? null, 20000)
        .catch(() => null);
      const sorted = (o) => JSON.stringify(Object.entries(o ?? {}).sort());
      check(`reset sends PUT ${path} ${JSON.stringify(want)}`, sorted(put?.body) === sorted(want), put?.body);
      await closeToasts();
    }

    // --- a pull failing with a URL, a create held by a stalled pull, then the console restarted in the same home ---
    await closeToasts();
    await android({ op: 'knobs', images: [IMAGE12] });
    await android({ op: 'fault', fault: { op: 'pullImage', event: 'error', message: 'pull failed https://u:p@reg.local:5000/x?t=1#f' } });
    await openCreate();
    await pickOnly(7);
    await submitCreate();
    check('a failed pull fails the create', await waitText('create failed', '创建任务失败：', 30000), await text());
    await android({ op: 'fault' });
    await android({ op: 'fault', fault: { op: 'pullImage', stall: true } });
    await closeToasts();
    await openCreate();
    await pickOnly(8);
    await submitCreate();
    const held = await d
      .waitFor('the held create', async () => (await tasks()).find((t) => t.type === 'create-cloud' && t.status === 'running' && t.stage === '拉取镜像') ?? null, 20000)
      .catch(() => null);
    check('the create waits in "拉取镜像"', !!held, await tasks());
    await sleep(1500);
    await d.stop();
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the start screen to leave', async () => js(`return !document.getElementById('startup')`), 30000);
    if ((await hash()).startsWith('#/auth/login')) {
      await d.type('input[data-test=target]', '13800138000');
      await d.type('input[data-test=password]', 'secret1');
      await d.click('button[data-test=login]');
      await d.waitFor('signed in again', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    }
    const review = await d
      .waitFor('the restored task', async () => (await tasks()).find((t) => t.id === held?.id && t.status === 'needs-review') ?? null, 20000)
      .catch(() => null);
    check('after the restart the held create is 待核实 with "上次执行结果待核实"', review?.stage === '上次执行结果待核实', await tasks());
    // The console's own history holds it as needs-review too (what a later start reads back).
    const scope = await js(`const u = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('user').info; return 'account:' + (u?.email || u?.userName || 'local');`);
    const stored = await d
      .waitFor('the stored review', async () => {
        await page(`await document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('taskCenter').flushHistory();`);
        const list = await invoke('task_history_list', { scope, query: {} });
        return (list?.items ?? []).find((t) => t.id === held?.id && t.status === 'needs-review') ?? null;
      }, 15000)
      .catch(() => null);
    check('… and the console task history stores it as needs-review', !!stored, stored);
    const failedPull = (await tasks()).find((t) => t.type === 'create-cloud' && t.status === 'failed');
    check(
      'the failed pull is stored with the URL scrubbed',
      !!failedPull && failedPull.message.includes('https://reg.local:5000/x') && !failedPull.message.includes('u:p@') && !failedPull.message.includes('t=1'),
      failedPull,
    );
    const savedPull = ((await invoke('task_history_list', { scope, query: {} }))?.items ?? []).find((t) => t.id === failedPull?.id);
    check(
      '… in the console task history too',
      !!savedPull && savedPull.message.includes('https://reg.local:5000/x') && !JSON.stringify(savedPull).includes('u:p@') && !JSON.stringify(savedPull).includes('t=1#f'),
      savedPull,
    );
  } catch (e) {
    await reportBreak(check, d, OUT, 'lifecycle_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
