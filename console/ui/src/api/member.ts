// The member account operations of the sign-in pages.
import { MEMBER_BASE } from '../config';
import { bumpMemberGeneration, memberInvoke } from './bridge';
import { DESKTOP_ONLY_TEXT, invoke, isDesktop } from './desktop';

export type CodePurpose = 'REGISTER' | 'FORGET';

export interface MemberReply {
  token?: string;
  nickname?: string;
  loginName?: string;
  [key: string]: unknown;
}

function requireDesktop() {
  if (!isDesktop()) throw new Error(DESKTOP_ONLY_TEXT);
}

export async function sendCode(target: string, bizType: CodePurpose): Promise<void> {
  requireDesktop();
  await memberInvoke('auth_send_code', { baseUrl: MEMBER_BASE, target, bizType });
}

export async function register(target: string, code: string, password: string, inviteCode: string): Promise<MemberReply> {
  requireDesktop();
  const reply = await memberInvoke<MemberReply>('auth_register', { baseUrl: MEMBER_BASE, target, code, password, inviteCode });
  bumpMemberGeneration();
  return reply ?? {};
}

export async function login(target: string, password: string): Promise<MemberReply> {
  requireDesktop();
  const reply = await memberInvoke<MemberReply>('auth_login', { baseUrl: MEMBER_BASE, target, password });
  bumpMemberGeneration();
  return reply ?? {};
}

export async function resetPassword(target: string, code: string, newPassword: string): Promise<void> {
  requireDesktop();
  await memberInvoke('auth_forgot', { baseUrl: MEMBER_BASE, target, code, newPassword });
}

// Ends the console's member session; its answer does not matter.
export async function logout(token: string): Promise<void> {
  if (!isDesktop() || !token) return;
  await invoke('auth_logout', { baseUrl: MEMBER_BASE, token }).catch(() => undefined);
}
