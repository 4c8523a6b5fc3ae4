// Invite codes: the official code, or a friend code of 6 characters without 0, 1, I and O.
export const OFFICIAL_INVITE_CODE = 'vornale';
const FRIEND = '[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{6}';
const CODE = `(VORNALE|${FRIEND})(?![A-Z0-9])`;

export const isFriendCode = (s: string): boolean => new RegExp(`^${FRIEND}$`).test(s.trim().toUpperCase());
export const isValidInviteCode = (s: string): boolean =>
  s.trim().toUpperCase() === OFFICIAL_INVITE_CODE.toUpperCase() || isFriendCode(s);

const written = (code: string) => (code === 'VORNALE' ? OFFICIAL_INVITE_CODE : code);

// What a typed or pasted text fills in: the code it holds, else the text itself (trimmed).
export function normalizeInviteCode(text: string): string {
  const up = text.trim().toUpperCase();
  if (isValidInviteCode(up)) return written(up);
  for (const label of ['INVITECODE', '邀请码']) {
    const m = new RegExp(`${label}\\s*[=:：]\\s*${CODE}`).exec(up);
    if (m) return written(m[1]);
  }
  const loose = new RegExp(`(?<![A-Z0-9])${FRIEND}(?![A-Z0-9])`).exec(up);
  return loose ? loose[0] : text.trim();
}
