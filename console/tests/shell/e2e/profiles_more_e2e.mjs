// More of the device-profile pages in the real console: packs picked through the GTK file chooser (an oversized
// sparse zip, a version chosen against the one read from the pack, a pack without version), the drawer's risk
// warning, the editor's duplicate save and form write-back read back from the library's SQLite file, and the
// profile writes to V2 instances of a simulated box (the same random plan on reopening, a failing instance, a
// profile with nothing to send, a raw profile, too few picks, a stopped instance skipped). Run under
//   dbus-run-session -- xvfb-run -a node profiles_more_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chooserSettings, pickPath } from './gtk_input.mjs';
import { lifecyclePage } from './lifecycle_page.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { boxWithInstances } from './sim_boxes.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const tally = new Tally();
const check = tally.check;

// Two small packs (one naming Android 13 in its cfg.json, one naming no version), a raw text file and a valid
// 600 MB zip kept sparse: one stored entry of zeros whose CRC is computed, so the probe reads it as a zip.
const PACKS = String.raw`
import os, struct, sys, zipfile, zlib
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, 'pack13.zip'), 'w') as z:
    z.writestr('cfg.json', '{"android_version": 13, "model": "Pixel 7"}')
    z.writestr('system/vendor.img', bytes(64))
with zipfile.ZipFile(os.path.join(d, 'pack0.zip'), 'w') as z:
    z.writestr('notes.txt', 'no version here')
size = 600 * 1024 * 1024
crc = 0
chunk = bytes(1 << 20)
for _ in range(600):
    crc = zlib.crc32(chunk, crc)
name = b'zeros.bin'
with open(os.path.join(d, 'huge.zip'), 'wb') as f:
    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, crc, size, size, len(name), 0) + name)
    end = 30 + len(name) + size
    f.seek(end)
    cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0, crc, size, size, len(name), 0, 0, 0, 0, 0, 0) + name
    f.write(cd)
    f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), end, 0))
`;

