// The page of a console started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>, reached through the web view's
// remote inspector instead of WebDriver, for benches that must watch the console without an automation session
// attached. Needs the WebSocket client of node --experimental-websocket.
import { sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

// Connects to the first page the inspector lists, waiting up to timeoutMs for one.
export async function inspectPage(port, timeoutMs) {
  const until = Date.now() + timeoutMs;
  let socketPath = null;
  while (!socketPath) {
    if (Date.now() > until) throw new Error('the inspector listed no page');
    const list = await fetch(`http://127.0.0.1:${port}/`).then((r) => r.text(), () => '');
    socketPath = /\/socket\/(\d+\/\d+\/WebPage)/.exec(list)?.[1] ?? null;
    if (!socketPath) await sleep(250);
  }
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket/${socketPath}`);
  let target = null;
  let nextId = 0;
  const waiting = new Map();
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.method === 'Target.targetCreated' && m.params.targetInfo.type === 'page') target = m.params.targetInfo.targetId;
    if (m.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(m.params.message);
    waiting.get(inner.id)?.(inner);
    waiting.delete(inner.id);
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('the inspector refused the connection'));
  });
  while (!target) {
    if (Date.now() > until) throw new Error('the inspector announced no page target');
    await sleep(50);
  }
  const call = (method, params) =>
    new Promise((resolve) => {
      nextId += 1;
      waiting.set(nextId, resolve);
      const message = JSON.stringify({ id: nextId, method, params });
      ws.send(JSON.stringify({ id: nextId, method: 'Target.sendMessageToTarget', params: { targetId: target, message } }));
    });
  // An expression's value (JSON-like values only); a thrown one becomes an error here.
  const evaluate = async (expression) => {
    const reply = await call('Runtime.evaluate', { expression, returnByValue: true });
    if (reply.error || reply.result?.wasThrown) throw new Error(`page: ${JSON.stringify(reply.error ?? reply.result.result)}`);
    return reply.result?.result?.value;
  };
  const waitFor = async (what, expression, ms) => {
    const end = Date.now() + ms;
    while (!(await evaluate(expression))) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(250);
    }
  };
  return { evaluate, waitFor, close: () => ws.close() };
}
