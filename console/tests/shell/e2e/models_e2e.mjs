// Phone-model changes in the real console against record-only instances of one simulated box (three running V3 on
// an Android 12 image, one running V2): a V3 change with reset, two library packs for three instances (refused
// without reuse, the third reusing the first with it), an uploaded pack the box lists as "<name>_<n>", and a V2
// random identity task polled until done. Run under
//   dbus-run-session -- xvfb-run -a node models_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only; what the box and the instances were told is read back through the
// simulator's control API.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
import { devicesPage, sections } from './devices_page.mjs';
import { answerChooser } from './gtk_chooser.mjs';
import { boxWithInstances } from './sim_boxes.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const IMAGE12 = 'registry.sim/android:12';
const MIRRORS = [
  { id: '12', name: 'sim-android12', url: IMAGE12, os_ver: 'and12', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 1 },
];

// Objects compared by content, whatever order their keys arrive in.
const canon = (v) => JSON.stringify(v, (_k, x) => (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => a.localeCompare(b))) : x));

const tally = new Tally();
const check = tally.check;

// A model pack as the library reads one: a zip whose cfg.json names the Android version and the model.
function writePack(file, model) {
  const py = 'import json, sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z:\n  z.writestr("cfg.json", json.dumps({"android_version": 12, "model": sys.argv[2]}))\n  z.writestr("build.prop", "ro.product.model=" + sys.argv[2] + "\\n")\n';
  const r = spawnSync('/usr/bin/python3', ['-c', py, file, model], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`zip ${file}: ${r.stderr}`);
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-models-e2e-'));
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-models-packs-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const vendor = await sim.call('POST', '/vendor', {});
  await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_mirror_list2', body: { code: 200, msg: 'success', data: MIRRORS } });
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, VORNALE_VENDOR_HTTP_BASE: vendor.httpBase });
  const bareBus = await secretServiceFor(env, home, false);
  const d = new Driver(await freePort(), 30000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const waitText = (want, ms = 10000) => d.waitFor(want, async () => ((await text()).includes(want) ? true : null), ms).catch(() => null).then((v) => v === true);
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

  try {
    const apiPort = await freePort();
    const RECORDS = [
      { name: 'r1', indexNum: 1, image: IMAGE12 },
      { name: 'r2', indexNum: 2, image: IMAGE12 },
      { name: 'r3', indexNum: 3, image: IMAGE12 },
      { name: 'r4', indexNum: 4, api: true, androidType: 'V2' },
    ];
    const { box } = await boxWithInstances(sim, apiPort, RECORDS);
    const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
    const requests = async () => sim.call('GET', `/boxes/${box.ip}/requests`);
    const switches = async () => (await requests()).filter((e) => e.path === '/android/switchModel').map((e) => e.body);

    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);

    const card = (slot) => `[data-slot-key="${box.deviceId}#${slot}"]`;
    await d.click('[data-test=select-all]');
    await d.waitFor('the four running cards', async () => d.exec(`return [1, 2, 3, 4].every((s) => !!document.querySelector(arguments[0].replace('#N', '#' + s)))`, card('N')), 20000).catch(async (e) => {
      throw new Error(`${e.message}: ${(await text()).slice(0, 800)}`);
    });
    const { eventually, cardMenu, pick, batchMenu, visible, waitVisible, closeDialog } = devicesPage(d, card);
    const section = sections(d, check);
    const customTab = async () => {
      await d.click('[data-test=change-model-dialog] #tab-custom');
      await waitVisible('[data-test=custom-packs]');
    };
    const batchDone = (title, n) => waitText(`${title}完成：成功 ${n}/${n} 台`, 30000);

    await section('V3 change with reset', async () => {
      await cardMenu(1, 'deviceControl', 'changeModelReset');
      await waitVisible('[data-test=change-model-dialog]');
      check('the title reads 改机并重置', await waitText('改机并重置'));
      // Android 12 image: the Android 13 group is dimmed and its Pixel 7 disabled; Mi 11 (12) can be picked.
      await d.waitFor('the model groups', async () => d.exec(`return !!document.querySelector('[data-test=change-model-dialog] [data-version="13"]')`), 10000);
      check('the other version\'s group is dimmed', await d.exec(`return document.querySelector('[data-test=change-model-dialog] [data-version="13"]').classList.contains('is-dim')`));
      await d.click('[data-test=change-model-dialog] [data-version="13"]');
      const greyed = await eventually('the Android 13 models', async () =>
        d.exec(`const m = document.querySelector('[data-test=change-model-dialog] [data-model-id="101"]'); return m ? m.innerText : null`),
      );
      check('a model of another version is disabled with "需改用安卓 13 镜像"', !!greyed && greyed.includes('需改用安卓 13 镜像'), greyed);
      await d.click('[data-test=change-model-dialog] [data-version="12"]');
      check('the version notice', await waitText('镜像为安卓 12，仅该版本的机型可选，其它版本已置灰'));
      await d.click('[data-test=change-model-dialog] [data-model-id="102"]');
      check('the footer names the model', await waitText('已选：Mi 11（安卓 12）'));
      await d.click('[data-test=change-model-country]');
      await d.waitFor('the country list', async () => d.exec(`return [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.innerText.trim() === '美国 (US)')`), 5000);
      await d.click({ css: '.el-select-dropdown__item', text: '美国 (US)' });
      await d.click('[data-test=change-model-submit]');
      check('the batch "改机并重置" finishes', await batchDone('改机并重置', 1));
      const log = (await requests()).filter((e) => (e.path === '/android/switchModel' && e.method === 'POST') || (e.path === '/android' && e.method === 'PUT'));
      const seen = log.map((e) => [e.method, e.path, e.body]);
      check(
        'switchModel {name, modelId, countryCode} first, then the reset PUT /android {name, countryCode, start}',
        seen.length === 2 &&
          canon(seen[0]) === canon(['POST', '/android/switchModel', { name: 'r1', modelId: 102, countryCode: 'US' }]) &&
          canon(seen[1]) === canon(['PUT', '/android', { name: 'r1', countryCode: 'US', start: true }]),
        seen,
      );
    });

    let packIds = {};
    await section('library packs', async () => {
      for (const [name, model] of [['packA', 'PA-1'], ['packB', 'PB-2']]) writePack(path.join(files, `${name}.zip`), model);
      const imported = await invoke('profile_import', {
        decisions: ['packA', 'packB'].map((n) => ({ path: path.join(files, `${n}.zip`), kind: 'v3_pack', androidVer: 12, detectBasis: 'pkg-version', source: 'imported' })),
      });
      check('two packs enter the library', imported.length === 2 && imported.every((r) => r.ok), imported);
      const listed = (await invoke('profile_list', { query: { bucket: 'v3_pack', pageSize: 50 } })).list;
      packIds = Object.fromEntries(listed.map((p) => [p.name.replace(/\.zip$/i, ''), p.id]));

      await pick([1, 2, 3]);
      await batchMenu('changeModel');
      await waitVisible('[data-test=change-model-dialog]');
      await customTab();
      await d.waitFor('the library rows', async () => d.exec(`return document.querySelectorAll('[data-test=custom-library] [data-pack]').length === 2`), 10000);
      for (const name of Object.keys(packIds).sort()) await d.click(`[data-test=custom-library] [data-pack^="${name}"] .el-checkbox`);
      check('the hint counts the picks', await waitText('已选 2 个 / 3 台'));
      const pool = await eventually('the pool message', async () => d.exec(`return document.querySelector('[data-test=custom-pool]')?.innerText ?? null`));
      check('two packs for three instances: "机型包还差 1 个；勾选「允许复用」可继续"', pool === '机型包还差 1 个；勾选「允许复用」可继续', pool);
      await d.click('[data-test=change-model-custom-submit]');
      await sleep(500);
      check('confirm is refused: the dialog stays and nothing is imported', (await visible('[data-test=change-model-dialog]')) && !(await requests()).some((e) => e.path === '/phoneModel/import'));
      await d.click('[data-test=custom-reuse]');
      check('with reuse: "1 台将复用机型包"', await waitText('1 台将复用机型包'));
      const preview = await d.exec(`return document.querySelector('[data-test=custom-preview]')?.innerText ?? ''`);
      check('the third instance reuses the first pack, marked 复用', /r3 ← packA[^\n]*\s*复用/.test(preview) && /r1 ← packA/.test(preview) && /r2 ← packB/.test(preview), preview);
      await d.click('[data-test=change-model-custom-submit]');
      check('the batch "自定义机型" finishes', await batchDone('自定义机型', 3));
      const imports = (await requests()).filter((e) => e.path === '/phoneModel/import');
      check('each pack is imported into the box once', imports.length === 2, imports.map((e) => e.body));
      const bodies = (await switches()).filter((b) => b.localModel);
      const want = [['r1', 'packA'], ['r2', 'packB'], ['r3', 'packA']].map(([name, localModel]) => canon({ name, localModel }));
      check('switchModel {name, localModel} per instance', JSON.stringify(bodies.map(canon).sort()) === JSON.stringify(want.sort()), bodies);
      const uses = await invoke('profile_usage_list', { profileId: packIds.packA, limit: 200 });
      check('packA records two uses (r1, r3) in profile_usage_list', uses.length === 2 && uses.every((u) => u.ok) && uses.map((u) => u.device).sort().join() === 'r1,r3', uses);
    });

    await section('uploaded pack', async () => {
      await android({ op: 'knobs', importSuffix: true });
      const file = path.join(files, 'Upl7.ZIP');
      writePack(file, 'U-7');
      await cardMenu(2, 'deviceControl', 'changeModel');
      await waitVisible('[data-test=change-model-dialog]');
      await customTab();
      await d.click({ css: '[data-test=custom-source] label, [data-test=custom-source] .el-radio-button', text: '手动上传' });
      await waitVisible('[data-test=custom-drop]');
      await answerChooser(d, env, '选择机型包', file, () => d.click('[data-test=custom-drop]'));
      const row = await eventually('the file row', async () => d.exec(`return document.querySelector('[data-file="Upl7.ZIP"]')?.innerText ?? null`));
      check('the probed file is listed with its model and version', !!row && row.includes('包内机型 U-7') && row.includes('安卓 12'), row);
      check('one pack for one instance', await waitText('1 个机型包将用于全部 1 台'));
      await d.click('[data-test=change-model-custom-submit]');
      check('the batch "自定义机型" finishes for the uploaded pack', await batchDone('自定义机型', 1));
      const last = (await switches()).filter((b) => b.name === 'r2').pop();
      check('the box listed it as "Upl7_1" and r2 switches to that local model', canon(last) === canon({ name: 'r2', localModel: 'Upl7_1' }), last);
    });

    await section('V2 random async', async () => {
      await android({ op: 'apiRoute', name: 'r4', path: '/modifydev', randomPending: 3 });
      await cardMenu(4, 'deviceControl', 'changeModel');
      await waitVisible('[data-test=change-model-v2-dialog]');
      check('the V2 dialog', await waitText('改机（V2 · QLMOS）'));
      await d.click('[data-test=v2-submit]');
      check('the batch "改机（V2）" finishes', await batchDone('改机（V2）', 1));
      const log = (await android({ op: 'apiLogs', name: 'r4' })).filter((e) => e.kind === 'api' && e.path === '/modifydev').map((e) => e.query);
      const start = log.filter((q) => /cmd=2/.test(q) && !/query=/.test(q));
      const polls = log.filter((q) => /query=/.test(q));
      check('one asynchronous random task with modifymac', start.length === 1 && /isasync=true/.test(start[0]) && /modifymac=true/.test(start[0]), start);
      check('its task is polled until it answers 200 (3 × 202, then 200)', polls.length === 4, polls);
      await android({ op: 'apiRoute', name: 'r4', path: '/modifydev' });
    });
    await closeDialog('[data-test=change-model-dialog]');
  } catch (e) {
    await reportBreak(check, d, args.out, 'models_e2e', e);
  } finally {
    fs.rmSync(files, { recursive: true, force: true });
    await endRun({ d, driverProcess, sim, bareBus, home });
  }
  tally.finish();
}

main();
