// The vendor's account API behind the vendor web host: form posts to /api/api.php (type, data, lang) and the
// seat listing at /pc/ajax.php?c=index&a=get_user_rabbet_list_v2. Users sign in with the MD5 of their
// password (some only with an SMS code), get a token, and read balance, packages, boxes with their seats and
// orders. Tests set the state through the control API and read every request's pairs and parsed data.
import crypto from 'node:crypto';
import { extendSeats, paymentCode } from './vendor_orders.mjs';

export const SMS_CODE = '246810';
const EXPIRED = { code: 3030, msg: '登录已失效' };

// The form body's pairs, in order, decoded.
export function formPairs(text) {
  if (!text) return [];
  return text.split('&').map((p) => {
    const eq = p.indexOf('=');
    const dec = (s) => decodeURIComponent(s.replace(/\+/g, ' '));
    return eq < 0 ? [dec(p), ''] : [dec(p.slice(0, eq)), dec(p.slice(eq + 1))];
  });
}

const md5 = (s) => crypto.createHash('md5').update(s, 'utf8').digest('hex');

export class VendorAccount {
  constructor() {
    this.reset();
  }

  reset() {
    this.users = new Map(); // uname -> {pwd (digest), uid, spid, stime, score, sms, token}
    this.tokens = new Map(); // token -> uname
    this.vkeys = new Map(); // vkey -> phone
    this.packages = [];
    this.boxes = []; // raw box elements {rabbet, snum, notes, child}
    this.orders = new Map(); // oid -> raw order status
    this.orderData = null; // merged into every get_order_v2 answer
    this.listing = {}; // count (any JSON, or absent), repeatPages, endless
    this.always3030 = false;
    this.qrcodeForm = 'text'; // get_order_v2's qrcode: "text" (payment address) or "png" (Base64 PNG of it)
    this.seq = 0;
  }

  // Control: {reset, users: [{uname, password, uid, spid, stime, score, sms, token}], packages, boxes,
  // generateBoxes, orders: {oid: {...}}, orderData, listing, always3030, expireTokens, qrcodeForm,
  // orderStates: {oid: state} (state "2" pays: the order's seats move on by its package's days)}.
  configure(body) {
    if (body.reset) this.reset();
    for (const u of body.users || []) {
      const { uname, password, ...rest } = u;
      this.users.set(uname, { uid: `u-${uname}`, spid: `sp-${uname}`, ...rest, pwd: md5(password) });
    }
    if (body.packages !== undefined) this.packages = body.packages;
    if (body.boxes !== undefined) this.boxes = body.boxes;
    if (body.generateBoxes !== undefined) {
      this.boxes = [];
      for (let i = 0; i < body.generateBoxes; i++) {
        this.boxes.push({ rabbet: `g${i}`, snum: `S${i}`, notes: '', child: { 1: { state: 1, extime: '2027-01-01', utime: i } } });
      }
    }
    for (const [oid, o] of Object.entries(body.orders || {})) this.orders.set(oid, o);
    if (body.orderData !== undefined) this.orderData = body.orderData;
    if (body.listing !== undefined) this.listing = body.listing;
    if (body.always3030 !== undefined) this.always3030 = !!body.always3030;
    if (body.expireTokens) this.tokens.clear();
    if (body.qrcodeForm !== undefined) this.qrcodeForm = body.qrcodeForm;
    for (const [oid, state] of Object.entries(body.orderStates || {})) this.setOrderState(oid, state);
    return { ok: true };
  }

  setOrderState(oid, state) {
    const o = this.orders.get(oid);
    if (!o) throw Object.assign(new Error(`no order ${oid}`), { status: 404 });
    const paying = String(state) === '2' && o.state !== '2';
    o.state = String(state);
    if (!paying) return;
    const pkg = this.packages.find((p) => p && String(p.id) === String(o.pinfo?.package));
    extendSeats(this.boxes, o.rabbet, Number(pkg?.day) || 0);
  }

  authed(data) {
    if (this.always3030) return null;
    const uname = this.tokens.get(String(data.token ?? ''));
    return uname === undefined ? null : this.users.get(uname);
  }

  // The envelope for an action call.
  action(type, data) {
    switch (type) {
      case 'login': return this.login(data);
      case 'get_phone_vcode': {
        const vkey = `vk-${++this.seq}`;
        this.vkeys.set(vkey, String(data.phone ?? ''));
        return { code: 200, msg: 'ok', data: { vkey } };
      }
      case 'get_user_att': {
        const user = this.authed(data);
        if (!user) return EXPIRED;
        return { code: 200, msg: 'ok', data: user.score === undefined ? {} : { score: user.score } };
      }
      case 'get_package':
        if (!this.authed(data)) return EXPIRED;
        return { code: 200, msg: 'ok', data: this.packages };
      case 'get_order_v2': {
        if (!this.authed(data)) return EXPIRED;
        const oid = `o-${++this.seq}`;
        this.orders.set(oid, { id: oid, state: '0', price: data.money, utime: '0', rabbet: data.rabbet, pinfo: { package: data.package } });
        return { code: 200, msg: 'ok', data: { oid, qrcode: paymentCode(oid, this.qrcodeForm), cash_pay: Number(data.money), paytype: data.paytype, ...(this.orderData || {}) } };
      }
      case 'query_order': {
        if (!this.authed(data)) return EXPIRED;
        const o = this.orders.get(String(data.id ?? ''));
        return o ? { code: 200, msg: 'ok', data: o } : { code: 404, msg: '订单不存在' };
      }
      default:
        return { code: 400, msg: `unknown type ${type}` };
    }
  }

  login(data) {
    const user = this.users.get(String(data.uname ?? ''));
    if (!user || user.pwd !== data.pwd) return { code: 3002, msg: '账号或密码错误' };
    if (user.sms && !(this.vkeys.has(data.vkey) && data.vcode === SMS_CODE)) return { code: 202, msg: '请输入短信验证码' };
    const token = `tk-${++this.seq}`;
    this.tokens.set(token, data.uname);
    const out = { token, uid: user.uid, spid: user.spid };
    if ('token' in user) out.token = user.token; // a fixed token form (number, null, "")
    if ('stime' in user) out.stime = user.stime;
    return { code: 200, msg: 'ok', data: out };
  }

  // The seat listing: the whole account page by page, or one box by its id.
  list(pairs) {
    const p = Object.fromEntries(pairs);
    if (!this.authed(p)) return EXPIRED;
    if (p.rabbet !== undefined) {
      return { code: 200, msg: 'ok', count: 1, data: this.boxes.filter((b) => b && b.rabbet === p.rabbet) };
    }
    const page = Math.max(1, parseInt(p.page, 10) || 1);
    const limit = Math.max(1, parseInt(p.limit, 10) || 20);
    let data;
    if (this.listing.endless) {
      data = [];
      for (let i = 0; i < limit; i++) data.push({ rabbet: `e${page}-${i}`, snum: '', notes: '', child: {} });
    } else {
      const from = this.listing.repeatPages ? 0 : (page - 1) * limit;
      data = this.boxes.slice(from, from + limit);
    }
    const out = { code: 200, msg: 'ok', data };
    if ('count' in this.listing) out.count = this.listing.count;
    else if (!this.listing.endless) out.count = this.boxes.length;
    return out;
  }
}
