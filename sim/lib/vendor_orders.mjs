// Renewal orders at the simulated vendor: the payment code (a payment address as text, or that address as a
// Base64 PNG drawn by Debian's qrencode) and paying an order, which moves its seats' expiry on by the package's
// days and makes them normal again.
import { execFileSync } from 'node:child_process';

const DAY_S = 86400;

export function paymentText(oid) {
  return `https://pay.example/${oid}`;
}

// The payment code in the requested form: "text" (default) or "png".
export function paymentCode(oid, form) {
  const text = paymentText(oid);
  if (form !== 'png') return text;
  return execFileSync('qrencode', ['-t', 'PNG', '-o', '-', '-m', '2', '-s', '4', text]).toString('base64');
}

const pad = (n) => String(n).padStart(2, '0');
function localText(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// The expiry as milliseconds, or null when it does not read as local time.
function expiryMs(extime) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?: (\d{2}):(\d{2}):(\d{2}))?$/.exec(String(extime ?? ''));
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0)).getTime();
}

// Extends every seat of the order ({rabbet: [slot, …]} as JSON text) by `days`: from its expiry when that is
// still ahead, else from now. Boxes the account does not hold are left alone.
export function extendSeats(boxes, rabbetJson, days, now = Date.now()) {
  let targets;
  try {
    targets = JSON.parse(rabbetJson);
  } catch {
    return 0;
  }
  let extended = 0;
  for (const [rabbet, slots] of Object.entries(targets || {})) {
    const box = boxes.find((b) => b && b.rabbet === rabbet);
    if (!box || !Array.isArray(slots)) continue;
    box.child = box.child || {};
    for (const slot of slots) {
      const old = box.child[slot] || {};
      const from = Math.max(now, expiryMs(old.extime) ?? 0);
      const until = from + days * DAY_S * 1000;
      box.child[slot] = { ...old, state: 0, extime: localText(until), utime: Math.round((until - now) / 1000) };
      extended += 1;
    }
  }
  return extended;
}
