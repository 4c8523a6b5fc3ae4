// When the vendor lets the next order through: after a refusal (403, 3013) and at most about one order a minute.
export const ORDER_INTERVAL_MS = 60_000;
export const BLOCK_403_MS = 600_000;
export const BLOCK_3013_MS = 60_000;

export interface GateWait {
  kind: 'blocked' | 'interval';
  minutes: number;
  seconds: number;
}

function remain(ms: number): { minutes: number; seconds: number } {
  const total = Math.ceil(ms / 1000);
  return { minutes: Math.floor(total / 60), seconds: total % 60 };
}

// null when an order may be placed now.
export function orderGate(now: number, blockedUntil: number, lastOrderAt: number): GateWait | null {
  if (now < blockedUntil) return { kind: 'blocked', ...remain(blockedUntil - now) };
  if (lastOrderAt > 0 && now - lastOrderAt < ORDER_INTERVAL_MS) return { kind: 'interval', ...remain(lastOrderAt + ORDER_INTERVAL_MS - now) };
  return null;
}

// The block a refused order sets, from its code; 0 for none.
export function blockAfterRefusal(code: string | null | undefined, now: number): number {
  if (code === '403') return now + BLOCK_403_MS;
  if (code === '3013') return now + BLOCK_3013_MS;
  return 0;
}
