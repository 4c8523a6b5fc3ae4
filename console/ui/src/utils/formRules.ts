// Account checks of the sign-in pages.
export const isMainlandMobile = (s: string): boolean => /^1[3-9]\d{9}$/.test(s.trim());
export const isEmail = (s: string): boolean => /^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$/.test(s.trim());
export const isPhoneOrEmail = (s: string): boolean => isMainlandMobile(s) || isEmail(s);
export const MIN_PASSWORD = 6;
