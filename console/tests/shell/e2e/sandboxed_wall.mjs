// A simulated box with sandboxed (real) instances, shown on the devices page of a signed-in console, and the batch
// menu over all of its running instances: what the files run and the benches built on it share.
import { sleep } from './webdriver_client.mjs';

// A box on the next free address whose instances (slot 1, 2, … named by `names`) could all take their ports:
// other runs on this machine may hold an address's instance ports, so a box that clashes is left aside.
export async function sandboxedBox(sim, apiPort, names, extra = {}) {
  for (let i = 0; i < 6; i += 1) {
    const box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: Math.max(2, names.length), ...extra });
    const made = [];
    try {
      for (const [n, name] of names.entries()) made.push(await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: n + 1, name }));
      return { box, insts: made };
    } catch (e) {
      if (!String(e).includes('EADDRINUSE')) throw e;
      for (const m of made) await sim.call('DELETE', `/instances/${m.id}`).catch(() => undefined);
    }
  }
  throw new Error('no box address with free instance ports');
}

// The box as the console's only host, on the devices page, with a card for each of its `count` instances.
export async function showOnWall(d, box, apiPort, count) {
  const hosted = await d.run(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
  if (hosted.err !== undefined) throw new Error(hosted.err);
  await d.exec(`location.hash = '#/cloud/devices'`);
  await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
  await d.run(`await window.__vornaleBoxes.cloud().refreshAll();`);
  const card = `[data-slot-key="${box.deviceId}#N"]`;
  const slots = Array.from({ length: count }, (_, i) => i + 1);
  const shown = () => d.exec(`return arguments[1].every((s) => !!document.querySelector(arguments[0].replace('#N', '#' + s))) || null`, card, slots);
  if (!(await d.waitFor('the cards', shown, 5000).catch(() => null))) {
    // The wall shows a box's slots once the box is in the page's scope.
    const scopeBox = `[data-host-id="${box.deviceId}"] [data-test=scope-box] input`;
    await d.waitFor('the box in the scope tree', async () => d.exec(`return !!document.querySelector(arguments[0]) || null`, scopeBox), 20000);
    await d.click(scopeBox);
    await d.waitFor('the cards', shown, 30000);
  }
}

// Every card picked, then the batch menu's entry `key`.
export async function batchEntryOnAll(d, key) {
  const allText = () => d.exec(`return document.querySelector('[data-test=select-all]').innerText`);
  for (let i = 0; i < 3 && (await allText()) !== '全不选'; i += 1) {
    await d.click('[data-test=select-all]');
    await sleep(300);
  }
  const entry = `[data-test=action-menu] [data-key=${key}]`;
  for (let i = 0; i < 3 && !(await d.exec(`return !!document.querySelector(arguments[0])`, entry)); i += 1) {
    await d.click('[data-test=batch-menu]');
    await sleep(300);
  }
  await d.click(entry);
}

// WebDriver's send-keys on a file input: the file as a user gives it.
export async function giveFile(d, css, file) {
  return d.wd('POST', `/element/${await d.element(css)}/value`, { text: file });
}
