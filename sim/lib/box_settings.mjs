// A box's container settings: POST /android/modifyInfo {name, doboxWidth?, doboxHeight?, doboxDpi?, doboxFps?,
// dns?, mgenable?, gmsenable?, restart?} stores the given fields on the record; with restart the record goes
// through "restarting" back to "running" after `restartMs` (knob, default 300). V2 containers are refused.
// The request is in the box's request log as every request is.
const FIELDS = ['doboxWidth', 'doboxHeight', 'doboxDpi', 'doboxFps', 'dns', 'mgenable', 'gmsenable'];
export const MODIFY_PATH = '/android/modifyInfo';

export class BoxSettings {
  constructor(android) {
    this.android = android;
    this.restartMs = 300;
  }

  handles(method, url) {
    return url.pathname === MODIFY_PATH && method === 'POST';
  }

  setKnobs(body) {
    if (body.restartMs !== undefined) this.restartMs = Number(body.restartMs);
  }

  modify(body) {
    const rec = this.android.records.find((r) => r.name === body.name);
    if (!rec) return { code: 404, message: `no instance ${body.name}` };
    if (rec.androidType === 'V2') return { code: 400, message: 'V2 镜像不支持修改云机配置' };
    for (const k of FIELDS) if (body[k] !== undefined) rec[k] = String(body[k]);
    if (body.restart === true && rec.status === 'running') {
      rec.status = 'restarting';
      setTimeout(() => {
        if (rec.status === 'restarting') rec.status = 'running';
      }, this.restartMs);
    }
    return { code: 200, msg: 'success', data: null };
  }
}
