// Validation of the registration form (texts from the message tables).
import type { FormRules } from 'element-plus';
import { isMainlandMobile, MIN_PASSWORD } from '../../../utils/formRules';

type T = (key: string, named?: Record<string, unknown>) => string;
type Check = (rule: unknown, value: unknown, done: (e?: Error) => void) => void;

const check =
  (ok: (v: string) => boolean, message: () => string): Check =>
  (_r, value, done) =>
    ok(String(value ?? '')) ? done() : done(new Error(message()));

export function registerRules(t: T, password: () => string, validInvite: (s: string) => boolean, official: string): FormRules {
  return {
    inviteCode: [
      { required: true, message: t('register.rule.inviteCodeRequired'), trigger: 'blur' },
      { validator: check(validInvite, () => t('register.rule.inviteCodeFormat', { code: official })), trigger: 'blur' },
    ],
    target: [
      { required: true, message: t('register.rule.phoneFormat'), trigger: 'blur' },
      { validator: check(isMainlandMobile, () => t('register.rule.phoneFormat')), trigger: 'blur' },
    ],
    code: [{ required: true, message: t('register.placeholder.code'), trigger: 'blur' }],
    password: [
      { required: true, message: t('register.placeholder.password'), trigger: 'blur' },
      { validator: check((v) => v.length >= MIN_PASSWORD, () => t('register.rule.passwordLength')), trigger: 'blur' },
    ],
    confirmPassword: [
      { required: true, message: t('register.rule.confirmPasswordRequired'), trigger: 'blur' },
      { validator: check((v) => v === password(), () => t('register.rule.passwordMismatch')), trigger: 'blur' },
    ],
    agreement: [
      {
        validator: (_r: unknown, v: unknown, done: (e?: Error) => void) => (v ? done() : done(new Error(t('register.rule.agreementRequired')))),
        trigger: 'change',
      },
    ],
  };
}
