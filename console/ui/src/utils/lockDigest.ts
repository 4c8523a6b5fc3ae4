// The lock-screen password is kept as "<salt hex>:<SHA-256 hex of salt + password>", a new salt per lock.
const hex = (bytes: ArrayBuffer | Uint8Array) =>
  Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

async function digest(salt: string, password: string): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(salt + password)));
}

export async function protectLockPassword(password: string): Promise<string> {
  const salt = hex(crypto.getRandomValues(new Uint8Array(16)));
  return `${salt}:${await digest(salt, password)}`;
}

export async function verifyLockPassword(password: string, stored: string): Promise<boolean> {
  const colon = stored.indexOf(':');
  if (colon <= 0) return false;
  const salt = stored.slice(0, colon);
  const want = stored.slice(colon + 1);
  const got = await digest(salt, password);
  // Compare every character so the time does not depend on where they differ.
  let diff = got.length ^ want.length;
  for (let i = 0; i < got.length; i += 1) diff |= got.charCodeAt(i) ^ (want.charCodeAt(i) || 0);
  return diff === 0;
}
