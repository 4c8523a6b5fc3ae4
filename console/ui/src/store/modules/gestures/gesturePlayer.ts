// Plays planned gestures on one instance through its box's automation agent.
import { agent } from '../../../api/agent/agentClient';
import { friendlyAgentError } from '../../../api/agent/agentErrors';
import { loopClock } from '../../../api/box/loopClock';
import type { PlannedGesture, PlannedPoint, Screen } from './roundPlan';

export const CANCELLED = '已取消';
const RETRY_WAITS_MS = [2000, 4000, 8000];

export interface PreflightOptions {
  retries?: number;
  onMessage?: (text: string) => void;
  aborted?: () => boolean;
}

export async function preflight(host: string, name: string, o: PreflightOptions = {}): Promise<{ ok: true; uiTreeOk: boolean; messages: string[] }> {
  const messages: string[] = [];
  const note = (t: string) => {
    messages.push(t);
    o.onMessage?.(t);
  };
  const retries = o.retries ?? 0;
  for (let attempt = 1; ; attempt += 1) {
    try {
      await agent.check(host, name);
      note('RPA 服务在线');
      const c = await agent.connect(host, name);
      note(`已注册连接（agent 端口 ${c?.port ?? '-'}）`);
      break;
    } catch (e) {
      if (attempt > retries || o.aborted?.()) throw e;
      const wait = RETRY_WAITS_MS[Math.min(attempt - 1, RETRY_WAITS_MS.length - 1)];
      note(`连接失败（${friendlyAgentError(e)}），${wait / 1000}s 后重试第 ${attempt} 轮`);
      await loopClock().sleep(wait);
      if (o.aborted?.()) throw new Error(CANCELLED);
    }
  }
  note((await isScreenOn(host, name)) ? '设备亮屏' : '设备息屏（继续执行）');
  let uiTreeOk = false;
  try {
    const dump = await agent.dumpUi(host, name);
    uiTreeOk = !!dump?.xml;
    note(uiTreeOk ? 'UI 树可用（选择器节点可用）' : 'UI 树为空：仅坐标模式可用');
  } catch (e) {
    note(`UI 树探测失败：${friendlyAgentError(e)}（仅坐标模式可用）`);
  }
  return { ok: true, uiTreeOk, messages };
}

export const LANDSCAPE_PREFIX = '设备处于横屏（';

export function parseScreenSize(raw: string): Screen {
  // eslint-disable-next-line no-control-regex
  const out = raw.replace(/[\u0000-\u001f\u007f]/g, ' ');
  const find = (label: string) => new RegExp(label + '\\s*size:\\s*(\\d+)\\s*x\\s*(\\d+)', 'i').exec(out);
  const m = find('Override') ?? find('Physical');
  const width = m ? Number(m[1]) : 0;
  const height = m ? Number(m[2]) : 0;
  if (!width || !height) throw new Error('wm size 解析失败：' + out.slice(0, 80));
  if (width > height) throw new Error(`${LANDSCAPE_PREFIX}${width}×${height}），手势坐标按竖屏录制，暂不支持`);
  return { width, height };
}

export async function readScreenSize(host: string, name: string): Promise<Screen> {
  return parseScreenSize((await agent.shell(host, name, 'wm size', 10))?.output ?? '');
}

export async function isScreenOn(host: string, name: string): Promise<boolean> {
  return !!(await agent.isScreenOn(host, name))?.on;
}

export async function wakeDevice(host: string, name: string): Promise<boolean> {
  try {
    await agent.key(host, name, 26);
  } catch {
    // the screen state below tells
  }
  await loopClock().sleep(800);
  return isScreenOn(host, name);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const px = (p: PlannedPoint) => ({ x: p.x ?? 0, y: p.y ?? 0 });

export async function playGesture(host: string, name: string, g: PlannedGesture, o: { aborted?: () => boolean } = {}): Promise<number> {
  const clock = loopClock();
  const start = clock.now();
  const pts = g.points;
  if (!pts.length) return 0;
  const first = px(pts[0]);
  const last = px(pts[pts.length - 1]);
  if (g.kind === 'tap') await agent.click(host, name, first.x, first.y);
  else if (g.kind === 'long_press') await agent.longPress(host, name, first.x, first.y, clamp(g.durationMs, 300, 3000));
  else if (g.kind === 'swipe' || pts.length < 3) await agent.swipe(host, name, first.x, first.y, last.x, last.y, clamp(g.durationMs, 150, 1500));
  else {
    try {
      await agent.touch(host, name, 'down', first.x, first.y, 0);
      for (let i = 1; i < pts.length && !o.aborted?.(); i += 1) {
        const wait = start + pts[i].t - clock.now();
        if (wait > 0) await clock.sleep(wait);
        if (o.aborted?.()) break;
        const p = px(pts[i]);
        await agent.touch(host, name, 'move', p.x, p.y, 0);
      }
    } finally {
      await agent.touch(host, name, 'up', last.x, last.y, 0).catch(() => undefined);
    }
  }
  return clock.now() - start;
}

export async function liftPointer(host: string, name: string, p: { x: number; y: number }): Promise<void> {
  await agent.touch(host, name, 'up', p.x, p.y, 0).catch(() => undefined);
}

export async function trialGesture(host: string, name: string, g: PlannedGesture): Promise<{ tookMs: number; from: { x: number; y: number }; to: { x: number; y: number } }> {
  const tookMs = await playGesture(host, name, g);
  return { tookMs, from: px(g.points[0] ?? { t: 0 }), to: px(g.points[g.points.length - 1] ?? { t: 0 }) };
}
