#!/usr/bin/env node
// The device-profile pages in the real console's web view, run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/profiles/profiles_webview.mjs \
//     [--console build/console/src/vornale-console] [--profiles 100000] [--mb 4] [--runs 5] [--keys 20] [--editor 0]
// With a library of --profiles rows (written straight into its SQLite file): the page opened until its table
// is painted (goal ≤ 500 ms) and a bucket switch until the new rows are painted (goal ≤ 200 ms). Then the JSON
// editor on an env-heavy profile of --mb MB: opening it, 校验, 格式化, and the latency of each typed key from its
// keydown to the frame showing the character (goal ≤ 50 ms), typed at about 8 keys a second. Prints median
// and p90 in ms. Loopback only: the member service is the simulator's.
import path from 'node:path';
import { sleep } from '../../console/tests/shell/e2e/webdriver_client.mjs';
import { cpuSeconds, descendants } from '../process_cpu.mjs';
import { consoleSession, envHeavy, option, root } from './console_session.mjs';

const CONSOLE = path.resolve(option('console', path.join(root, 'build/console/src/vornale-console')));
const PROFILES = Number(option('profiles', '100000'));
const MB = Number(option('mb', '4'));
const RUNS = Number(option('runs', '5'));
const KEYS = Number(option('keys', '20'));
const EDITOR = option('editor', '1') !== '0';

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))].toFixed(1);
  return `median ${at(0.5).padStart(7)} ms   p90 ${at(0.9).padStart(7)} ms   (${s.length})`;
};
const report = (label, list) => console.log(`${label.padEnd(40)} ${stats(list)}`);

const { d, js, invoke, sql, driverProcess, end } = await consoleSession(CONSOLE, 'profiles-webview-bench-');
// CPU ms the web process used during a step: a figure the machine's load distorts far less than wall time.
const webPid = () => descendants(driverProcess.pid).find((p) => p.comm.startsWith('WebKitWebProces'))?.pid;
const webCpuMs = () => {
  const pid = webPid();
  return pid ? cpuSeconds(pid) * 1000 : NaN;
};
// Runs `action` in the page, then waits (frame by frame) until `cond` holds and for that frame's paint; answers
// the ms since the action began. The page keeps the figure and is polled: a script left waiting in the page
// across a route change never answers through the driver.
// `window.__pageAt` keeps the first frame at which the profiles page was in the document.
async function measure(action, cond, ms = 60000) {
  await js(`window.__measured = null;
    window.__pageAt = null;
    const cond = () => { ${cond} };
    const t0 = performance.now();
    const tick = () => {
      if (window.__pageAt === null && document.querySelector('[data-test=profiles-page]')) window.__pageAt = performance.now() - t0;
      return cond() ? setTimeout(() => (window.__measured = performance.now() - t0), 0) : requestAnimationFrame(tick);
    };
    ${action};
    requestAnimationFrame(tick);`);
  return d.waitFor('the measured step', async () => js('return window.__measured'), ms).catch(async (e) => {
    const state = await js(`return [document.querySelector('.profiles-bucket.is-active')?.dataset.test, [...document.querySelectorAll('[data-test^="profile-row-"]')].slice(0, 3).map((r) => r.dataset.test)]`);
    throw new Error(`${e.message} (${action}; page: ${JSON.stringify(state)})`);
  });
}

