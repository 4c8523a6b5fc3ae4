// The computer keyboard as an input method on one or more instances: deploys, texts, keys and restores run one
// at a time on a chain, and a text whose delivery is unknown is kept (never resent) until the user confirms.
// Texts that wait on the chain behind a send for the same devices, with nothing else between them, join into one
// send: typing faster than the console answers costs one send per answer rather than one per pause.
import { invoke, isDesktop } from '../../api/desktop';

export type KeyboardPhase = 'off' | 'preparing' | 'waiting' | 'ready' | 'partial' | 'interrupted' | 'restoring' | 'restore-failed';

export interface KeyboardState {
  phase: KeyboardPhase;
  ready: number;
  total: number;
  failed: string[];
  hasUnconfirmedText: boolean;
}

export const KEYBOARD_DESKTOP_ONLY_TEXT = '直通键盘需要桌面客户端（浏览器预览没有 ADB 通道）';
export const RESTORE_UNCONFIRMED_TEXT = '恢复未确认，将自动重试';

export const PHASE_TEXT: Record<KeyboardPhase, string> = {
  off: '电脑键盘输入已关闭',
  preparing: '正在准备电脑键盘输入…',
  waiting: '点云机输入框后，用电脑输入法打字',
  ready: '电脑键盘输入已开启',
  partial: '部分设备未就绪或恢复待确认',
  interrupted: '输入未确认，已暂停；请先检查云机画面',
  restoring: '正在恢复云机键盘…',
  'restore-failed': '键盘恢复未完成，将自动重试',
};

export const phaseText = (s: KeyboardState): string =>
  PHASE_TEXT[s.phase] + (s.total > 1 ? ` · 已就绪 ${s.ready}/${s.total} 台` : '');

interface Reply {
  ok?: boolean;
  failed?: { device: string; error: string }[];
}

export type Caller = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

const desktopCall: Caller = <T>(cmd: string, args: Record<string, unknown>) =>
  isDesktop() ? invoke<T>(cmd, args) : Promise.reject(KEYBOARD_DESKTOP_ONLY_TEXT);

const CERTAIN_NON_DELIVERY = ['no-editor', 'ime-service-not-running', 'editor-rejected'];

function splitKey(key: string): { adbHost: string; adbPort: string } {
  const i = key.lastIndexOf(':');
  return { adbHost: key.slice(0, i), adbPort: key.slice(i + 1) };
}

const unique = (list: string[]): string[] => Array.from(new Set(list));
const sameList = (a: string[], b: string[]): boolean => a.length === b.length && a.every((x, i) => x === b[i]);

export class KeyboardSession {
  readonly id: string;
  private chain: Promise<unknown> = Promise.resolve();
  private acquired = new Set<string>();
  private pendingRestore = new Set<string>();
  private closing = false;
  private preparing = false;
  private blocked = false;
  private devices: string[] = [];
  readonly unconfirmed: string[] = [];
  // The last work on the chain when it is a text that has not started: later texts for its devices join it.
  private waitingText: { text: string; devices: string[]; result: Promise<boolean> } | null = null;
  state: KeyboardState = { phase: 'off', ready: 0, total: 0, failed: [], hasUnconfirmedText: false };

  constructor(
    private readonly onState: (s: KeyboardState) => void,
    private readonly call: Caller = desktopCall,
  ) {
    this.id = crypto.randomUUID();
  }

  get isClosing(): boolean {
    return this.closing;
  }

  private publish(next: Partial<KeyboardState>): void {
    const s = { ...this.state, ...next };
    if (this.closing && s.phase !== 'off' && s.phase !== 'restore-failed') s.phase = 'restoring';
    s.hasUnconfirmedText = this.unconfirmed.length > 0;
    this.state = s;
    this.onState({ ...s, failed: [...s.failed] });
  }

  private queue<T>(work: () => Promise<T>): Promise<T> {
    this.waitingText = null;
    const run = this.chain.then(work, work);
    this.chain = run.catch(() => {});
    return run;
  }

  updateTargets(devices: string[]): Promise<boolean> {
    return this.queue(() => this.sync(unique(devices)));
  }

  private async sync(list: string[]): Promise<boolean> {
    if (this.closing) return false;
    this.devices = list;
    this.preparing = true;
    this.publish({ phase: 'preparing', total: list.length });
    const leaving = unique([...this.acquired, ...this.pendingRestore]).filter((d) => !list.includes(d));
    const joining = list.filter((d) => !this.acquired.has(d));
    const failed: string[] = [];
    await Promise.all([
      ...leaving.map(async (d) => {
        let ok = false;
        try {
          ok = !!(await this.call<Reply>('ime_restore', { ...splitKey(d), previous: null, sessionId: this.id }))?.ok;
        } catch {
          ok = false;
        }
        if (ok) this.pendingRestore.delete(d);
        else this.pendingRestore.add(d);
        this.acquired.delete(d);
      }),
      ...joining.map(async (d) => {
        let ok = false;
        try {
          ok = !!(await this.call<Reply>('ime_deploy', { ...splitKey(d), forceInstall: false, sessionId: this.id }))?.ok;
        } catch {
          ok = false;
        }
        if (ok) {
          this.acquired.add(d);
          this.pendingRestore.delete(d);
        } else failed.push(d);
      }),
    ]);
    this.preparing = false;
    if (this.closing) return false;
    const allFailed = unique([...failed, ...this.pendingRestore]);
    this.publish({
      phase: allFailed.length ? 'partial' : 'waiting',
      failed: allFailed,
      ready: list.filter((d) => this.acquired.has(d)).length,
      total: list.length,
    });
    return failed.length === 0;
  }

