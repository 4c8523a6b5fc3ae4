// After a successful sign-in or registration: the token and the member's info are kept.
import type { MemberReply } from '../../api/member';
import { useUserStore } from '../../store/modules/user';

export function startSession(reply: MemberReply): void {
  const user = useUserStore();
  user.setToken(String(reply.token));
  user.setUserInfo({
    ...user.info,
    userId: 1,
    userName: String(reply.nickname || reply.loginName || ''),
    email: String(reply.loginName ?? ''),
  });
  user.setLoginStatus(true);
}
