// The device-profile pages in the real console: the library page (buckets, enabling, storage folder), the
// import dialog over files made here (picked through the GTK file chooser, driven with xdotool), the JSON
// editor's checks and formatting read back from the library's SQLite file, and the write of profiles to V2
// instances of a simulated box from the devices page. Run under
//   dbus-run-session -- xvfb-run -a node profiles_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { answerChooser } from './gtk_chooser.mjs';
import { boxWithInstances } from './sim_boxes.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const tally = new Tally();
const check = tally.check;

// The test files: JSON, text and binary files, and a CSV that is refused.
function makeFiles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (name, data) => {
    fs.writeFileSync(path.join(dir, name), data);
    return path.join(dir, name);
  };
  return {
    tabbed: f('tabbed.json', '{\n\t"imei": "352981470000006", "2": 1.50,\n\t"iccid": 89860012345678901234, "1": "x"\n}'),
    alpha: f('alpha.json', JSON.stringify({ imei: '352981470000014', serialno: 'R58N1', env: [{ name: 'ro.product.model', value: 'SM-S901U' }] })),
    trailing: f('trailing.json', '{"a":1,}'),
    binary: f('blob.dat', Buffer.from([0xff, 0xfe, 0x00, 0x81, 0x02])),
    csv: f('list.csv', 'a,b\n'),
  };
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-profiles-e2e-'));
  const files = makeFiles(path.join(home, 'files'));
  const big = path.join(home, 'files', 'big.txt');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 9 * 1024 * 1024);
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const waitText = (what, want, ms = 15000) =>
    d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).then(
      () => true,
      () => false,
    );
  const invoke = async (cmd, a = {}) => {
    const r = await d.run('return await window.__VORNALE__.core.invoke(arguments[0], arguments[1]);', cmd, a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const clickText = (css, label) => d.click({ css, text: label });
  // A button of a profile's table row.
  const rowButton = async (name, button) =>
    d.click(await d.exec(`return document.querySelector(arguments[0]).closest('tr').querySelector(arguments[1])`, `[data-test="profile-row-${name}"]`, `[data-test=${button}]`));
  const inner = (css) => d.exec(`return [...document.querySelectorAll(arguments[0])].filter((x) => x.offsetParent !== null).map((x) => x.innerText).join('\\n')`, css);
  const setInput = (css, value) =>
    d.exec(`const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`, css, value);
  const sql = (db, q) => spawnSync('sqlite3', ['-json', db, q], { encoding: 'utf8' }).stdout.trim();
  const rowsOf = (db, q) => JSON.parse(sql(db, q) || '[]');
  // Files picked through the GTK chooser, as a user does.
  const choose = (file) => answerChooser(d, env, '选择文件', file, () => d.click('[data-test=import-pick]'));
  const noteOf = async (fileName) => d.exec(`return document.querySelector('[data-test="import-row-${fileName}"] [data-test=import-note]')?.innerText ?? null`);

  try {
    await openSignedIn(d, CONSOLE);
    await d.exec('location.hash = arguments[0]', '#/cloud/profiles');
    await d.waitFor('the profiles page', async () => d.exec(`return !!document.querySelector('[data-test=profiles-root]')`), 30000);

    // Empty library: the version buckets 17 down to 10 at 0.
    const versions = await d.waitFor('the buckets', async () => {
      const t = await inner('.profiles-page__buckets');
      return t.includes('安卓 10') ? t : null;
    });
    const lines = versions.split('\n').map((s) => s.trim()).filter(Boolean);
    const wanted = [17, 16, 15, 14, 13, 12, 11, 10].flatMap((v) => [`安卓 ${v}`, '0']);
    const at = lines.indexOf('安卓 17');
    check('no packs: 安卓 17 … 安卓 10 each at 0', at >= 0 && JSON.stringify(lines.slice(at, at + 16)) === JSON.stringify(wanted), lines);

    // Storage folder: a relative path is refused before any command, "~/p" lands in $HOME/p.
    const rootBefore = (await invoke('profile_get_config')).storageRoot;
    await d.click('[data-test=profiles-root-button]');
    await d.waitFor('the storage dialog', async () => d.exec(`return !!document.querySelector('[data-test=storage-root-input]')`));
    await setInput('[data-test=storage-root-input]', 'rel/p');
    await d.click('[data-test=storage-root-move]');
    check('"rel/p" is refused with a clear text', await waitText('the refusal', '新目录需要是绝对路径'), await text());
    check('the refused root leaves the library where it was', (await invoke('profile_get_config')).storageRoot === rootBefore, rootBefore);
    await setInput('[data-test=storage-root-input]', '~/p');
    await d.click('[data-test=storage-root-move]');
    check('"~/p" moves the library: "已迁移,参数库现在在新目录"', await waitText('the move', '已迁移,参数库现在在新目录'), await text());
    const root = path.join(home, 'p');
    check('the library lives in $HOME/p and the header follows', await d.waitFor('the header', async () => ((await inner('[data-test=profiles-root]')) === root ? true : null)).catch(() => false), await inner('[data-test=profiles-root]'));
    const db = path.join(root, 'realprofile.sqlite3');
    check('realprofile.sqlite3 is in the new folder', fs.existsSync(db), fs.readdirSync(root));

    // Import: files picked through the chooser, classified with their notes.
    await d.click('[data-test=profiles-import]');
    await d.waitFor('the import dialog', async () => d.exec(`return !!document.querySelector('[data-test=import-pick]')`));
    for (const f of [files.tabbed, files.alpha, files.trailing, files.binary, files.csv, big]) {
      await choose(f);
      await d.waitFor(`the row of ${path.basename(f)}`, async () => (await noteOf(path.basename(f))) !== null, 15000);
    }
    check('binary .dat: "二进制内容,将按原文包回灌（cmd=9)"', (await noteOf('blob.dat')) === '二进制内容,将按原文包回灌（cmd=9)', await noteOf('blob.dat'));
    check('9 MB .txt: "文本超过上限（8 MB),看错文件了？"', (await noteOf('big.txt')) === '文本超过上限（8 MB),看错文件了？', await noteOf('big.txt'));
    check('.csv: the unsupported-extension note', (await noteOf('list.csv')) === '不支持的扩展名（.csv） —— 支持 .zip / .json / .dat / .txt', await noteOf('list.csv'));
    check('.json with a trailing comma: raw with the syntax note', (await noteOf('trailing.json')) === '内容是 .json 但语法不合法 —— 已按原文包处理;可在 JSON 编辑器里修正后改成 V2 参数', await noteOf('trailing.json'));
    const summary = await inner('[data-test=import-summary]');
    check('the summary counts the files', summary === '共 6 个文件 · 识别成功 4 个 · 2 个跳过', summary);
    await d.click('[data-test=import-confirm]');
    check('"已入库 4 项"', await waitText('the import', '已入库 4 项'), await text());
    const stored = rowsOf(db, 'SELECT name, kind, payload_format FROM real_profile ORDER BY name');
    const nameOf = (stem) => stored.find((r) => r.name.startsWith(stem))?.name ?? stem;
    check('the store holds two V2 profiles and two raw files', stored.length === 4 && stored.filter((r) => r.payload_format === 'raw').length === 2, stored);
    await clickText('.el-dialog__footer button', '关闭');
    await d.waitFor('the dialog to close', async () => d.exec(`return !document.querySelector('[data-test=import-pick]') || document.querySelector('[data-test=import-pick]').offsetParent === null`));

    // Disabling: the row stays with 启用, the V2 count drops; enabling restores it.
    const v2Count = async () => Number((await inner('[data-test=bucket-v2_param] .profiles-bucket__count')) || -1);
    const before = await d.waitFor('the V2 count', async () => ((await v2Count()) === 4 ? 4 : null)).catch(() => v2Count());
    await rowButton(nameOf('trailing'), 'row-toggle');
    check('disabling says "已停用(不进随机池,保留流水)"', await waitText('the disable', '已停用(不进随机池,保留流水)'), await text());
    const toggled = await d.waitFor('the row action', async () => {
      const t = await d.exec(`return document.querySelector('[data-test="profile-row-${nameOf('trailing')}"]')?.closest('tr').querySelector('[data-test=row-toggle]').innerText`);
      return t === '启用' ? t : null;
    }).catch(() => null);
    check('the disabled row stays with "启用"', toggled === '启用', toggled);
    const after = await d.waitFor('the count to drop', async () => ((await v2Count()) === before - 1 ? before - 1 : null)).catch(() => v2Count());
    check('the bucket count drops by one', before === 4 && after === 3, { before, after });
    await rowButton(nameOf('trailing'), 'row-toggle');
    const restored = await d.waitFor('the count to come back', async () => ((await v2Count()) === 4 ? 4 : null)).catch(() => v2Count());
    check('enabling restores the count', restored === 4, restored);

    // Editor: formatting keeps tabs, key order and number texts, as stored.
    await rowButton(nameOf('tabbed'), 'row-edit');
    await d.waitFor('the code editor', async () => d.exec(`return !!document.querySelector('[data-test=json-editor] .cm-content')`), 30000);
    await d.click('[data-test=editor-format]');
    check('"已格式化（键序保持不变）"', await waitText('the format', '已格式化（键序保持不变）'), await text());
    await d.click('[data-test=editor-save]');
    check('"已保存"', await waitText('the save', '已保存'), await text());
    const formatted = rowsOf(db, `SELECT custom_json FROM real_profile WHERE name = '${nameOf('tabbed')}'`)[0]?.custom_json;
    check(
      'custom_json keeps tabs, key order and number texts',
      formatted === '{\n\t"imei": "352981470000006",\n\t"2": 1.50,\n\t"iccid": 89860012345678901234,\n\t"1": "x"\n}',
      formatted,
    );
    // A new profile with a trailing comma: the scanner's text with its position.
    await d.click('[data-test=profiles-create]');
    await d.waitFor('an empty editor', async () => d.exec(`const c = document.querySelector('[data-test=json-editor] .cm-placeholder'); return !!c && c.offsetParent !== null`), 30000);
    const cm = await d.element('[data-test=json-editor] .cm-content');
    await d.wd('POST', `/element/${cm}/value`, { text: '{"a":1,}' });
    const err = await d.waitFor('the fault line', async () => inner('[data-test=editor-error]').then((t) => t || null)).catch(() => null);
    check('`{"a":1,}` → line 1 column 7, the trailing-comma text', err === 'JSON 语法错误（第 1 行第 7 列）:多了一个逗号（最后一个属性后面不能有逗号)', err);
    await d.wd('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }] });
    await sleep(500);
    const stillOpen = await d.exec(`const c = document.querySelector('[data-test=json-editor] .cm-content'); return !!c && c.offsetParent !== null && c.innerText`);
    check('Esc in the editor keeps the dialog and the text', typeof stillOpen === 'string' && stillOpen.trim() === '{"a":1,}', stillOpen);
    await clickText('[data-test=json-editor-dialog] button', '取消');

    // Apply: one box with three running V2, one V3 and one stopped V2, all picked.
    const apiPort = await freePort();
    const { box, added } = await boxWithInstances(sim, apiPort, [
      { name: 'v2a', indexNum: 1, androidType: 'V2', api: true },
      { name: 'v2b', indexNum: 2, androidType: 'V2', api: true },
      { name: 'v2c', indexNum: 3, androidType: 'V2', api: true },
      { name: 'v3a', indexNum: 4, androidType: 'V3', api: true },
      { name: 'v2off', indexNum: 5, androidType: 'V2', status: 'exited', api: true },
    ]);
    check('the box lists its five instances', added.length === 5, added);
    // Only the two JSON profiles stay in the pool.
    for (const n of [nameOf('trailing'), nameOf('blob')]) {
      await rowButton(n, 'row-toggle');
      await sleep(800);
    }
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);
    await d.click('[data-test=select-all]');
    await d.waitFor('all picked', async () => ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' ? true : null));
    // "全选" takes the running slots: the three V2 and the V3 (the stopped V2's reason is covered by the unit tests).
    await d.click('[data-test=batch-menu]');
    await d.waitFor('the batch menu', async () => d.exec(`return !!document.querySelector('[data-test=action-menu] [data-key=paramSetting]')`));
    await d.exec(`document.querySelector('[data-test=action-menu] [data-key=paramSetting]').dispatchEvent(new MouseEvent('mouseenter'))`);
    const entry = await d.waitFor('the profile entry', async () => d.exec(`return document.querySelector('[data-test=action-menu] [data-key=writeProfile]')?.innerText ?? null`)).catch(() => null);
    check('the batch menu reads "真机参数（V2 3 台）"', !!entry && entry.includes('真机参数（V2 3 台）'), entry);
    await d.click('[data-test=action-menu] [data-key=writeProfile]');
    await d.waitFor('the apply dialog', async () => d.exec(`return !!document.querySelector('[data-test=apply-usable]') && document.querySelector('[data-test=apply-usable]').offsetParent !== null`), 15000);
    const head = [await inner('[data-test=apply-usable]'), await inner('[data-test=apply-skipping]')];
    check('the dialog shows "3 台" and "· 1 台将跳过"', head[0] === '3 台' && head[1] === '· 1 台将跳过', head);
    const skipped = await inner('[data-test=apply-skipped]');
    check('the V3 instance is listed with its reason', skipped.includes('v3a —— V3 不支持自定义参数（cmd=15 仅 V2）'), skipped);
    await clickText('[data-test=apply-dialog] .el-radio-button', '从库随机分配');
    const planText = await d.waitFor('the plan', async () => inner('[data-test=apply-plan]').then((t) => (t.includes('v2c') ? t : null))).catch(() => null);
    const rowText = (device) => (planText ?? '').split('🎲').find((part) => part.includes(`${device}\n`)) ?? '';
    check(
      'random mode with a pool of 2: the third target reuses ("同一参数")',
      rowText('v2c').includes('同一参数') && !rowText('v2a').includes('同一参数') && !rowText('v2b').includes('同一参数'),
      planText,
    );
    await d.click('[data-test=apply-confirm]');
    check('"写入真机参数（V2）完成：成功 3/3 台"', await waitText('the batch', '写入真机参数（V2）完成：成功 3/3 台', 30000), await text());
    const writes = await Promise.all(['v2a', 'v2b', 'v2c'].map((name) => sim.call('POST', `/boxes/${box.ip}/android`, { op: 'profileWrite', name })));
    const alphaCustom = '{\n  "seriesNum": "R58N1",\n  "imei": "352981470000014"\n}';
    const tabbedCustom = '{\n  "imei": "352981470000006"\n}';
    check(
      'three cmd=15 writes with the split identity (2-space, serialno as seriesNum) and device data',
      writes.every((w) => w && w.kind === 'identity') &&
        writes.every((w) => [alphaCustom, tabbedCustom].includes(w.customText)) &&
        writes.filter((w) => w.customText === alphaCustom).every((w) => w.devDataText === '{"env":[{"name":"ro.product.model","value":"SM-S901U"}]}') &&
        writes.filter((w) => w.customText === tabbedCustom).every((w) => w.devDataText === '{"env":[],"sensors":[],"cpuinfo":"","systemapps":[]}'),
      writes,
    );
    const usage = rowsOf(db, 'SELECT device, host_ip, api_port, ok FROM real_profile_usage ORDER BY device');
    check('three ok usage rows with the API port as text', usage.length === 3 && usage.every((u) => u.ok === 1 && u.host_ip === box.ip && /^\d+$/.test(u.api_port)), usage);
    const counts = rowsOf(db, `SELECT SUM(use_count) AS n FROM real_profile`)[0]?.n;
    check('use counts go up by three', counts === 3, counts);

    // A second batch on the same picks opens the dialog again with its targets.
    await d.waitFor('the batch panel closed', async () => d.exec(`return !document.querySelector('[data-test=batch-panel]')`), 15000).catch(() => null);
    await d.click('[data-test=batch-menu]');
    await d.waitFor('the batch menu', async () => d.exec(`return !!document.querySelector('[data-test=action-menu] [data-key=paramSetting]')`));
    await d.exec(`document.querySelector('[data-test=action-menu] [data-key=paramSetting]').dispatchEvent(new MouseEvent('mouseenter'))`);
    await d.waitFor('the profile entry', async () => d.exec(`return !!document.querySelector('[data-test=action-menu] [data-key=writeProfile]')`)).catch(() => null);
    await d.click('[data-test=action-menu] [data-key=writeProfile]');
    const again = await d
      .waitFor('the apply dialog again', async () => d.exec(`const u = document.querySelector('[data-test=apply-usable]'); return u && u.offsetParent !== null ? u.innerText : null`), 15000)
      .catch(() => null);
    check('after a batch the apply dialog opens again with "3 台"', again === '3 台', again);
  } catch (e) {
    await reportBreak(check, d, args.out, 'profiles_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
