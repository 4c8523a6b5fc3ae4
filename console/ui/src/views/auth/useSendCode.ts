// The send-code button of registration and password reset: refused for an invalid account, 60 s cooldown.
import { computed } from 'vue';
import { useI18n } from 'vue-i18n';
import { ElMessage } from 'element-plus';
import { sendCode, type CodePurpose } from '../../api/member';
import { displayText, errorMessage } from '../../api/errors';
import { useCountdown } from '../../utils/useCountdown';

export function useSendCode(purpose: CodePurpose, valid: (target: string) => boolean, invalidKey: string) {
  const { t } = useI18n();
  const cooldown = useCountdown();
  const label = computed(() => (cooldown.left.value > 0 ? `${cooldown.left.value}s` : t('register.sendCode')));
  async function send(target: string) {
    if (cooldown.left.value > 0) return;
    if (!valid(target)) {
      ElMessage.error(t(invalidKey));
      return;
    }
    try {
      await sendCode(target.trim(), purpose);
      ElMessage.success(t('register.codeSent'));
      cooldown.start(60);
    } catch (e) {
      ElMessage.error(displayText(errorMessage(e)));
    }
  }
  return { send, label, busy: computed(() => cooldown.left.value > 0) };
}
