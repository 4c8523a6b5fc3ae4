// Instance settings dialogs in the real console against the simulator: app management over the automation agent
// (names, du sizes, clearing data, disabling, the /data/app fallback), the V3 fake app list, and location writes to three V2 instances
// (each its own point within 1 km, then one point for all). Run under
//   dbus-run-session -- xvfb-run -a node apps_models_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only. Without root (the instances' sandboxes) the run is skipped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const tally = new Tally();
const check = tally.check;

// Great-circle metres between two points.
function metres(a, b) {
  const r = Math.PI / 180;
  const h = Math.sin(((b.lat - a.lat) * r) / 2) ** 2 + Math.cos(a.lat * r) * Math.cos(b.lat * r) * Math.sin(((b.lng - a.lng) * r) / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.sqrt(h));
}

async function main() {
  if (process.getuid?.() !== 0) {
    console.log('skip: the simulator needs root');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-apps-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const eventually = (what, fn, ms = 20000) => d.waitFor(what, fn, ms).catch(() => null);
  const inDialog = (sel) => d.exec(`const e = document.querySelector(arguments[0]); return e ? e.innerText : null`, sel);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const pickOnly = async (box, slots) => {
    await d.click('[data-test=select-all]');
    await eventually('all picked', async () => ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' ? true : null));
    await d.click('[data-test=select-all]');
    for (const s of slots) await d.click(`[data-slot-key="${box.deviceId}#${s}"] .device-card__name`);
  };
  const batchEntry = async (parent, key) => {
    await d.click('[data-test=batch-menu]');
    if (parent) await d.click(`[data-test=action-menu] [data-key=${parent}]`);
    await d.click(`[data-test=action-menu] [data-key=${key}]`);
  };
  const confirmBox = () => d.click('.el-message-box__btns .el-button--primary');
  const messages = () => d.exec(`return [...document.querySelectorAll('.el-message')].map((e) => e.innerText).join('\\n')`);

  try {
    const boxPort = await freePort();
    const box = await sim.call('POST', '/boxes', { apiPort: boxPort, slots: 8 });
    const inst = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 1, knobs: {} });
    await sim.call('POST', `/instances/${inst.id}/apps`, {
      apps: [
        { pkg: 'com.tencent.mm', versionCode: 2680, apkKb: 1600, dataKb: 900 },
        { pkg: 'com.example.tool', versionCode: 7, apkKb: 40, dataKb: 8 },
      ],
    });
    await sim.call('POST', `/boxes/${box.ip}/android`, {
      op: 'add',
      instances: [5, 6, 7].map((s) => ({ name: `v2_${s}`, indexNum: s, api: true, androidType: 'V2' })),
    });

    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: boxPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);
    await eventually('the cards', async () => ((await d.exec(`return document.querySelectorAll('[data-test=device-card]').length`)) >= 4 ? true : null));

    // App management: names and du sizes.
    await pickOnly(box, [1]);
    await batchEntry(null, 'appManage');
    const rows = await eventually('sized rows', async () => {
      const t = await inDialog('[data-test=app-list]');
      return t && t.includes('微信') && t.includes('com.example.tool') && !t.includes('读取中') ? t : null;
    }, 40000);
    check('应用管理 lists the apps by name with their du sizes', !!rows && /微信[\s\S]*2\.\d MB · 包 1\.\d MB/.test(rows), rows);
    const head = await inDialog('[data-test=app-manage-dialog]');
    check('the header reads "通道在线" and "已装 2 个"', !!head && head.includes('通道在线') && head.includes('已装 2 个'), head?.slice(0, 300));

    // 清理空间 empties /data/data/<pkg> through "pm clear --user 0 <pkg>".
    await d.click('[data-test=app-row][data-pkg="com.tencent.mm"]');
    await d.click('[data-test=app-clear]');
    const confirmText = await eventually('the confirmation', () => inDialog('[data-test=app-confirm]'), 10000);
    check('the confirmation names the instance and the command as text', !!confirmText && confirmText.includes(`将清除「${inst.name}」上该应用的全部数据`) && confirmText.includes('pm clear --user 0 com.tencent.mm'), confirmText);
    await confirmBox();
    const cleared = await eventually('the clear message', async () => ((await messages()).includes('已清理「微信」的空间') ? true : null), 30000);
    check('清理空间 reports "已清理「微信」的空间"', cleared === true, await messages());
    const left = await sim.call('POST', `/instances/${inst.id}/shell`, { cmd: 'ls -A /data/data/com.tencent.mm' });
    check('/data/data/com.tencent.mm is empty', left.stdout === '', left);
    const log = await d.exec(`return [...document.querySelectorAll('[data-test=app-log]')].map((e) => e.textContent).join('\\n')`);
    check('the technical log shows the command and its exit code', !!log && log.includes('pm clear --user 0 com.tencent.mm') && log.includes('exitCode 0'), log);

    // 停用 → 已停用.
    await d.click('[data-test=app-toggle]');
    const disabled = await eventually('the disabled tag', async () => {
      const t = await d.exec(`return document.querySelector('[data-test=app-row][data-pkg="com.tencent.mm"]')?.innerText ?? ''`);
      return t.includes('已停用') ? t : null;
    });
    check('停用 marks the row 已停用', !!disabled, disabled);
    const pmDisabled = await sim.call('POST', `/instances/${inst.id}/shell`, { cmd: 'pm list packages -d' });
    check('the package manager lists it disabled', pmDisabled.stdout.includes('package:com.tencent.mm'), pmDisabled);

    // An empty package list falls back to /data/app with its note.
    await sim.call('POST', `/instances/${inst.id}/knobs`, { pmListEmpty: true });
    await d.click('[data-test=app-refresh]');
    const note = await eventually('the fallback note', () => inDialog('[data-test=app-dir-note]'), 30000);
    check('an empty list gives the /data/app note', !!note && note.includes('/data/app') && note.includes('（2 个）'), note);
    await d.click('[data-test=app-manage-dialog] .el-dialog__headerbtn');

    // Fake apps on the V3 instance: all 110 in 覆盖写入 go as three POSTs (50, 50, 10 system), clear on the first;
    // after the list's time to live 云端现状 shows them.
    await sim.call('POST', `/instances/${inst.id}/routes`, { path: '/modifydev', fakeAppTtlMs: 1500 });
    await pickOnly(box, [1]);
    await batchEntry('dataSim', 'fakeApp');
    await eventually('the fake app dialog', async () => ((await inDialog('[data-test=fake-cloud]'))?.includes('该云机当前没有已配置的模拟应用') ? true : null));
    await d.click('[data-test=fake-mode-replace]');
    await d.click('[data-test=fake-select-all]');
    const label = await d.exec(`return document.querySelector('[data-test=fake-submit]').innerText`);
    check('the button reads "清空后写入 110 个"', label.includes('清空后写入 110 个'), label);
    await d.click('[data-test=fake-submit]');
    await confirmBox();
    const written = await eventually('the write message', async () => ((await messages()).includes('已提交 110 个模拟应用（3 批，30 秒后生效）') ? true : null));
    check('覆盖写入 reports "已提交 110 个模拟应用（3 批，30 秒后生效）"', written === true, await messages());
    const posts = (await sim.call('GET', `/instances/${inst.id}/apps`)).requests.filter((r) => r.cmd === 24);
    check('three POSTs: 50, 50, 10 system, clear on the first', JSON.stringify(posts.map((r) => [r.fakeapps, r.systemapps, r.clear])) === '[[50,0,true],[50,0,false],[0,10,false]]', posts);
    await new Promise((r) => setTimeout(r, 1600));
    await batchEntry('dataSim', 'fakeApp');
    const tags = await eventually('the listed fake apps', async () => {
      const n = await d.exec(`return document.querySelectorAll('[data-test=fake-cloud-tag]').length`);
      return n === 110 ? n : null;
    });
    check('after the TTL 云端现状 lists all 110', tags === 110, await inDialog('[data-test=fake-cloud]'));
    await d.click('[data-test=fake-app-dialog] .el-dialog__headerbtn');

    // Location: three V2 targets, 上海, 1 km: three distinct writes within 1,000 m; spreading off: one point thrice.
    const shanghai = { lat: 31.2304, lng: 121.4737 };
    const locations = async () => Promise.all([5, 6, 7].map((s) => sim.call('GET', `/boxes/${box.ip}/instance-apps?name=v2_${s}`).then((r) => r.location)));
    for (const spread of [true, false]) {
      await pickOnly(box, [5, 6, 7]);
      await batchEntry('paramSetting', 'setLocation');
      await eventually('the location dialog', () => inDialog('[data-test=location-dialog]'));
      await d.click('[data-test="location-city-上海"]');
      const picked = await eventually('上海 picked', async () => ((await d.exec(`return document.querySelector('[data-test=location-lat]').value`)) === '31.230400' ? true : null));
      check('常用城市 上海 sets the fields', picked === true, await inDialog('[data-test=location-dialog]'));
      if (!spread) await d.click('[data-test=location-spread]');
      const before = await locations();
      await d.click('[data-test=location-write]');
      // Each of the three written anew: the writes land one after another.
      const pts = await eventually('three writes', async () => {
        const l = await locations();
        return l.every((p, i) => p && JSON.stringify(p) !== JSON.stringify(before[i])) ? l : null;
      }, 30000);
      if (spread) {
        const distinct = new Set((pts ?? []).map((p) => `${p.lat},${p.lng}`)).size;
        check('spreading on: three distinct cmd=12 writes', distinct === 3, pts);
        check('each within 1,000 m of 上海', !!pts && pts.every((p) => metres(shanghai, p) <= 1000.5), pts?.map((p) => metres(shanghai, p)));
      } else {
        check('spreading off: one point thrice, the city itself', !!pts && pts.every((p) => p.lat === shanghai.lat && p.lng === shanghai.lng), pts);
      }
      await eventually('the batch to finish', async () => ((await text()).includes('设置定位完成') ? true : null), 15000);
    }
    const frameSandbox = await d.exec(`return document.querySelector('[data-test=location-map-frame]')?.getAttribute('sandbox') ?? null`);
    check('no map frame without keys (the key panel shows instead)', frameSandbox === null, frameSandbox);

    // The fake map: keys saved, the map in its sandboxed frame without the bridge, a grid click sets the point;
    // IP 定位 from the exit IP's city rectangle; a private exit IP gives the 局域网 text.
    const map = await sim.call('POST', '/map', { ipTable: { '1.2.3.4': { province: '北京市', city: '北京市', adcode: '110000', rectangle: '116.0,39.6;116.8,40.2' } } });
    await d.exec(
      `localStorage.setItem('amapKey', 'k-e2e-1234'); localStorage.setItem('amapSecurityCode', 'sc-e2e'); localStorage.setItem('amapWebKey', 'w-e2e'); window.__VORNALE_MAP_BASE__ = arguments[0];`,
      map.base,
    );
    const openFor = async (exitIp) => {
      await page(`B.cloud().slotUseIpMap[arguments[0]] = arguments[1];`, `${box.deviceId}#5`, `${exitIp}:1080`);
      await pickOnly(box, [5]);
      await batchEntry('paramSetting', 'setLocation');
      return eventually('the map', async () => d.exec(`return document.querySelector('[data-test=location-dialog] input[placeholder="搜索地址 / 地点…"]') ? true : null`), 30000);
    };
    const ready = await openFor('1.2.3.4');
    check('with keys the map loads in its frame', ready === true, await inDialog('[data-test=location-dialog]'));
    const sandboxAttr = await d.exec(`return document.querySelector('[data-test=location-map-frame]')?.getAttribute('sandbox') ?? null`);
    check('the frame runs scripts only (no same origin, no top navigation)', sandboxAttr === 'allow-scripts', sandboxAttr);
    await d.wd('POST', '/frame', { id: { [ELEMENT]: await d.element('[data-test=location-map-frame]') } });
    const inside = await d.exec(`return { bridge: typeof window.__VORNALE__, map: typeof window.AMap, origin: String(window.origin) }`);
    check('the map frame has the map global and no bridge', inside.bridge === 'undefined' && inside.map === 'object' && inside.origin === 'null', inside);
    await d.exec(`const el = document.getElementById('map'); const r = el.getBoundingClientRect();
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: r.left + r.width / 2 + 50, clientY: r.top + r.height / 2 - 20 }));`);
    await d.wd('POST', '/frame/parent', {});
    const clicked = await eventually('the clicked point', async () => {
      const lat = await d.exec(`return document.querySelector('[data-test=location-lat]').value`);
      const lng = await d.exec(`return document.querySelector('[data-test=location-lng]').value`);
      return lat !== '31.230400' ? [Number(lat), Number(lng)] : null;
    });
    check('a grid click sets its point (pixels linear to coordinates)', !!clicked && Math.abs(clicked[0] - 31.4304) < 1e-3 && Math.abs(clicked[1] - 121.9737) < 1e-3, clicked);
    await d.click('[data-test=location-ip]');
    const located = await eventually('the IP note', () => inDialog('[data-test=location-ip-note]'));
    const lat = Number(await d.exec(`return document.querySelector('[data-test=location-lat]').value`));
    const lng = Number(await d.exec(`return document.querySelector('[data-test=location-lng]').value`));
    check('IP 定位 for exit IP 1.2.3.4 lands in the table\'s rectangle', !!located && located.includes('出口 IP 1.2.3.4') && lat >= 39.6 && lat <= 40.2 && lng >= 116 && lng <= 116.8, { located, lat, lng });
    await d.click('[data-test=location-dialog] .el-dialog__headerbtn');
    await openFor('192.168.1.5');
    await d.click('[data-test=location-ip]');
    const lan = await eventually('the private-address text', async () => ((await messages()).includes('该 IP 是局域网地址，无法定位') ? true : null));
    check('a private exit IP gives the 局域网 text', lan === true, await messages());
    const asked = (await sim.call('GET', '/map/requests')).filter((r) => r.path === '/v3/ip').map((r) => r.query.ip);
    check('the lookups went to the fake service with the web key', JSON.stringify(asked) === '["1.2.3.4","192.168.1.5"]', asked);
  } catch (e) {
    await reportBreak(check, d, args.out, 'apps_models', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
}

await main();
tally.finish();
