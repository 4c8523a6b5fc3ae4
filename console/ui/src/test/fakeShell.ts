// A stand-in for the console's page script: commands answered by a handler, channels and event listeners kept for
// the test, which sends events with `fire`.
import { vi } from 'vitest';

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export function installShell(handler: Handler, label = 'main') {
  const channels: { onmessage: (m: unknown) => void }[] = [];
  class Channel {
    id: number;
    onmessage: (m: unknown) => void;
    constructor(onmessage: (m: unknown) => void) {
      this.onmessage = onmessage;
      this.id = channels.push(this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => handler(cmd, args));
  const listeners = new Map<string, Set<(e: { event: string; id: number; payload: unknown }) => void>>();
  const listen = async (event: string, h: (e: { event: string; id: number; payload: unknown }) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)?.add(h);
    return () => listeners.get(event)?.delete(h);
  };
  const fire = (event: string, payload: unknown) => [...(listeners.get(event) ?? [])].forEach((h) => h({ event, id: 0, payload }));
  const listening = (event: string) => listeners.get(event)?.size ?? 0;
  (window as unknown as { __VORNALE__: unknown }).__VORNALE__ = {
    core: { invoke, Channel, convertFileSrc: (p: string) => p },
    event: { listen, emit: async () => {}, emitTo: async () => {} },
    window: {},
    app: { getVersion: async () => '0.1.7' },
    label,
  };
  return { invoke, channels, fire, listening };
}

export function removeShell() {
  delete (window as unknown as { __VORNALE__?: unknown }).__VORNALE__;
}

// A Pinia with the persistence plugin, installed in an app (plugins only run once installed).
export async function persistedPinia() {
  const { createApp } = await import('vue');
  const { createPinia, setActivePinia } = await import('pinia');
  const { persistPlugin } = await import('../utils/persist');
  const pinia = createPinia();
  pinia.use(persistPlugin);
  createApp({}).use(pinia);
  setActivePinia(pinia);
  return pinia;
}

// Element Plus keeps observers in reactive state, which the test DOM's observers do not allow; tests that do not
// depend on sizes or mutations replace them with ones that do nothing.
class NoObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

export function quietObservers() {
  const g = globalThis as Record<string, unknown>;
  g.MutationObserver = NoObserver;
  g.ResizeObserver = NoObserver;
}
