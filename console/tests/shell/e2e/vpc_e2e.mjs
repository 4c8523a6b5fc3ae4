// End-to-end run of the proxies page in the real console: WebKitWebDriver drives the page, whose records go
// through the console's proxy commands into the main database and their passwords into a private, unlocked
// gnome-keyring on this run's session bus. Run under
//   dbus-run-session -- xvfb-run -a node vpc_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Results are read back with the console's own commands, secret-tool and the database files' bytes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, filesUnder, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

// With --no-keyring the console gets a bus where no Secret Service answers: saving a line must fail, keep its
// dialog and store nothing.
const NO_KEYRING = process.argv.includes('--no-keyring');
const args = cliArgs(process.argv.slice(2).filter((a) => a !== '--no-keyring'));
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';

const tally = new Tally();
const check = tally.check;

// Distinct passwords, so a byte search of the database files cannot hit by chance.
const PW = (n) => `e2e-pw-${n}-qz7`;
const BULK = [
  `U1:${PW(1)}@1.2.3.4:8080`,
  `1.2.3.5:8081:U2:${PW(2)}`,
  `1.2.3.6|8082|U3|${PW(3)}|20260919`,
  `1.2.3.7/8083/U4/${PW(4)}/line A`,
  `1.2.3.8|8084|U5|${PW(5)}|1789776000`,
  `1.2.3.4:8080:U9:${PW(9)}`,
].join('\n');


async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-vpc-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  // The dates of the bulk lines are local time: the web view inherits this zone.
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, TZ: 'Asia/Shanghai' });
  const bareBus = await secretServiceFor(env, home, NO_KEYRING);
  const d = new Driver(await freePort());
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const text = () => d.exec('return document.body.innerText');
  const waitText = (what, want, ms = 10000) =>
    d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).then(
      () => true,
      () => false,
    );
  const invoke = async (cmd, a = {}) => {
    const r = await d.run('return await window.__VORNALE__.core.invoke(arguments[0], arguments[1]);', cmd, a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  // Typed text loses its line breaks in the autosizing textarea: the lines are set as one input event instead.
  const fill = (css, value) =>
    d.exec(`const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`, css, value);
  const secret = (id) =>
    spawnSync('secret-tool', ['lookup', 'service', 'vornale-vpc', 'account', id], { env, encoding: 'utf8' }).stdout;

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'));
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    // The first-run settings hint sits over the page's top-right buttons until it is dismissed.
    await d
      .waitFor('the settings hint', async () => d.exec(`const b = document.querySelector('button[data-test=setting-guide-ok]'); return !!b && b.offsetParent !== null`), 5000)
      .then(() => d.click('button[data-test=setting-guide-ok]'), () => undefined);
    await d.exec('location.hash = arguments[0]', '#/cloud/vpc');
    await d.waitFor('the proxies page', async () => d.exec(`return !!document.querySelector('[data-test=vpc-page]')`), 15000);

    if (NO_KEYRING) {
      await d.click('[data-test=create]');
      await d.type('input[data-test=f-ip]', '1.2.3.9');
      await d.type('input[data-test=f-port]', '8090');
      await d.type('input[data-test=f-pwd]', PW(8));
      await d.click('[data-test=f-ok]');
      const shown = await d
        .waitFor('the error', async () => d.exec(`const e = document.querySelector('.el-message--error'); return e ? e.innerText : null`), 15000)
        .catch(() => '');
      check('saving shows the console error', !!shown, shown);
      const open = await d.exec(`const b = document.querySelector('[data-test=f-ok]'); return !!b && b.offsetParent !== null`);
      check('the dialog stays open', open);
      check('no row is written', (await invoke('list_vpc', { groupId: null }).catch((e) => [String(e)])).length === 0);
      check('no page storage of records', (await d.exec(`return localStorage.getItem('vpc-records')`)) === null);
      return;
    }
    // Parse errors name the line or the port; nothing reaches the console.
    await d.click("[data-test=bulk]");
    for (const [line, want] of [
      ['1.2.3.4:70000:U:P', '端口号必须是 1-65535 之间的整数：1.2.3.4:70000'],
      ['hello', '第 1 行无法解析：hello'],
    ]) {
      await fill('textarea[data-test=bulk-text]', line);
      await d.click('[data-test=bulk-ok]');
      check(`"${line}" is refused`, await waitText(line, want), want);
    }
    check('nothing was stored by the refused lines', (await invoke('list_vpc', { groupId: null })).length === 0);

    await fill('textarea[data-test=bulk-text]', BULK);
    await d.click('[data-test=bulk-ok]');
    check('the import counts the duplicate', await waitText('import', '已导入 5 条线路，跳过 1 条重复'));
    const list = await invoke('list_vpc', { groupId: null });
    const exp = list.map((r) => r.expTime).filter(Boolean).sort();
    check('expiries as local time', JSON.stringify(exp) === JSON.stringify(['2026-09-19 00:00:00', '2026-09-19 08:00:00']), exp);
    check('the remark', list.some((r) => r.remarks === 'line A'), list.map((r) => r.remarks));
    const byIp = Object.fromEntries(list.map((r) => [r.ip, r]));
    const keyed = [1, 2, 3, 4, 5].every((n) => secret(byIp[`1.2.3.${n + 3}`]?.id ?? '-') === PW(n));
    check('every password is in the keyring', keyed);
    const dbDir = path.join(home, 'data');
    const leaked = filesUnder(dbDir).filter((f) => {
      const bytes = fs.readFileSync(f);
      return [1, 2, 3, 4, 5].some((n) => bytes.includes(PW(n)));
    });
    check('no password byte in the database files', leaked.length === 0, leaked);
    check('no page storage of records', (await d.exec(`return localStorage.getItem('vpc-records')`)) === null);

    // Groups: created, refused as a duplicate name.
    // The import closes its dialog; its fading overlay takes clicks until it is gone.
    await d.waitFor('the dialog to close', async () => d.exec(`return [...document.querySelectorAll('.el-overlay')].every((e) => getComputedStyle(e).display === 'none')`), 10000);
    await d.click('[data-test=groups]');
    await d.type('input[data-test=group-name]', 'G-e2e');
    await d.click('[data-test=group-create]');
    check('group created', await waitText('group', '分组已创建'));
    await d.type('input[data-test=group-name]', 'G-e2e');
    await d.click('[data-test=group-create]');
    check('duplicate group name refused', await waitText('duplicate group', '分组名称已存在'));
  } catch (e) {
    await reportBreak(check, d, args.out, 'vpc_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, bareBus, home });
    // Also after the short no-keyring run, which returns early.
    tally.finish();
  }
}

main();