function makeFiles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const r = spawnSync('/usr/bin/python3', ['-c', PACKS, dir], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`packs: ${r.stderr}`);
  fs.writeFileSync(path.join(dir, 'raw.txt'), 'ro.product.model=RAW1\nro.serialno=R7\n');
  fs.writeFileSync(path.join(dir, 'other.txt'), 'ro.product.model=OTHER\n');
  return Object.fromEntries(['pack13.zip', 'pack0.zip', 'huge.zip', 'raw.txt', 'other.txt'].map((n) => [n, path.join(dir, n)]));
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-profiles-more-e2e-'));
  const files = makeFiles(path.join(home, 'files'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  chooserSettings(env);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  let box = null;
  const P = lifecyclePage(d, () => box);
  const { js, text, waitText, invoke, page } = P;
  const visible = (css) => js(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const inner = (css) => js(`return [...document.querySelectorAll(arguments[0])].filter((x) => x.offsetParent !== null).map((x) => x.innerText).join('\\n')`, css);
  const clickText = (css, label) => d.click({ css, text: label });
  const setInput = (css, value) =>
    js(`const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`, css, value);
  const rowsOf = (db, q) => JSON.parse(spawnSync('sqlite3', ['-json', db, q], { encoding: 'utf8' }).stdout.trim() || '[]');
  const sqlText = (s) => `'${s.replace(/'/g, "''")}'`;
  const rowOf = (name) => `[data-test="profile-row-${name}"]`;
  const rowButton = async (name, button) => d.click(await js(`return document.querySelector(arguments[0]).closest('tr').querySelector(arguments[1])`, rowOf(name), `[data-test=${button}]`));

  try {
    await openSignedIn(d, CONSOLE);
    const root = (await invoke('profile_get_config')).storageRoot;
    const db = path.join(root, 'realprofile.sqlite3');
    const upsert = (name, customJson, extra = {}) => invoke('profile_upsert_v2', { input: { name, tags: [], source: 'manual', customJson, payloadFormat: 'json', importExt: 'json', androidVer: 0, ...extra } });
    const dupText = '{"imei":"352981470000022","serialno":"DUP1"}';
    const formText = '{"imei":"352981470000030","btname":"Galaxy S22","env":[1.50,{"b":2,"a":1},89860012345678901234]}';
    const ids = {
      dup: (await upsert('dup-first', dupText)).id,
      form: (await upsert('form-edit', formText)).id,
      used9: (await upsert('used-9', '{"imei":"352981470000048"}')).id,
      used10: (await upsert('used-10', '{"imei":"352981470000055"}')).id,
      goodA: (await upsert('good-a', '{"imei":"352981470000063","serialno":"GA1"}')).id,
      goodB: (await upsert('good-b', '{"imei":"352981470000071","serialno":"GB1"}')).id,
      contacts: (await upsert('contacts-only', '{"contacts":[{"name":"a","tel":"1"}],"uptime":12}')).id,
    };
    for (const [id, n] of [[ids.used9, 9], [ids.used10, 10]]) {
      for (let i = 0; i < n; i += 1) await invoke('profile_usage_append', { input: { profileId: id, device: `d${i}`, hostIp: '127.0.0.1', apiPort: '9082', ok: true } });
    }
    await js('location.hash = arguments[0]', '#/cloud/profiles');
    await d.waitFor('the profiles page', async () => js(`return !!document.querySelector('[data-test=profiles-root]')`), 30000);
    await d.waitFor('the rows', async () => js(`return !!document.querySelector(arguments[0])`, rowOf('used-10')), 15000);

    // Import: an oversized pack, a pack read as 13 and set to 12, a pack without version, a raw text.
    await d.click('[data-test=profiles-import]');
    await d.waitFor('the import dialog', async () => visible('[data-test=import-pick]'));
    const noteOf = (fileName) => js(`return document.querySelector('[data-test="import-row-${fileName}"] [data-test=import-note]')?.innerText ?? null`);
    const pick = async (file) => {
      await d.click('[data-test=import-pick]');
      await pickPath('选择文件', file);
      await d.waitFor(`the row of ${path.basename(file)}`, async () => (await noteOf(path.basename(file))) !== null, 20000);
    };
    for (const f of ['huge.zip', 'pack13.zip', 'pack0.zip', 'raw.txt']) await pick(files[f]);
    check('600 MB zip: "包体积超过上限（500 MB),请先在本地拆分或确认文件"', (await noteOf('huge.zip')) === '包体积超过上限（500 MB),请先在本地拆分或确认文件', await noteOf('huge.zip'));
    const versionSelect = (file) => `tr:has([data-test="import-row-${file}"]) [data-test=import-version]`;
    // One select's list at a time: the list of the one before may still fade out with the same options.
    const noList = () => d.waitFor('no open list', async () => js(`return ![...document.querySelectorAll('.el-select-dropdown__item')].some((x) => x.offsetParent)`), 5000);
    const chooseVersion = async (file, label) => {
      await noList();
      await P.choose(versionSelect(file), label);
      await noList();
    };
    await chooseVersion('pack13.zip', '安卓 12');
    const mismatch = await d.waitFor('the mismatch note', async () => ((await noteOf('pack13.zip')) || '').includes('不一致') && noteOf('pack13.zip'), 5000).catch(() => noteOf('pack13.zip'));
    check('read 13, set to 12: the mismatch note', mismatch === '包内解析出的版本是 安卓 13,与所选的 安卓 12 不一致 —— 机型包整包套用,套错版本会写坏机器', mismatch);
    await d.click('[data-test=import-confirm]');
    check('a pack left at 0 blocks: "还有 1 个机型包没选安卓版本"', await waitText('the block', '还有 1 个机型包没选安卓版本', 10000), await text());
    check('nothing was imported', rowsOf(db, `SELECT COUNT(*) AS n FROM real_profile WHERE kind = 'v3_pack'`)[0]?.n === 0, rowsOf(db, 'SELECT name, kind FROM real_profile'));
    await chooseVersion('pack0.zip', '安卓 11');
    await d.click('[data-test=import-confirm]');
    check('"已入库 3 项"', await waitText('the import', '已入库 3 项', 20000), await text());
    const packs = rowsOf(db, `SELECT name, android_ver, stored_path FROM real_profile WHERE kind = 'v3_pack' ORDER BY android_ver DESC`);
    const p12 = packs.find((p) => p.android_ver === 12);
    check(
      'the pack set to 12 lands in packs/v3/and12/',
      packs.length === 2 && !!p12 && /^packs\/v3\/and12\/[^/]+\.zip$/.test(p12.stored_path) && fs.existsSync(path.join(root, p12.stored_path)),
      { packs, files: fs.readdirSync(path.join(root, 'packs', 'v3')) },
    );
    // The same pack again beside a new file: the pack is counted as already in the library.
    await pick(files['pack13.zip']);
    await pick(files['other.txt']);
    await chooseVersion('pack13.zip', '安卓 12');
    await d.click('[data-test=import-confirm]');
    check('again: "已入库 1 项（1 项已在库中）"', await waitText('the second import', '已入库 1 项（1 项已在库中）', 20000), await text());
    await clickText('[data-test=import-dialog] .el-dialog__footer button, .el-dialog__footer button', '关闭');
    await d.waitFor('the import dialog to close', async () => !(await visible('[data-test=import-pick]')), 10000);
    const raw = rowsOf(db, `SELECT id, name FROM real_profile WHERE payload_format = 'raw' AND name = 'raw'`)[0];

    // The drawer warns from use count 10, not at 9.
    const drawerOf = async (name) => {
      await d.waitFor(`the row ${name}`, async () => js(`return !!document.querySelector(arguments[0])`, rowOf(name)), 15000);
      await rowButton(name, 'row-view');
      const count = await d.waitFor('the drawer', async () => inner('[data-test=use-count]').then((t) => t || null), 10000);
      const warning = await inner('[data-test=risk-warning]');
      for (const b of await js(`return [...document.querySelectorAll('.el-drawer__close-btn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
      await d.waitFor('the drawer to close', async () => !(await visible('[data-test=use-count]')), 10000);
      return { count, warning };
    };
    const at9 = await drawerOf('used-9');
    const at10 = await drawerOf('used-10');
    check('use count 9: no warning', at9.count === '9' && at9.warning === '', at9);
    check('use count 10: "该参数已应用于 10 台云机" with the risk text', at10.count === '10' && at10.warning.includes('该参数已应用于 10 台云机') && at10.warning.includes('继续在同一批铺开存在设备关联风险'), at10);

    // An identical save offers "仍然新建一条": a second row, with the note typed.
    await d.click('[data-test=profiles-create]');
    await d.waitFor('an empty editor', async () => visible('[data-test=json-editor] .cm-placeholder'), 30000);
    const cm = await d.element('[data-test=json-editor] .cm-content');
    await d.wd('POST', `/element/${cm}/value`, { text: dupText });
    await d.waitFor('the text to be valid', async () => visible('[data-test=editor-ok]'), 10000);
    await setInput('[data-test=editor-note] input, input[data-test=editor-note]', '备注保留');
    await d.click('[data-test=editor-save]');
    await clickText('.el-message-box__btns button', '仍然新建一条');
    const made = await d.waitFor('the new row toast', async () => (/已新建（([^）]*)）/.exec(await text()) || [])[1] ?? null, 10000).catch(() => null);
    const dups = rowsOf(db, `SELECT id, note FROM real_profile WHERE custom_json = ${sqlText(dupText)} ORDER BY created_at`);
    const second = dups.find((r) => r.id !== ids.dup);
    check('"已新建（<8 chars>）" names the second row', !!made && made.length === 8 && !!second && second.id.startsWith(made), { made, dups });
    check('the second row keeps the note', dups.length === 2 && second?.note === '备注保留', dups);

    // The form view: a cleared field leaves the JSON, the array key keeps its text.
    await d.waitFor('the editor to close', async () => !(await visible('[data-test=json-editor]')), 10000);
    await rowButton('form-edit', 'row-edit');
    await d.waitFor('the code editor', async () => visible('[data-test=json-editor] .cm-content'), 30000);
    await d.waitFor('the loaded text', async () => visible('[data-test=editor-ok]'), 10000);
    await d.click('[data-test=json-editor-dialog] #tab-form');
    const field = '[data-test=field-btname] input, input[data-test=field-btname]';
    await d.waitFor('the form', async () => visible(field), 10000);
    await setInput(field, '');
    await d.click('[data-test=json-editor-dialog] #tab-json');
    await d.waitFor('the JSON tab', async () => visible('[data-test=json-editor] .cm-content'), 10000);
    await d.click('[data-test=editor-save]');
    check('"已保存"', await waitText('the save', '已保存'), await text());
    const written = rowsOf(db, `SELECT custom_json FROM real_profile WHERE id = ${sqlText(ids.form)}`)[0]?.custom_json;
    // Write-back may re-indent; the array keeps its number texts and key order.
    const squeezed = (written ?? '').replace(/\s+/g, '');
    check('the cleared field is gone, the array is untouched', !squeezed.includes('btname') && squeezed === '{"imei":"352981470000030","env":[1.50,{"b":2,"a":1},89860012345678901234]}', written);

    // Apply: one box with three running V2, one V3 and one stopped V2, all picked.
    const apiPort = await freePort();
    const placed = await boxWithInstances(sim, apiPort, [
      { name: 'v2a', indexNum: 1, androidType: 'V2', api: true },
      { name: 'v2b', indexNum: 2, androidType: 'V2', api: true },
      { name: 'v2c', indexNum: 3, androidType: 'V2', api: true },
      { name: 'v3a', indexNum: 4, androidType: 'V3', api: true },
      { name: 'v2off', indexNum: 5, androidType: 'V2', api: true },
    ]);
    box = placed.box;
    const added = placed.added;
    check('the box lists its five instances', added.length === 5, added);
    const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
    // Only the named V2 profiles stay in the pool.
    const onlyEnabled = async (keep) => {
      for (const r of rowsOf(db, `SELECT id, enabled FROM real_profile WHERE kind = 'v2_param'`)) {
        const want = keep.includes(r.id);
        if (!!r.enabled !== want) await invoke('profile_update_meta', { input: { id: r.id, enabled: want } });
      }
    };
    await onlyEnabled([ids.goodA, ids.goodB]);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await js(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => js(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);
    // The box's block in the tree puts its instances on the wall.
    await d.waitFor('the box in the tree', async () => visible('[data-test=scope-box] .el-checkbox'), 15000);
    await d.click('[data-test=scope-box] .el-checkbox');
    await d.waitFor('the cards', async () => js(`return !!document.querySelector('[data-slot-key="${box.deviceId}#5"]')`), 15000);
    // v2off stops while on the wall: its card stays, without a picture.
    const stopped = await fetch(`http://${box.ip}:${apiPort}/android/stop`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'v2off' }) }).then((r) => r.json());
    check('the box stops v2off', stopped.code === 200 || stopped.code === 0, stopped);
    await d.waitFor('v2off stopped', async () => {
      await page(`await B.cloud().refreshAll();`);
      return js(`return !document.querySelector('[data-slot-key="${box.deviceId}#5"]').classList.contains('is-running')`);
    }, 20000);
    await d.click('[data-test=select-all]');
    await d.waitFor('all picked', async () => ((await js(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' ? true : null));
    // "全选" takes every card on the wall, the stopped one too.
    const offCard = `[data-test=device-card][data-slot-key="${box.deviceId}#5"]`;
    check('the stopped V2 is picked', await js(`return document.querySelector(arguments[0]).classList.contains('is-selected')`, offCard), await js(`return document.querySelector(arguments[0]).className`, offCard));
    const openApply = async () => {
      await d.waitFor('no batch panel', async () => !(await visible('[data-test=batch-panel]')), 15000).catch(() => null);
      await d.click('[data-test=batch-menu]');
      await d.waitFor('the batch menu', async () => js(`return !!document.querySelector('[data-test=action-menu] [data-key=paramSetting]')`));
      await js(`document.querySelector('[data-test=action-menu] [data-key=paramSetting]').dispatchEvent(new MouseEvent('mouseenter'))`);
      const entry = await d.waitFor('the profile entry', async () => js(`return document.querySelector('[data-test=action-menu] [data-key=writeProfile]')?.innerText ?? null`));
      await d.click('[data-test=action-menu] [data-key=writeProfile]');
      await d.waitFor('the apply dialog', async () => visible('[data-test=apply-usable]'), 15000);
      return entry;
    };
    // Confirms the dialog; answers the batch's result line and its failure list (then closed).
    const confirmBatch = async () => {
      await d.click('[data-test=apply-confirm]');
      const result = await d.waitFor('the batch result', async () => inner('[data-test=batch-result]').then((t) => t || null), 30000).catch(() => null);
      for (const b of await js(`return [...document.querySelectorAll('[data-test=batch-failures]')].slice(0, 1)`)) await d.click(b);
      const failures = await d.waitFor('the failure list', async () => inner('.batch-failures-box .el-message-box__message').then((t) => t || null), 10000).catch(() => null);
      if (failures) await clickText('.batch-failures-box button', '知道了');
      return { result, failures };
    };
    const entry = await openApply();
    check('the batch menu reads "真机参数（V2 3 台）"', entry.includes('真机参数（V2 3 台）'), entry);
    const head = [await inner('[data-test=apply-usable]'), await inner('[data-test=apply-skipping]')];
    check('the dialog shows "3 台" and "· 2 台将跳过"', head[0] === '3 台' && head[1] === '· 2 台将跳过', head);
    const skipped = await inner('[data-test=apply-skipped]');
    check('both reasons: V3 and "不在运行"', skipped.includes('v3a —— V3 不支持自定义参数（cmd=15 仅 V2）') && skipped.includes('v2off —— 不在运行'), skipped);

    // Random mode with a pool of two: the third target reuses, and the plan repeats on reopening.
    const planOf = async () => {
      await clickText('[data-test=apply-dialog] .el-radio-button', '从库随机分配');
      await d.waitFor('the pool of two', async () => (await inner('[data-test=apply-pool-size]')) === '池子 2 条', 10000);
      return d.waitFor('the plan', async () =>
        js(`const rows = ['v2a', 'v2b', 'v2c'].map((n) => document.querySelector('[data-test="plan-' + n + '"]'));
            if (rows.some((r) => !r)) return null;
            return rows.map((r) => ({ name: r.querySelector('[data-test=plan-name]').innerText, reuse: !!r.closest('tr').querySelector('[data-test=plan-reuse]') }));`),
      );
    };
    const plan1 = await planOf();
    check('random, pool of 2: the third "同一参数"', !plan1[0].reuse && !plan1[1].reuse && plan1[2].reuse && plan1[0].name !== plan1[1].name, plan1);
    await clickText('[data-test=apply-dialog] .el-dialog__footer button', '取消');
    await d.waitFor('the dialog to close', async () => !(await visible('[data-test=apply-usable]')), 10000);
    await openApply();
    const plan2 = await planOf();
    check('the same plan on reopening', JSON.stringify(plan1) === JSON.stringify(plan2), { plan1, plan2 });

    // v2b answers {code:500,msg:"failed"}: that item fails, is logged with ok false and counts no use.
    await android({ op: 'apiRoute', name: 'v2b', path: '/modifydev', body: { code: 500, msg: 'failed' } });
    const { result, failures } = await confirmBatch();
    check('the batch: "成功 2 台 · 失败 1 台"', result === '成功 2 台 · 失败 1 台', result);
    check('the failure names v2b with "failed"', !!failures && failures.includes('v2b') && failures.includes('failed'), failures);
    await d.click('[data-test=batch-close]');
    const usage1 = rowsOf(db, `SELECT device, ok, message FROM real_profile_usage WHERE host_ip = ${sqlText(box.ip)} ORDER BY device`);
    check(
      'usage: v2a and v2c ok, v2b ok false with "failed"',
      usage1.length === 3 && usage1[0].ok === 1 && usage1[2].ok === 1 && usage1[1].device === 'v2b' && usage1[1].ok === 0 && usage1[1].message === 'failed',
      usage1,
    );
    const uses = rowsOf(db, `SELECT SUM(use_count) AS n FROM real_profile WHERE id IN (${sqlText(ids.goodA)}, ${sqlText(ids.goodB)})`)[0]?.n;
    check('use counts rise by two', uses === 2, uses);
    await android({ op: 'apiRoute', name: 'v2b', path: '/modifydev' });

    // Pick mode: a raw profile, one with only contacts and uptime, and a JSON one; two picks are too few.
    await onlyEnabled([ids.goodA, ids.contacts]);
    await invoke('profile_update_meta', { input: { id: raw.id, enabled: true } });
    const modifyLogs = async (name) => (await android({ op: 'apiLogs', name })).filter((e) => e.path === '/modifydev');
    const v2bBefore = (await modifyLogs('v2b')).length;
    await openApply();
    await clickText('[data-test=apply-dialog] .el-radio-button', '从库选择');
    const poolRow = (name) => `[data-test="pool-${name}"]`;
    await d.waitFor('the pool rows', async () => js(`return !!document.querySelector(arguments[0])`, poolRow('good-a')), 10000);
    await d.click(poolRow(raw.name));
    await d.click(poolRow('contacts-only'));
    await d.click('[data-test=apply-confirm]');
    check('2 picks for 3 targets: "3 台云机需要 3 个参数,当前只选了 2 个"', await waitText('the refusal', '3 台云机需要 3 个参数,当前只选了 2 个', 10000), await text());
    check('the dialog stays open', await visible('[data-test=apply-usable]'), null);
    await d.click(poolRow('good-a'));
    const { result: result2, failures: failures2 } = await confirmBatch();
    check('the second batch: "成功 2 台 · 失败 1 台"', result2 === '成功 2 台 · 失败 1 台', result2);
    check('contacts and uptime only: "这份参数既没有身份字段也没有设备数据,下发没有意义"', !!failures2 && failures2.includes('v2b') && failures2.includes('这份参数既没有身份字段也没有设备数据,下发没有意义'), failures2);
    check('no request reached v2b', (await modifyLogs('v2b')).length === v2bBefore, await modifyLogs('v2b'));
    const contactsRows = rowsOf(db, `SELECT COUNT(*) AS n FROM real_profile_usage WHERE profile_id = ${sqlText(ids.contacts)}`)[0]?.n;
    check('no usage row for that profile', contactsRows === 0, contactsRows);
    const rawWrite = await android({ op: 'profileWrite', name: 'v2a' });
    const rawLog = (await modifyLogs('v2a')).at(-1);
    const rawText = rowsOf(db, `SELECT custom_json FROM real_profile WHERE id = ${sqlText(raw.id)}`)[0]?.custom_json;
    check(
      'the raw profile goes out as cmd=9 with its stored text',
      rawText === 'ro.product.model=RAW1\nro.serialno=R7' && rawWrite?.kind === 'raw' && rawWrite.text === rawText && rawLog?.method === 'GET' && rawLog?.cmd === '9',
      { rawText, rawWrite, rawLog },
    );
    const v2c = await android({ op: 'profileWrite', name: 'v2c' });
    check('the JSON profile goes out as cmd=15', v2c?.kind === 'identity' && v2c.customText === '{\n  "seriesNum": "GA1",\n  "imei": "352981470000063"\n}', v2c);
  } catch (e) {
    await reportBreak(check, d, args.out, 'profiles_more_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