try {
  // The library's rows: V2 profiles and packs over Android 10–17, with varied use counts.
  sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PROFILES})
       INSERT INTO real_profile (id, kind, name, tags, source, android_ver, brand, model, custom_json, payload_format,
                                 use_count, enabled, created_at, updated_at, fingerprint)
       SELECT printf('bench-%08d', i), CASE WHEN i % 5 = 0 THEN 'v3_pack' ELSE 'v2_param' END, printf('profile-%06d', i), '[]',
              'manual', 10 + i % 8, 'samsung', 'SM-S901U',
              CASE WHEN i % 5 = 0 THEN NULL ELSE printf('{"imei":"35298147%07d"}', i) END,
              CASE WHEN i % 5 = 0 THEN NULL ELSE 'json' END,
              i % 97, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00', printf('fp-%08d', i)
       FROM n;`,
  );
  console.log(`library of ${PROFILES} profiles`);

  // The commands behind the page alone, answered through the bridge.
  const commands = { profile_list: [], profile_bucket_stats: [] };
  for (let i = 0; i < RUNS; i += 1) {
    for (const bucket of ['all', 'and12']) {
      const r = await d.run(
        `const t = {};
         for (const [name, a] of [['profile_list', { query: { bucket: arguments[0], sort: 'useCount', dir: 'desc', page: 1, pageSize: 50, includeDisabled: true } }], ['profile_bucket_stats', {}]]) {
           const t0 = performance.now();
           await window.__VORNALE__.core.invoke(name, a);
           t[name] = performance.now() - t0;
         }
         return t;`,
        bucket,
      );
      for (const k of Object.keys(commands)) commands[k].push(r.ok[k]);
    }
  }
  for (const [k, list] of Object.entries(commands)) report(`${k} (bridge round trip)`, list);
  const openPage = [];
  const pageShown = [];
  const openCpu = [];
  const switchCpu = [];
  const switchBucket = [];
  for (let i = 0; i < RUNS; i += 1) {
    await js(`location.hash = '#/cloud/devices'`);
    await d.waitFor('away from the profiles page', async () => js(`return !document.querySelector('[data-test=profiles-page]')`), 30000);
    await sleep(500);
    let cpu0 = webCpuMs();
    openPage.push(await measure(`location.hash = '#/cloud/profiles'`, `return document.querySelectorAll('[data-test^="profile-row-"]').length >= 50;`));
    openCpu.push(webCpuMs() - cpu0);
    pageShown.push(await js('return window.__pageAt'));
    for (const key of ['and12', 'v2_param', 'and15', 'all']) {
      await sleep(300);
      const first = `document.querySelector('[data-test^="profile-row-"]')?.dataset.test`;
      const before = await js(`return ${first}`);
      cpu0 = webCpuMs();
      switchBucket.push(
        await measure(
          `document.querySelector('[data-test="bucket-${key}"]').click()`,
          `const f = ${first}; return !!f && f !== ${JSON.stringify(before)} && document.querySelector('[data-test="bucket-${key}"]').classList.contains('is-active');`,
        ),
      );
      switchCpu.push(webCpuMs() - cpu0);
    }
  }
  report('page opened, table painted', openPage);
  report('  web process CPU in it', openCpu);
  report('  of which: page in the document', pageShown);
  report('bucket switch, rows painted', switchBucket);
  report('  web process CPU in it', switchCpu);

  if (EDITOR) {
    // The editor on the heavy profile, made the first row (highest use count).
    const text = envHeavy(MB * 1024 * 1024);
    const made = await invoke('profile_upsert_v2', { input: { name: 'heavy', tags: [], source: 'manual', customJson: text, payloadFormat: 'json', importExt: 'json', androidVer: 0 } });
    sql(`UPDATE real_profile SET use_count = 100000 WHERE id = '${made.id}'`);
    console.log(`editor on a profile of ${(text.length / 1048576).toFixed(2)} MB`);
    const opening = [];
    const checking = [];
    const formatting = [];
    const keys = [];
    for (let i = 0; i < RUNS; i += 1) {
      await js(`location.hash = '#/cloud/devices'`);
      await d.waitFor('away', async () => js(`return !document.querySelector('[data-test=profiles-page]')`), 30000);
      await js(`location.hash = '#/cloud/profiles'`);
      await d.waitFor('the heavy row', async () => js(`return !!document.querySelector('[data-test="profile-row-heavy"]')`), 60000);
      await sleep(300);
      opening.push(
        await measure(
          `document.querySelector('[data-test="profile-row-heavy"]').closest('tr').querySelector('[data-test=row-edit]').click()`,
          `return !!document.querySelector('[data-test=editor-ok]') && !!document.querySelector('[data-test=json-editor] .cm-line');`,
        ),
      );
      await sleep(500);
      const messages = await js(`return document.querySelectorAll('.el-message').length`);
      checking.push(await measure(`document.querySelector('[data-test=editor-check]').click()`, `return document.querySelectorAll('.el-message').length > ${messages};`));
      await sleep(500);
      formatting.push(await measure(`document.querySelector('[data-test=editor-format]').click()`, `return document.body.innerText.includes('已格式化（键序保持不变）');`));
      await sleep(800);
      // Typing: the cursor inside the IMEI string of the first lines, one key every 120 ms.
      await js(`window.__keyLatency = [];
        const content = document.querySelector('[data-test=json-editor] .cm-content');
        const line = [...content.querySelectorAll('.cm-line')].find((l) => l.textContent.includes('352981470000014'));
        const node = [...line.childNodes].flatMap((n) => (n.nodeType === 3 ? [n] : [...n.childNodes])).find((n) => n.nodeType === 3 && n.textContent.includes('3529814'));
        content.focus();
        const r = document.createRange();
        r.setStart(node, node.textContent.indexOf('3529814') + 3);
        r.collapse(true);
        const s = getSelection(); s.removeAllRanges(); s.addRange(r);
        if (window.__keyHook) window.removeEventListener('keydown', window.__keyHook, { capture: true });
        window.__keyHook = (e) => {
          if (e.key !== '7') return;
          const t0 = performance.now();
          const before = content.textContent.split('7').length;
          const tick = () => (content.textContent.split('7').length > before ? setTimeout(() => window.__keyLatency.push(performance.now() - t0), 0) : requestAnimationFrame(tick));
          requestAnimationFrame(tick);
        };
        window.addEventListener('keydown', window.__keyHook, { capture: true });`);
      await sleep(300);
      const acts = [];
      for (let k = 0; k < KEYS; k += 1) acts.push({ type: 'keyDown', value: '7' }, { type: 'keyUp', value: '7' }, { type: 'pause', duration: 120 });
      await d.wd('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: acts }] });
      await sleep(1500);
      keys.push(...(await js('return window.__keyLatency')));
      await js(`[...document.querySelectorAll('[data-test=json-editor-dialog] button')].find((b) => b.innerText.trim() === '取消').click()`);
      await d.waitFor('the editor to close', async () => js(`return !document.querySelector('[data-test=json-editor] .cm-content') || document.querySelector('[data-test=json-editor] .cm-content').offsetParent === null`), 30000);
    }
    report('editor opened, text and ✓ painted', opening);
    report('校验, message painted', checking);
    report('格式化, message painted', formatting);
    report('keystroke to painted character', keys);
  }
} finally {
  await end();
}
