// The per-instance steps of a model change, over injected box and instance calls so a batch worker can use them.
import { switchModelBody, type ModelChoice } from './phoneModels';

export const NO_BOX = '云机所属盒子已不在设备列表中，请刷新后重试';

export interface V3Steps<H> {
  hostKnown: (host: H) => boolean;
  switchModel: (body: ReturnType<typeof switchModelBody>, host: H) => Promise<unknown>;
  reset: (name: string, choice: { countryCode: string; start: boolean }, host: H) => Promise<unknown>;
}

// Switch first; only a switched instance is reset, with the chosen country and start flag.
export async function changeModelV3<H>(name: string, host: H, choice: ModelChoice, steps: V3Steps<H>): Promise<void> {
  if (!steps.hostKnown(host)) throw new Error(NO_BOX);
  await steps.switchModel(switchModelBody(name, choice), host);
  if (choice.resetAfter) await steps.reset(name, { countryCode: choice.countryCode, start: choice.startAfterReset }, host);
}

export const RANDOM_POLL_MS = 1000;
export const RANDOM_TIMEOUT_MS = 60000;

export interface RandomTaskState {
  done: boolean;
  ok: boolean;
  message?: string;
}

// An asynchronous random identity task: asked every second until it is done, for at most a minute.
export async function waitRandomTask(
  query: () => Promise<RandomTaskState>,
  clock: { sleep?: (ms: number) => Promise<void>; now?: () => number } = {},
): Promise<void> {
  const sleep = clock.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = clock.now ?? (() => Date.now());
  const start = now();
  while (now() - start < RANDOM_TIMEOUT_MS) {
    await sleep(RANDOM_POLL_MS);
    const s = await query();
    if (s.done && s.ok) return;
    if (s.done) throw new Error(s.message?.trim() || '随机设备信息任务失败');
  }
  throw new Error('随机设备信息任务超时');
}
