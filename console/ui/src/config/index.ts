// Fixed facts of the interface shared by stores, router and pages.
export const SYSTEM_NAME = 'Vornale';
export const HOME_PATH = '/cloud/devices';
export const LOGIN_PATH = '/auth/login';
// The console sends member requests to its own configured base whatever this says; the pages pass it along
// because every member command takes a `baseUrl`.
export const MEMBER_BASE = 'https://member.vornale.example/backend/';
// The product web site behind the sign-in panel's cloud-phone entry.
export const PRODUCT_SITE = 'https://www.vornale.example/';
export const DEFAULT_VERSION = '0.1.7';
// Persisted stores live under "sys-v" + namespace + "-" + store key.
export const STORE_NAMESPACE = '3.0.2';
export const AUTH_TOKEN_KEY = 'vornale-auth-token';
export const THEME_KEY = 'sys-theme';
export const LAST_USER_KEY = 'sys-last-user-id';
export const RESPONSIVE_MENU_KEY = 'sys-responsive-menu-type';
export const ROUTER_RELOAD_KEY = 'vornale:router-reload-at';
export const IFRAME_ROUTES_KEY = 'iframeRoutes';
export const AUTH_EXPIRED_EVENT = 'vornale:auth-expired';
