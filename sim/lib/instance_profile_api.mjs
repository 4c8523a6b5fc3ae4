// Device-identity writes on the instance API: POST /modifydev cmd=15 (identity JSON `custom` and device data
// `dev_data`, urlencoded or multipart) and GET /modifydev?cmd=9&data=<raw text>. Each instance keeps its last
// write for the control API; the log entry carries the decoded fields.
const lastWrites = new WeakMap(); // instance (or record API) -> its last accepted write

// A route fault answers in place of the instance: nothing is written then.
const faulted = (inst) => {
  const k = inst.apiRoutes?.get('/modifydev') || {};
  return !!(k.status || k.html || k.badEnvelope || k.body !== undefined);
};

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

function formFields(req, body, parseMultipart) {
  const type = String(req.headers['content-type'] || '');
  if (/multipart\/form-data/i.test(type)) {
    return Object.fromEntries(parseMultipart(body, type).filter((p) => p.name).map((p) => [p.name, p.data.toString('utf8')]));
  }
  return Object.fromEntries(new URLSearchParams(body.toString('utf8')));
}

// Answers {status, reply} for the routes above (filling `entry` for the log), or null for any other request.
export function profileWrite(inst, req, url, body, entry, parseMultipart) {
  if (url.pathname !== '/modifydev') return null;
  const cmd = req.method === 'POST' ? formFields(req, body, parseMultipart) : Object.fromEntries(url.searchParams);
  if (req.method === 'GET' && cmd.cmd === '9') {
    const text = cmd.data ?? '';
    Object.assign(entry, { cmd: '9', data: text });
    if (!faulted(inst)) lastWrites.set(inst, { kind: 'raw', text, at: Date.now() });
    return { status: 200, reply: { code: 200, msg: 'success', data: null } };
  }
  if (req.method !== 'POST' || cmd.cmd !== '15') return null;
  Object.assign(entry, { cmd: '15', custom: cmd.custom, dev_data: cmd.dev_data });
  let custom;
  let devData;
  try {
    custom = JSON.parse(cmd.custom ?? '');
  } catch {
    custom = undefined;
  }
  if (!isObject(custom)) return { status: 200, reply: { code: 400, msg: 'custom must be a JSON object' } };
  try {
    devData = cmd.dev_data === undefined ? undefined : JSON.parse(cmd.dev_data);
  } catch {
    return { status: 200, reply: { code: 400, msg: 'dev_data must be JSON' } };
  }
  if (!faulted(inst)) lastWrites.set(inst, { kind: 'identity', custom, customText: cmd.custom, devData, devDataText: cmd.dev_data, at: Date.now() });
  return { status: 200, reply: { code: 200, msg: 'success', data: null } };
}

export const lastProfileWrite = (inst) => lastWrites.get(inst) ?? null;
