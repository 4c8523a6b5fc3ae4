// Typed access to the desktop shell's page API (window.__VORNALE__), with the fall-back outside the console.
export const DESKTOP_ONLY_TEXT = '仅桌面端可用';

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellWindowApi {
  label: string;
  setSize(width: number, height: number): Promise<void>;
  setFocus(): Promise<void>;
  close(): Promise<void>;
  innerSize(): Promise<{ width: number; height: number }>;
}

export interface ShellChannel<T> {
  id: number;
  onmessage: (message: T) => void;
}

interface ShellApi {
  core: {
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
    Channel: new <T>(onmessage?: (message: T) => void) => ShellChannel<T>;
    convertFileSrc(path: string): string;
  };
  event: {
    listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
    emit(event: string, payload?: unknown): Promise<void>;
    emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  };
  window: {
    getCurrentWindow(): ShellWindowApi;
    createWindow(label: string, options: Record<string, unknown>): Promise<ShellWindowApi>;
  };
  app: { getVersion(): Promise<string> };
  label: string;
  // How the console's web views paint: "cpu" where only a software OpenGL exists (no compositor to lean on).
  painting?: string;
}

declare global {
  interface Window {
    __VORNALE__?: ShellApi;
  }
}

function shell(): ShellApi {
  const api = window.__VORNALE__;
  if (!api) throw new Error(DESKTOP_ONLY_TEXT);
  return api;
}

export const isDesktop = (): boolean => typeof window !== 'undefined' && !!window.__VORNALE__;

export const paintsOnCpu = (): boolean => isDesktop() && window.__VORNALE__?.painting === 'cpu';

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop()) return Promise.reject(DESKTOP_ONLY_TEXT);
  return shell().core.invoke<T>(cmd, args);
}

// A per-call channel: its messages reach `handler` in the order the console sent them.
export function createChannel<T>(handler: (message: T) => void): ShellChannel<T> {
  return new (shell().core.Channel)<T>(handler);
}

export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  if (!isDesktop()) return Promise.resolve(() => {});
  return shell().event.listen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  if (!isDesktop()) return Promise.reject(DESKTOP_ONLY_TEXT);
  return shell().event.emit(event, payload);
}

export function createWindow(label: string, options: Record<string, unknown>): Promise<ShellWindowApi> {
  if (!isDesktop()) return Promise.reject(DESKTOP_ONLY_TEXT);
  return shell().window.createWindow(label, options);
}

export function getVersion(): Promise<string> {
  if (!isDesktop()) return Promise.resolve('');
  return shell().app.getVersion();
}

export const windowLabel = (): string => (isDesktop() ? shell().label : '');

// A control window's label: the box address with every character outside A-Z a-z 0-9 "-" replaced by "-",
// then "-" and the adb port.
export function controlWindowLabel(hostIp: string, adbPort: number): string {
  return 'cloud-control-' + hostIp.replace(/[^A-Za-z0-9-]/g, '-') + '-' + adbPort;
}

// Error strings of the console are plain texts; anything thrown becomes one.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
