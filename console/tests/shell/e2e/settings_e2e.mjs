// The instance settings dialogs in the real console against record-only instances of one simulated box (two
// running V3, one running V2, one stopped V3 that the wall leaves out): container settings, the SOCKS5 proxy with a saved line, keybox
// certificates handed over through the file input, SMS, contacts and calls, and language. Run under
//   dbus-run-session -- xvfb-run -a node settings_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only; what the instances were told is read back through the simulator's control API.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { dropOnElement } from './gtk_input.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, filesUnder, openSignedIn, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
import { devicesPage, sections } from './devices_page.mjs';
import { boxWithInstances } from './sim_boxes.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const PASSWORD = 'e2e-proxy-pw-7qx';

const tally = new Tally();
const check = tally.check;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-settings-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const bareBus = await secretServiceFor(env, home, false);
  const d = new Driver(await freePort(), 30000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const eventually = (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const waitText = (want, ms = 10000) => eventually(want, async () => ((await text()).includes(want) ? true : null), ms).then((v) => v === true);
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
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-settings-files-'));

  try {
    const apiPort = await freePort();
    const RECORDS = [
      { name: 'r1', indexNum: 1, api: true },
      { name: 'r2', indexNum: 2, api: true },
      { name: 'r3', indexNum: 3, api: true, androidType: 'V2' },
      { name: 'r4', indexNum: 4, api: true, status: 'exited' },
    ];
    const { box } = await boxWithInstances(sim, apiPort, RECORDS);
    const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
    const told = (name) => android({ op: 'apiSettings', name });
    const apiLog = async (name) => (await android({ op: 'apiLogs', name })).filter((e) => e.kind === 'api');
    const boxRequests = async (p) => (await sim.call('GET', `/boxes/${box.ip}/requests`)).filter((e) => e.path === p);

    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);

    const card = (slot) => `[data-slot-key="${box.deviceId}#${slot}"]`;
    await d.click('[data-test=select-all]');
    await d.waitFor('the three running cards', async () => d.exec(`return [1, 2, 3].every((s) => !!document.querySelector(arguments[0].replace('#N', '#' + s)))`, card('N')), 20000).catch(async (e) => {
      throw new Error(`${e.message}: ${(await text()).slice(0, 800)}`);
    });
    const { cardMenu, pick, batchMenu, visible, waitVisible, waitGone, closeDialog } = devicesPage(d, card);
    const sendFile = async (css, file) => d.wd('POST', `/element/${await d.element(css)}/value`, { text: file });
    const section = sections(d, check);

    await section('modify', async () => {
      await pick([1, 2, 3]);
      await batchMenu('paramSetting', 'setConfig');
      await waitVisible('[data-test=modify-dialog]');
      check('the V2 target is listed as skipped', await waitText('1 台将跳过（V2 镜像不支持）'));
      await d.click('[data-test=modify-magisk]');
      await d.waitFor('the preview', async () => ((await d.exec(`return document.querySelector('[data-test=modify-preview]').innerText`)).includes('mgenable：开') ? true : null), 5000);
      await d.click('[data-test=modify-submit]');
      const sent = await eventually('two modifyInfo requests', async () => {
        const r = await boxRequests('/android/modifyInfo');
        return r.length >= 2 ? r : null;
      });
      const bodies = (sent || []).map((r) => JSON.stringify(Object.keys(r.body).sort().map((k) => [k, r.body[k]]))).sort();
      const want = ['r1', 'r2'].map((name) => JSON.stringify([['mgenable', '1'], ['name', name], ['restart', false]]));
      check('only Magisk touched: r1 and r2 each get {name, mgenable "1", restart false}', JSON.stringify(bodies) === JSON.stringify(want), bodies);
      await waitGone('[data-test=modify-dialog]');
      // One running target with a change: the restart switch is on by default and the request says so.
      await cardMenu(1, 'paramSetting', 'setConfig');
      await waitVisible('[data-test=modify-dialog]');
      await d.click('[data-test=modify-gms]');
      const label = await eventually('the restart label', async () => {
        const t = await d.exec(`return document.querySelector('[data-test=modify-submit]').innerText`);
        return t.includes('写入并重启') ? t : null;
      });
      check('a single running target with a change defaults to "写入并重启"', !!label, label);
      await closeDialog('[data-test=modify-dialog]');
      await waitGone('[data-test=modify-dialog]');
    });

    await section('proxy', async () => {
      await invoke('save_vpc', { record: { id: 'vpc-e2e-1', ip: '10.9.8.7', port: '1080', username: 'puser', password: PASSWORD, expTime: null, groupId: null, remarks: 'VIP e2e', createDate: null, updateDate: null } });
      await cardMenu(1, 'vpc', 'setProxy');
      await waitVisible('[data-test=proxy-dialog]');
      await d.waitFor('the saved line', async () => d.exec(`return document.querySelectorAll('[data-test=proxy-lines] tbody tr').length === 1`), 10000);
      await d.click('[data-test=proxy-lines] tbody tr td');
      await d.waitFor('the set button', async () => ((await d.exec(`return document.querySelector('[data-test=proxy-set]').innerText`)).includes('设置代理：10.9.8.7:1080') ? true : null), 5000);
      await d.click('[data-test=proxy-set]');
      const set = await eventually('the proxy on r1', async () => ((await told('r1')).proxy?.running ? (await told('r1')).proxy : null));
      check('r1 gets cmd=2 with the line, its user, password and type 2', !!set && set.ip === '10.9.8.7' && set.port === '1080' && set.usr === 'puser' && set.pwd === PASSWORD && set.type === '2', set);
      const q = (await apiLog('r1')).filter((e) => e.path === '/proxy' && /cmd=2/.test(e.query)).map((e) => e.query);
      check('the request is GET /proxy?cmd=2&ip=…&port=…&usr=…&pwd=…&type=2', q.length === 1 && q[0] === `?cmd=2&ip=10.9.8.7&port=1080&usr=puser&pwd=${PASSWORD}&type=2`, q);
      const states = await eventually('the slot record', async () => {
        const s = (await invoke('list_slot_states', { host: box.ip })).find((x) => Number(x.indexNum) === 1);
        return s && s.useIp ? s : null;
      });
      check('the slot records use_ip "10.9.8.7:1080"', states?.useIp === '10.9.8.7:1080', states);
      await waitGone('[data-test=proxy-dialog]');
      await cardMenu(1, 'vpc', 'stopProxy');
      const stopped = await eventually('the proxy stopped', async () => ((await told('r1')).proxy?.running === false ? true : null));
      check('关闭代理 sends cmd=3', stopped === true && (await apiLog('r1')).some((e) => e.path === '/proxy' && e.query === '?cmd=3'));
      const cleared = await eventually('the slot record cleared', async () => {
        const s = (await invoke('list_slot_states', { host: box.ip })).find((x) => Number(x.indexNum) === 1);
        return !s || !s.useIp ? true : null;
      });
      check('关闭代理 clears the slot record', cleared === true);
      const storage = await d.exec('return JSON.stringify(Object.assign({}, localStorage))');
      const inFiles = filesUnder(home).filter((f) => {
        try {
          return fs.readFileSync(f).includes(PASSWORD);
        } catch {
          return false;
        }
      });
      check('the proxy password is in no local storage and no file of the console (tables, tasks, logs)', !storage.includes(PASSWORD) && inFiles.length === 0, inFiles);
    });

    await section('certificate', async () => {
      const kb = path.join(files, 'kb.XML');
      const txt = path.join(files, 'kb.txt');
      fs.writeFileSync(kb, '<AndroidAttestation>e2e</AndroidAttestation>');
      fs.writeFileSync(txt, 'not a keybox');
      await cardMenu(1, 'dataSim', 'uploadCert');
      await waitVisible('[data-test=cert-dialog]');
      await sendFile('[data-test=cert-dialog] input[type=file]', txt);
      check('a .txt is refused', await waitText('仅支持 .cert / .xml / .pem 格式'));
      check('the .txt is not taken', !(await d.exec(`return !!document.querySelector('[data-test=cert-file]')`)));
      await sendFile('[data-test=cert-dialog] input[type=file]', kb);
      await d.waitFor('the file', async () => d.exec(`return !!document.querySelector('[data-test=cert-file]')`), 5000);
      await d.click('[data-test=cert-upload]');
      const result = await eventually('the result', async () => d.exec(`return document.querySelector('[data-test=cert-result]')?.innerText || null`));
      check('the result line reads "[r1] 导入完成"', result === '[r1] 导入完成', result);
      const kbs = (await told('r1')).keyboxes;
      check('kb.XML arrives under both part names with its bytes', kbs.length === 1 && JSON.stringify(kbs[0].parts.map((p) => [p.name, p.filename])) === '[["fileToUpload","kb.XML"],["file","kb.XML"]]' && kbs[0].text.includes('e2e'), kbs);
      await android({ op: 'apiRoute', name: 'r1', path: '/uploadkeybox', body: 'keybox rejected' });
      await d.click('[data-test=cert-upload]');
      const bad = await eventually('the failure', async () => {
        const t = await d.exec(`return document.querySelector('[data-test=cert-result]')?.innerText || ''`);
        return t.includes('导入失败') ? t : null;
      });
      check('a reply without 导入完成 shows "[r1] 导入失败：<text>"', bad === '[r1] 导入失败：keybox rejected', bad);
      await android({ op: 'apiRoute', name: 'r1', path: '/uploadkeybox' });
      // A .pem dropped from the desktop replaces the chosen file and is what the next upload sends.
      const pem = path.join(files, 'dropped.pem');
      fs.writeFileSync(pem, '-----BEGIN CERTIFICATE-----\ndropped e2e\n-----END CERTIFICATE-----\n');
      const before = (await told('r1')).keyboxes.length;
      await dropOnElement(d, '[data-test=cert-dialog] .file-pick', [pem], env);
      const taken = await eventually('the dropped file', async () => ((await d.exec(`return document.querySelector('[data-test=cert-file]')?.innerText`)) === 'dropped.pem' ? true : null));
      check('a dropped .pem replaces the chosen file', taken === true, await d.exec(`return document.querySelector('[data-test=cert-file]')?.innerText`));
      await d.click('[data-test=cert-upload]');
      const sent = await eventually('the dropped file upload', async () => {
        const k = (await told('r1')).keyboxes;
        return k.length > before ? k[k.length - 1] : null;
      });
      check('… and the upload sends its bytes', !!sent && sent.parts.every((p) => p.filename === 'dropped.pem') && sent.text.includes('dropped e2e'), sent);
      await closeDialog('[data-test=cert-dialog]');
      await waitGone('[data-test=cert-dialog]');
    });

    await section('sms', async () => {
      await pick([1, 3]);
      await batchMenu('dataSim', 'injectSms');
      await waitVisible('[data-test=sms-dialog]');
      check('mixed families: the endpoint line says so', await waitText('混合 V2/V3：按各台设备 API 分发写入'));
      await d.click('[data-test=sms-submit]');
      const both = await eventually('two messages', async () => {
        const [a, b] = [(await told('r1')).sms, (await told('r3')).sms];
        return a.length && b.length ? [a[0], b[0]] : null;
      });
      const cnPrefix = /^1(3[0-9]|4[579]|5[0-35-9]|66|7[3678]|8[0-9]|9[89])\d{8}$/;
      check(
        'a CN otp to a V3 and a V2 instance: each its own 11-digit number with a carrier prefix and a filled template',
        !!both && both.every((m) => cnPrefix.test(m.address) && /\d{6}/.test(m.body) && !/\{\w+\}/.test(m.body) && m.mbody === m.body) && both[0].address !== both[1].address,
        both,
      );
      await waitGone('[data-test=sms-dialog]');
      await pick([1, 3]);
      await batchMenu('dataSim', 'addContacts');
      await waitVisible('[data-test=sms-dialog]');
      await d.click('[data-test=sms-submit]');
      const v2c = await eventually('V2 contacts', async () => ((await told('r3')).contacts.length ? (await told('r3')).contacts : null));
      check('V2 contacts go to /modifydev?cmd=23', !!v2c && (await apiLog('r3')).some((e) => e.path === '/modifydev' && /cmd=23/.test(e.query)), v2c);
      check('V3 contacts go to /addcontact', (await told('r1')).contacts.length === v2c?.length);
      await waitGone('[data-test=sms-dialog]');
      await pick([1, 3]);
      await batchMenu('dataSim', 'simulateCall');
      await waitVisible('[data-test=sms-dialog]');
      check('the call skips the V2 instance', await waitText('1 台将跳过（无 API 端口或机型不支持）'));
      await d.click('[data-test=sms-submit]');
      const calls = await eventually('the call', async () => ((await told('r1')).calls.length ? (await told('r1')).calls : null));
      check('a call record reaches the V3 instance only', !!calls && (await apiLog('r3')).every((e) => e.path !== '/callog'), calls);
      await waitGone('[data-test=sms-dialog]');
      await android({ op: 'apiRoute', name: 'r1', path: '/sms', body: { code: 202, msg: '设备拒绝写入' } });
      await cardMenu(1, 'dataSim', 'injectSms');
      await waitVisible('[data-test=sms-dialog]');
      await d.click('[data-test=sms-submit]');
      check('a failed single write shows "r1：<message>"', await waitText('r1：设备拒绝写入'));
      check('… and keeps the dialog open', await visible('[data-test=sms-dialog]'));
      await android({ op: 'apiRoute', name: 'r1', path: '/sms' });
      await closeDialog('[data-test=sms-dialog]');
      await waitGone('[data-test=sms-dialog]');
    });

    await section('language', async () => {
      await cardMenu(2, 'paramSetting', 'setLanguage');
      await waitVisible('[data-test=language-dialog]');
      await d.click('[data-test=language-country]');
      await d.waitFor('the country list', async () => d.exec(`return [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.innerText.trim() === '日本（JP）')`), 5000);
      await d.click({ css: '.el-select-dropdown__item', text: '日本（JP）' });
      check('US → JP moves the language to ja', await waitText('language=ja&country=JP'));
      await d.click('[data-test=language-submit]');
      const lang = await eventually('the language', async () => (await told('r2')).language);
      check('the instance gets language ja and country JP', lang?.language === 'ja' && lang?.country === 'JP', lang);
    });
  } catch (e) {
    await reportBreak(check, d, args.out, 'settings_e2e', e);
  } finally {
    fs.rmSync(files, { recursive: true, force: true });
    await endRun({ d, driverProcess, sim, bareBus, home });
  }
  tally.finish();
}

main();
