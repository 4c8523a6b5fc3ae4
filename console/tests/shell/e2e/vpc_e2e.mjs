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
import { pageActions } from './page_actions.mjs';
import { cliArgs, endRun, filesUnder, openSignedIn, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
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
  const lineOf = async (ip) => (await invoke('list_vpc', { groupId: null })).find((r) => r.ip === ip);
  // Toasts with this text (a second refusal counts even while the first still shows).
  const toasts = (want) => d.exec(`return [...document.querySelectorAll('.el-message')].filter((e) => e.innerText.includes(arguments[0])).length`, want);
  const toastCount = (what, want, n) => d.waitFor(what, async () => ((await toasts(want)) >= n ? true : null), 10000).then(() => true, () => false);
  // A dialog's fading overlay takes clicks until it is gone.
  const overlaysGone = () =>
    d.waitFor('the dialog to close', async () => d.exec(`return [...document.querySelectorAll('.el-overlay')].every((e) => getComputedStyle(e).display === 'none')`), 10000);
  const { toastsGone } = pageActions(d);
  // Where a step ends: its dialog closed and its toasts gone from over the toolbar.
  const stepDone = async () => {
    await overlaysGone();
    await toastsGone();
  };
  // Esc closes the open dialog with the toasts.
  const escape = async () => {
    await toastsGone();
    await overlaysGone();
  };
  // Clicks `css` in the table row of the line at `ip` (this run's lines all fit on one screen of the virtual table).
  const inRow = async (ip, css) => {
    const e = await d.exec(
      `const row = [...document.querySelectorAll('.el-table-v2__row')].find((r) => [...r.querySelectorAll('.vpc-cell')].some((c) => c.textContent === arguments[0]));
       return (row && row.querySelector(arguments[1])) || null;`,
      ip,
      css,
    );
    if (e) await d.click(e);
    return !!e;
  };
  const rowText = (ip) =>
    d.exec(`const row = [...document.querySelectorAll('.el-table-v2__row')].find((r) => [...r.querySelectorAll('.vpc-cell')].some((c) => c.textContent === arguments[0])); return row ? row.innerText : ''`, ip);
  // The loading mask shows a tick after the click, so its absence alone can come before the reload: the page marks
  // each answered load, and the reload is done once a new mark is there and the mask is gone.
  const answeredLoads = () => d.exec(`return performance.getEntriesByName('vpc-lists-answered').length`);
  const askedLoads = () => d.exec(`return performance.getEntriesByName('vpc-lists-asked').length`);
  // A toast that slides over `css` as the pointer arrives there to click it, so that it takes the release (the press
  // is aimed before the page hears of the pointer), and passes on after half a second; window.__toastTook counts the
  // presses and releases it takes.
  const toastPassingOver = (css) =>
    d.exec(`const b = document.querySelector(arguments[0]);
      window.__toastTook = 0;
      const arrive = (ev) => {
        if (!b.contains(ev.target)) return;
        removeEventListener('mouseover', arrive, true);
        const r = b.getBoundingClientRect(), m = document.createElement('div');
        m.className = 'el-message';
        m.style.cssText = 'position:fixed;transform:none;z-index:2147483000;left:' + (r.left - 20) + 'px;top:' + (r.top - 4) + 'px;width:' + (r.width + 40) + 'px;height:' + (r.height + 8) + 'px';
        for (const type of ['mousedown', 'mouseup']) m.addEventListener(type, () => { window.__toastTook += 1; });
        document.body.appendChild(m);
        setTimeout(() => m.remove(), 500);
      };
      addEventListener('mouseover', arrive, true);`, css);
  const reloadList = async () => {
    const before = await answeredLoads();
    await d.click('[data-test=query]');
    await d.waitFor('the list', async () => (await answeredLoads()) > before && d.exec(`return !document.querySelector('[data-test=vpc-table] .el-loading-mask')`), 10000);
  };
  // The newest shown box (an earlier one may still be fading out); its question.
  const confirmBox = async () => {
    const shown = `[...document.querySelectorAll('.el-message-box')].filter((e) => e.offsetParent !== null).pop()`;
    await d.waitFor('the confirmation', async () => d.exec(`return !!${shown}`), 10000);
    const [button, question] = await d.exec(`const box = ${shown}; return [box.querySelector('.el-message-box__btns .el-button--primary'), box.querySelector('.el-message-box__message').innerText.trim()];`);
    await d.click(button);
    return question;
  };

  try {
    await openSignedIn(d, CONSOLE);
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

    await stepDone();
    await singleLines();
    await groups();
  } catch (e) {
    await reportBreak(check, d, args.out, 'vpc_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, bareBus, home });
    // Also after the short no-keyring run, which returns early.
    tally.finish();
  }

  // One line at a time through the form: blank fields refused, a padded port trimmed, no user name, an edit.
  async function singleLines() {
    await d.click('[data-test=create]');
    let refusals = 0;
    for (const [ip, port] of [['', '8090'], ['1.2.3.30', '  ']]) {
      await fill('input[data-test=f-ip]', ip);
      await fill('input[data-test=f-port]', port);
      await d.click('[data-test=f-ok]');
      refusals += 1;
      check(`a blank ${ip ? 'port' : 'address'} is refused`, await toastCount('blank', 'IP 和端口不能为空', refusals));
    }
    await fill('input[data-test=f-port]', ' 8080 ');
    await fill('input[data-test=f-pwd]', PW(30));
    await d.click('[data-test=f-ok]');
    check('a line with no user name saves', await toastCount('created', '已新建', 1));
    const single = await lineOf('1.2.3.30');
    check('the port is stored trimmed, the user name blank', single?.port === '8080' && single?.username === '', single && { port: single.port, username: single.username });
    check('its password is in the keyring', !!single && secret(single.id) === PW(30));
    await stepDone();

    const before = await lineOf('1.2.3.7');
    check('the line is in the table', await inRow('1.2.3.7', '[data-test=edit]'));
    await d.waitFor('the edit form', async () => d.exec(`return document.querySelector('input[data-test=f-remarks]').value === 'line A'`), 10000);
    await fill('input[data-test=f-remarks]', 'line B');
    await d.click('[data-test=f-ok]');
    check('the edit is saved', await toastCount('saved', '已保存', 1));
    const edited = await lineOf('1.2.3.7');
    const same = ['port', 'username', 'expTime', 'groupId', 'createDate'].every((k) => edited?.[k] === before[k]);
    check('an edit keeps the fields the form does not show', edited?.remarks === 'line B' && same && secret(edited.id) === PW(4), { before, edited: edited && { ...edited, password: undefined } });
    await stepDone();

    // A line whose group went elsewhere; two lines deleted at once.
    const moved = await lineOf('1.2.3.5');
    await invoke('save_vpc', { record: { ...moved, groupId: 'group-elsewhere' } });
    // The click that a toast sliding past took is made again once it has passed, and only then.
    await toastPassingOver('[data-test=query]');
    const askedBefore = await askedLoads();
    await reloadList();
    const took = await d.exec('return window.__toastTook');
    const loads = (await askedLoads()) - askedBefore;
    check('a toast passing over 查询 as it is clicked loses no click and doubles none', took === 1 && loads === 1, { took, loads });
    check('a line of a deleted group shows 未知分组', (await rowText('1.2.3.5')).includes('未知分组'), await rowText('1.2.3.5'));
    for (const ip of ['1.2.3.5', '1.2.3.6']) await inRow(ip, '[data-test=row-check]');
    await d.click('[data-test=delete]');
    const asked = await confirmBox();
    check('the bulk delete asks about 2 lines', asked === '确定删除选中的 2 条线路吗？', asked);
    await toastCount('deleted', '已删除', 1);
    const left = (await invoke('list_vpc', { groupId: null })).map((r) => r.ip);
    check('both lines are gone', !left.includes('1.2.3.5') && !left.includes('1.2.3.6') && left.includes('1.2.3.7'), left);
    await stepDone();
  }

  // Groups: created, refused as a duplicate name, kept while it has lines, deleted when empty.
  async function groups() {
    await d.click('[data-test=groups]');
    await d.waitFor('the groups dialog', async () => d.exec(`const e = document.querySelector('input[data-test=group-name]'); return !!e && e.offsetParent !== null`), 10000);
    for (const [what, want] of [['group created', '分组已创建'], ['duplicate group name refused', '分组名称已存在']]) {
      await fill('input[data-test=group-name]', 'G-e2e');
      await d.click('[data-test=group-create]');
      check(what, await waitText(what, want));
    }
    const group = (await invoke('list_vpc_groups')).find((g) => g.name === 'G-e2e');
    const line = await lineOf('1.2.3.8');
    const groupDelete = () =>
      d.exec(`const row = [...document.querySelectorAll('[data-test=group-table] .el-table__row')].find((r) => r.innerText.includes('G-e2e'));
              const b = row && row.querySelector('[data-test=group-delete]'); return b ? (b.disabled ? 'disabled' : 'enabled') : 'none'`);
    for (const [groupId, want] of [[group.id, 'disabled'], [null, 'enabled']]) {
      await escape();
      await invoke('save_vpc', { record: { ...line, groupId } });
      await reloadList();
      await d.click('[data-test=groups]');
      const state = await d.waitFor('the group row', async () => ((await groupDelete()) === want ? want : null), 10000).catch(() => groupDelete());
      check(`the group's delete button is ${want} with ${groupId ? 'a line' : 'no lines'}`, state === want, state);
    }
    await d.click(await d.exec(`return [...document.querySelectorAll('[data-test=group-table] .el-table__row')].find((r) => r.innerText.includes('G-e2e')).querySelector('[data-test=group-delete]')`));
    await confirmBox();
    check('an empty group is deleted', await waitText('group deleted', '分组已删除'));
    check('and is gone', !(await invoke('list_vpc_groups')).some((g) => g.name === 'G-e2e'));
  }
}

main();
