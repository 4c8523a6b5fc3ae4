// A box's phone models: POST /android/switchModel {name, modelId?, localModel?, countryCode?} gives a V3 container
// another model (stored on its record; the local model must be in the box's local model list; V2 containers are
// refused), and an imported model pack joins the local model list.
// Knobs (box android knobs): importSuffix (false: an import is listed under its file name and the reply names it;
// true: it is listed as "<name>_<n>", the next free n, and the reply names nothing, as boxes that keep an earlier
// pack of that name do).
export const SWITCH_MODEL_PATH = '/android/switchModel';

export class BoxModels {
  constructor(android) {
    this.android = android;
    this.importSuffix = false;
  }

  handles(method, url) {
    return url.pathname === SWITCH_MODEL_PATH && method === 'POST';
  }

  setKnobs(body) {
    if (body.importSuffix !== undefined) this.importSuffix = !!body.importSuffix;
  }

  get localModels() {
    return this.android.life.knobs.localModels;
  }

  switchModel(body) {
    const rec = this.android.records.find((r) => r.name === body.name);
    if (!rec) return { code: 404, msg: `no instance ${body.name}` };
    if (rec.androidType === 'V2') return { code: 400, msg: 'V2 云机不支持切换机型' };
    const local = body.localModel ? String(body.localModel) : '';
    if (local && !this.localModels.some((m) => m.name === local)) return { code: 400, msg: `本地机型不存在：${local}` };
    if (!local && body.modelId === undefined) return { code: 400, msg: '缺少机型' };
    if (local) {
      rec.localModel = local;
    } else {
      rec.modelId = String(body.modelId);
      delete rec.localModel;
    }
    if (body.countryCode) rec.countryCode = String(body.countryCode);
    return { code: 200, msg: 'success', data: null };
  }

  // Called with the pack's name (its file name without ".zip"); answers the reply's data.
  imported(name) {
    if (!this.importSuffix) {
      if (!this.localModels.some((m) => m.name === name)) this.localModels.push({ name });
      return { name };
    }
    let n = 1;
    while (this.localModels.some((m) => m.name === `${name}_${n}`)) n++;
    this.localModels.push({ name: `${name}_${n}` });
    return {};
  }
}