  private allAcquired(devices: string[]): boolean {
    return devices.length > 0 && devices.every((d) => this.acquired.has(d));
  }

  text(text: string, devices: string[]): Promise<boolean> {
    if (!text) return Promise.resolve(true);
    if (this.closing) return Promise.resolve(false);
    const waiting = this.waitingText;
    if (waiting && sameList(waiting.devices, devices)) {
      waiting.text += text;
      return waiting.result;
    }
    const item = { text, devices, result: Promise.resolve(false) };
    item.result = this.queue(async () => {
      if (this.waitingText === item) this.waitingText = null;
      return this.sendText(item.text, devices);
    });
    this.waitingText = item;
    return item.result;
  }

  private async sendText(text: string, devices: string[]): Promise<boolean> {
    if (this.blocked || !this.allAcquired(devices)) {
      this.reject(text, devices, ['not-ready']);
      return false;
    }
    let r: Reply;
    try {
      r = await this.call<Reply>('ime_send_text_many', { devices, text, sessionId: this.id });
    } catch {
      this.reject(text, devices, devices.map(() => 'result-unknown'));
      return false;
    }
    if (r?.ok) {
      const pending = [...this.pendingRestore];
      this.publish(pending.length ? { phase: 'partial', failed: pending } : { phase: 'ready', failed: [] });
      return true;
    }
    const failed = r?.failed ?? [];
    this.reject(
      text,
      failed.map((f) => f.device),
      failed.map((f) => f.error),
    );
    return false;
  }

  // `wanted`, when given, is asked once the key's turn comes: a key no longer wanted by then (a repeat of a key let go
  // meanwhile, a press behind a lock) is dropped without a send.
  key(keycode: number, action: number, metastate: number, devices: string[], wanted?: () => boolean): Promise<boolean> {
    if (this.closing) return Promise.resolve(false);
    return this.queue(async () => {
      if (wanted && !wanted()) return false;
      if (this.blocked || !this.allAcquired(devices)) return false;
      try {
        const r = await this.call<Reply>('ime_send_key', { devices, keycode, action, metastate, sessionId: this.id });
        if (!r?.ok) {
          const failed = r?.failed ?? [];
          this.reject(
            '',
            failed.map((f) => f.device),
            failed.map((f) => f.error),
          );
          return false;
        }
        return true;
      } catch {
        this.reject('', devices, ['result-unknown']);
        return false;
      }
    });
  }

  private reject(text: string, devices: string[], reasons: string[]): void {
    if (text) this.unconfirmed.push(text);
    const certain = reasons.length > 0 && reasons.every((r) => CERTAIN_NON_DELIVERY.some((c) => r.startsWith(c)));
    if (!(certain && this.devices.length === 1)) this.blocked = true;
    this.publish({ phase: this.blocked ? 'interrupted' : 'waiting', failed: unique(devices) });
  }

  control<T>(action: () => T | Promise<T>): Promise<T> {
    return this.queue(async () => action());
  }

  resume(): void {
    this.blocked = false;
    this.publish({ phase: 'waiting', failed: [...this.pendingRestore] });
  }

  // The console restored this device's own input method after an earlier failure.
  recovered(device: string): void {
    if (this.closing && this.state.phase === 'restore-failed') {
      if (!this.state.failed.includes(device)) return;
      const failed = this.state.failed.filter((d) => d !== device);
      if (failed.length === 0) {
        this.acquired.clear();
        this.pendingRestore.clear();
        this.publish({ phase: 'off', ready: 0, failed: [] });
      } else this.publish({ phase: 'restore-failed', ready: 0, failed });
      return;
    }
    if (!this.pendingRestore.has(device)) return;
    this.pendingRestore.delete(device);
    const failed = this.state.failed.filter((d) => d !== device);
    this.publish({ phase: this.blocked ? 'interrupted' : failed.length ? 'partial' : 'waiting', failed });
  }

  stop(): Promise<{ ok: boolean; failed: { device: string; error: string }[] }> {
    this.closing = true;
    this.publish({ phase: 'restoring' });
    if (this.preparing) this.call('ime_release_session', { sessionId: this.id }).catch(() => {});
    return this.queue(async () => {
      try {
        const r = await this.call<Reply>('ime_release_session', { sessionId: this.id });
        if (r?.ok) {
          this.acquired.clear();
          this.pendingRestore.clear();
          this.publish({ phase: 'off', ready: 0, failed: [] });
          return { ok: true, failed: [] };
        }
        const failed = r?.failed ?? [];
        this.publish({ phase: 'restore-failed', ready: 0, failed: failed.map((f) => f.device) });
        return { ok: false, failed };
      } catch {
        const all = unique([...this.acquired, ...this.pendingRestore]);
        this.publish({ phase: 'restore-failed', ready: 0, failed: all });
        return { ok: false, failed: all.map((device) => ({ device, error: RESTORE_UNCONFIRMED_TEXT })) };
      }
    });
  }
}
