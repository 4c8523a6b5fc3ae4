// End-to-end run of the seat renewal page in the real console: WebKitWebDriver drives the page, which signs in
// to the simulated box vendor over HTTPS (test CA), lists the seats of simulated boxes, orders a package and
// watches the order the control API moves on. Run under
//   dbus-run-session -- xvfb-run -a node renew_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// With --no-keyring the console gets a bus where no Secret Service answers: signing in to the vendor must fail and
// store nothing.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, filesUnder, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const argv = process.argv.slice(2);
const NO_KEYRING = argv.includes('--no-keyring');
const args = cliArgs(argv.filter((a) => a !== '--no-keyring'));
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';

const tally = new Tally();
const check = tally.check;

const VENDOR_USER = 'qlm-e2e';
const VENDOR_PW = 'qlm-pw-e2e-7x';
const SMS_CODE = '246810';
const DAY = 86400;
const pad = (n) => String(n).padStart(2, '0');
const localText = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};


async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-renew-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const vendor = await sim.call('POST', '/vendor', {});
  const apiPort = await freePort();
  const newBox = (model) => sim.call('POST', '/boxes', { apiPort, agent: false, model });
  const p1 = await newBox('p1xyz-2');
  const rk = await newBox('rk3588');
  const stranger = await newBox('c1-sim');
  const mute = await newBox('c1-sim');
  await sim.call('POST', `/boxes/${mute.ip}/android`, { op: 'knobs', deviceInfoDelayMs: 8000 });
  const now = Date.now();
  const seat = (state, days) => ({ state, extime: localText(now + days * DAY * 1000), utime: Math.max(0, Math.round(days * DAY)) });
  await sim.call('POST', '/vendor/account', {
    reset: true,
    users: [{ uname: VENDOR_USER, password: VENDOR_PW, sms: !NO_KEYRING, score: '88' }],
    packages: [{ id: '7', name: '月卡', day: '30', price: '19.9', des: '', state: '1', sort: '1' }],
    boxes: [
      {
        rabbet: p1.deviceId,
        snum: 'S1',
        notes: '',
        child: {
          1: { state: 0, extime: '2199-12-31 00:00:00', utime: 0 },
          2: seat(1, 3 - 0.01),
          3: seat(2, -2),
          4: seat(0, 100),
        },
      },
      { rabbet: rk.deviceId, snum: 'S2', notes: '', child: { 30: seat(0, 50) } },
    ],
    orderData: { cash_pay: '12.30' },
  });
  const vendorLog = () => sim.call('GET', '/vendor/requests');
  // The action of each logged vendor call: a form's "type", else the query.
  const vendorActions = async () => (await vendorLog()).map((e) => (e.pairs || []).find(([k]) => k === 'type')?.[1] || e.query);
  const env = privateHomeEnv(home, {
    VORNALE_MEMBER_BASE: member.base,
    VORNALE_VENDOR_BASE: vendor.httpsBase,
    SSL_CERT_FILE: member.caFile,
    TZ: 'Asia/Shanghai',
  });
  const bareBus = await secretServiceFor(env, home, NO_KEYRING);
  const d = new Driver(await freePort());
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const go = (h) => d.exec('location.hash = arguments[0]', h);
  const text = () => d.exec('return document.body.innerText');
  const waitText = (what, want, ms = 15000) =>
    d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).then(
      () => true,
      () => false,
    );
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const seatSel = (hostId, slot) => `[data-test="seat-${hostId}#${slot}"]`;
  const seatAttr = (hostId, slot, name) => d.exec(`const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null`, seatSel(hostId, slot), name);
  // A seat pressed, then seen to change.
  const toggleSeat = async (hostId, slot) => {
    const was = await seatAttr(hostId, slot, 'data-selected');
    await d.click(seatSel(hostId, slot));
    await d.waitFor(`seat ${slot} of ${hostId} toggled`, async () => (await seatAttr(hostId, slot, 'data-selected')) !== was, 30000);
  };
  const selectedKeys = () => d.exec(`return [...document.querySelectorAll('[data-test^="seat-"][data-selected="1"]')].map((e) => e.getAttribute('data-test').slice(5))`);
  const dbFile = () => filesUnder(path.join(home, 'data')).find((f) => f.endsWith('pelloro-console.sqlite3'));
  const accountRows = () => {
    const f = dbFile();
    if (!f) return -1;
    return Number(spawnSync('sqlite3', [f, 'SELECT COUNT(*) FROM qlm_account'], { encoding: 'utf8' }).stdout.trim());
  };
  const signIn = async () => {
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 20000);
    await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    // The first-run settings hint sits over the page's top-right corner until it is dismissed.
    await d
      .waitFor('the settings hint', async () => visible('button[data-test=setting-guide-ok]'), 5000)
      .then(() => d.click('button[data-test=setting-guide-ok]'), () => undefined);
  };
  const openRenew = async (h = '#/cloud/renew') => {
    await go(h);
    await d.waitFor('the renewal page', async () => d.exec(`return !!document.querySelector('[data-test=account-card]')`), 15000);
  };
  // The QR code in a window screenshot, as zbarimg reads its bytes.
  // Tried again while the dialog still fades in.
  const qrText = async () => {
    const shot = path.join(home, 'shot.png');
    let read = '';
    for (let i = 0; i < 10 && !read; i += 1) {
      if (i) await sleep(500);
      fs.writeFileSync(shot, Buffer.from(await d.screenshot(), 'base64'));
      read = spawnSync('zbarimg', ['-q', '--raw', '-Sbinary', shot], { encoding: 'utf8' }).stdout.replace(/\n$/, '');
    }
    return read;
  };
  // A new page (the order interval belongs to the page): the marker goes only when the page really reloads. The
  // router follows address changes only once its first navigation is done (the start screen goes then); an address
  // set before that is replaced by the first one.
  const reload = async () => {
    await d.exec('window.__renewMarker = 1');
    await d.wd('POST', '/refresh', {});
    await d.waitFor('the page after reload', async () => d.exec(`return !!window.__vornaleBoxes && !window.__renewMarker`), 15000);
    await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);
  };
  // A fresh page (the order gate belongs to the page) with its seats and packages, nothing selected.
  const freshPage = async () => {
    await reload();
    await openRenew();
    await d.waitFor('the seats', async () => (await seatAttr(p1.deviceId, 6, 'data-kind')) !== null, 30000);
    await d.waitFor('the packages', async () => visible('[data-test=package-7]'), 15000);
    await d.click('[data-test=select-none]');
  };
  // The newest shown box (an earlier one may still be fading out).
  const confirmBox = async () => {
    const shown = `[...document.querySelectorAll('.el-message-box')].filter((e) => e.offsetParent !== null).pop()`;
    await d.waitFor('the confirmation', async () => d.exec(`return !!${shown}`), 10000);
    await d.click(await d.exec(`return ${shown}.querySelector('.el-message-box__btns .el-button--primary')`));
  };

  const hostOf = (b, id = b.deviceId) => ({ id, name: `box-${b.ip}`, ip: b.ip, port: apiPort, deviceId: id });
  const muteId = `${mute.ip}:${apiPort}`;

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await signIn();
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [hostOf(p1), hostOf(rk), hostOf(stranger), { id: muteId, name: 'mute', ip: mute.ip, port: apiPort }]);
    await openRenew();

    // The account card: a blank name, the SMS step, the saved account.
    await d.click('[data-test=qlm-save]');
    check('a blank name is refused', await waitText('blank', '账号、密码或选择项不完整'));
    await d.type('input[data-test=qlm-uname]', VENDOR_USER);
    await d.type('input[data-test=qlm-pwd]', VENDOR_PW);
    await d.click('[data-test=qlm-save]');
    if (NO_KEYRING) {
      check('without a Secret Service the keyring error shows', await waitText('keyring error', '系统钥匙串读写失败'), await text());
      check('no account row is written', accountRows() === 0, accountRows());
    } else await keyringRun();
  } catch (e) {
    await reportBreak(check, d, args.out, 'renew_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, bareBus, home });
  }
  tally.finish();

  async function keyringRun() {
    const smsRow = await d.waitFor('the SMS row', async () => visible('[data-test=sms-row]'), 15000).catch(() => false);
    check('code 202 shows the SMS row', smsRow);
    await d.click('[data-test=send-vcode]');
    check('the code is sent', await waitText('vcode', '验证码已发送'));
    const countdown = await d.exec(`return document.querySelector('[data-test=send-vcode]').innerText.trim()`);
    check('a 60 s countdown starts', /^(60|59|58)s$/.test(countdown), countdown);
    await d.type('input[data-test=qlm-vcode]', SMS_CODE);
    await d.click('[data-test=qlm-save]');
    check('the account is saved', await waitText('saved', '账号已保存，密码摘要已写入系统钥匙串'));
    const digest = spawnSync('secret-tool', ['lookup', 'service', 'vornale-qlm', 'account', `pwd_md5:${VENDOR_USER}`], { env, encoding: 'utf8' }).stdout;
    check('the keyring holds the password digest', digest === crypto.createHash('md5').update(VENDOR_PW).digest('hex'), digest);
    check('one account row', accountRows() === 1, accountRows());

    // The seat grid after the first full sync (the mute box answers after the probe gives up).
    await d.waitFor('the mute box', async () => visible('[data-test=box-unsynced]'), 30000).catch(() => false);
    await d.waitFor('the seats', async () => (await seatAttr(p1.deviceId, 3, 'data-kind')) === 'expired', 15000).catch(() => false);
    const counts = await d.exec(`return Object.fromEntries([...document.querySelectorAll('[data-test^="seat-box-"]')].map((b) => [b.getAttribute('data-test').slice(9), b.querySelectorAll('.seat').length]))`);
    check('p1xyz-2: 24 seats; rk3588 reported to slot 30: 30; the mute box 12',
      counts[p1.deviceId] === 24 && counts[rk.deviceId] === 30 && counts[muteId] === 12, counts);
    const tips = [await seatAttr(p1.deviceId, 1, 'title'), await seatAttr(p1.deviceId, 2, 'title')];
    check('永久授权 and 剩 3 天', tips[0].includes('永久授权') && tips[1].includes('剩 3 天'), tips);
    const boxText = (id) => d.exec(`const e = document.querySelector(arguments[0]); return e ? e.innerText : ''`, `[data-test="seat-box-${id}"]`);
    const strangerText = await boxText(stranger.deviceId);
    check('a box unknown to the vendor', strangerText.includes('查询失败：该盒子不在当前Quilmark账号下（或未开通授权）'), strangerText);
    const muteText = await boxText(muteId);
    check('a box whose device info hangs', muteText.includes('未取到盒子硬件 ID，无法查询云端授权'), muteText);
    const tiles = await d.exec(`return ['normal','expiring','expired','empty'].map((k) => Number(document.querySelector('[data-test=tile-' + k + '] .renew-tile__value').innerText))`);
    const seatCount = await d.exec(`return document.querySelectorAll('.seat').length`);
    check('the tiles add up', tiles.reduce((a, b) => a + b, 0) === seatCount && tiles[0] === 3 && tiles[1] === 1 && tiles[2] === 1, { tiles, seatCount });
    const first = (await selectedKeys()).sort();
    check('the first sync selects the expiring and expired seats', JSON.stringify(first) === JSON.stringify([`${p1.deviceId}#2`, `${p1.deviceId}#3`]), first);

    // Buying three seats of one box, one of them normal: confirmation, total, QR text, paid.
    await d.click('[data-test=select-none]');
    for (const slot of [2, 3, 4]) await toggleSeat(p1.deviceId, slot);
    const total = await d.exec(`return document.querySelector('[data-test=total-text]').innerText`);
    check('the total', total.includes('3 个坑位（1 台盒子）× 19.9 元 = 59.70 元'), total);
    await d.click('[data-test=buy]');
    await confirmBox();
    await d.waitFor('the QR image', async () => visible('[data-test=pay-qr]'), 15000);
    const amount = await d.exec(`return document.querySelector('[data-test=pay-amount]').innerText`);
    check('应付 12.3 元 for cash_pay "12.30"', amount.includes('应付 12.3 元'), amount);
    const paidText = await qrText();
    check('the QR reads as the vendor text', /^https:\/\/pay\.example\/o-\d+$/.test(paidText), paidText);
    const oid = paidText.split('/').pop();
    await sim.call('DELETE', '/vendor/requests');
    await sim.call('POST', '/vendor/account', { orderStates: { [oid]: '2' } });
    check('paid', await waitText('paid', '支付成功，坑位已更新'));
    const closed = await d.waitFor('the dialog to close', async () => !(await visible('[data-test=pay-qr]')), 10000).catch(() => false);
    check('the dialog closes', closed);
    check('the selection empties', (await selectedKeys()).length === 0, await selectedKeys());
    const normal = await d.waitFor('the seats to read normal', async () => {
      const kinds = await Promise.all([2, 3, 4].map((s) => seatAttr(p1.deviceId, s, 'data-kind')));
      return kinds.every((k) => k === 'normal') ? kinds : null;
    }, 15000).catch((e) => String(e));
    check('the seats read 正常', Array.isArray(normal), normal);
    const after = await vendorActions();
    check('the vendor log shows a seat listing and get_user_att',
      after.some((t) => String(t).includes('get_user_rabbet_list_v2')) && after.includes('get_user_att'), after);

    // A fresh page (the order interval is per page): the address picks one seat; a PNG code; abandoned.
    await sim.call('POST', '/vendor/account', { qrcodeForm: 'png' });
    await reload();
    await openRenew(`#/cloud/renew?host=${encodeURIComponent(p1.deviceId)}&slot=5`);
    const picked = await d.waitFor('the address pick', async () => {
      const k = await selectedKeys();
      return k.length ? k : null;
    }, 30000).catch(() => []);
    check('the address selects only its seat', JSON.stringify(picked) === JSON.stringify([`${p1.deviceId}#5`]), picked);
    const dropped = await d.waitFor('the query to go', async () => ((await hash()) === '#/cloud/renew' ? true : null), 5000).catch(() => false);
    check('the query is dropped', dropped, await hash());
    await d.waitFor('the packages', async () => visible('[data-test=package-7]'), 15000);
    const kept = await selectedKeys();
    check('the pick outlives the dropped query', JSON.stringify(kept) === JSON.stringify([`${p1.deviceId}#5`]), kept);
    // The page allows about one order a minute; on a fast run the buy button may still wait for it.
    const gate = await d.exec(`return document.querySelector('[data-test=buy-wrap]').getAttribute('title')`);
    if (gate) console.log(`waiting for the order gate: ${gate}`);
    await d.waitFor('the buy button', async () => d.exec(`return !document.querySelector('[data-test=buy]').disabled`), 70000);
    await d.click('[data-test=buy]');
    await confirmBox();
    await d.waitFor('the QR image', async () => visible('[data-test=pay-qr]'), 15000);
    const pngText = await qrText();
    check('a PNG code reads as its content', /^https:\/\/pay\.example\/o-\d+$/.test(pngText), pngText);
    await sim.call('POST', '/vendor/account', { orderStates: { [pngText.split('/').pop()]: '3' } });
    check('state 3: 已放弃付款', await waitText('abandoned', '已放弃付款'));

    // Another fresh page: a seat whose box has no hardware id.
    await freshPage();
    await toggleSeat(muteId, 1);
    await d.click('[data-test=buy]');
    check('a seat without a hardware id', await waitText('unmapped', '有 1 个坑位所在盒子未取到硬件 ID（可能离线），本次无法续费，请刷新后重试'));
    await toggleSeat(muteId, 1);
    // Refusals block ordering for a while, counted down by the page's one-second clock; each on a fresh page.
    for (const [code, toast, wait] of [
      [403, '平台已临时限制下单，请 10 分钟后再试', /^平台已临时限制下单，请 9 分 5\d 秒 后再试$/],
      [3013, '下单过于频繁，请约 1 分钟后再试', /^平台已临时限制下单，请 0 分 5\d 秒 后再试$/],
    ]) {
      if (code !== 403) await freshPage();
      await toggleSeat(p1.deviceId, 6);
      await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_order_v2', code, body: { code, msg: '下单过于频繁' } });
      await d.click('[data-test=buy]');
      await confirmBox();
      check(`${code} gives a toast`, await waitText(`the ${code} toast`, toast));
      const hover = await d
        .waitFor('the wait text', async () => {
          const title = await d.exec(`return document.querySelector('[data-test=buy-wrap]').getAttribute('title')`);
          return wait.test(title) ? title : null;
        }, 5000)
        .catch((e) => String(e));
      check(`and the hover text after ${code}`, hover.startsWith('平台'), hover);
    }
    await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_order_v2' });

    // Signing out clears the seats; the next sign-in starts the store once (one seat listing, as one refresh).
    const R = 'const R = window.__vornaleBoxes.renew();';
    const listings = async () => (await vendorActions()).filter((t) => String(t).includes('get_user_rabbet_list_v2')).length;
    const synced = () => d.waitFor('a sync', async () => d.exec(`${R} return !R.syncing && R.lastSyncAt > 0 && R.hostSeats.length > 0`), 30000);
    await d.waitFor('the page sync', async () => d.exec(`${R} return !R.syncing`), 30000);
    await sim.call('DELETE', '/vendor/requests');
    await d.click('[data-test=refresh]');
    await d.waitFor('the refresh to start', async () => (await listings()) > 0, 30000);
    await synced();
    const perSync = await listings();
    await d.click('[data-test=user-menu]');
    await d.waitFor('the user menu', async () => visible('[data-test=logout]'), 5000);
    await d.click('[data-test=logout]');
    await confirmBox();
    await d.waitFor('signed out', async () => (await hash()).startsWith('#/auth/login'), 15000);
    const cleared = await d.exec(`${R} return { seats: R.hostSeats.length, account: R.account, lastSyncAt: R.lastSyncAt }`);
    check('signing out clears the seats', cleared.seats === 0 && cleared.account === null && cleared.lastSyncAt === 0, cleared);
    await sim.call('DELETE', '/vendor/requests');
    await signIn();
    await synced();
    await sleep(3000);
    const again = await listings();
    check('the next sign-in starts the store once', again === perSync, { again, perSync });
  }
}

main();
