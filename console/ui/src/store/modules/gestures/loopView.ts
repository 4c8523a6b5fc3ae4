// The view of a loop shared by the page-side runner and the console loop client.
export type LoopPhase = 'idle' | 'preparing' | 'running' | 'paused' | 'stopped' | 'failed';

export interface LoopRow {
  machine: string;
  label: string;
  phase: string;
  round: number;
  nextInMs: number;
  lastSample: string;
  fails: number;
  message: string;
  nextRounds?: unknown[];
}

export interface LoopView {
  phase: LoopPhase;
  rows: LoopRow[];
  done: number;
  total: number;
  message: string;
  logs: string[];
}

export interface LoopDevice {
  hostIp: string;
  machine: string;
  label?: string;
}

export const emptyView = (): LoopView => ({ phase: 'idle', rows: [], done: 0, total: 0, message: '', logs: [] });

export const queuedRow = (d: LoopDevice): LoopRow => ({ machine: d.machine, label: d.label || d.machine, phase: 'queued', round: 0, nextInMs: 0, lastSample: '', fails: 0, message: '' });

export const isLive = (phase: string): boolean => phase === 'preparing' || phase === 'running' || phase === 'paused';

export const NO_TARGETS = '没有可用的目标云机';
