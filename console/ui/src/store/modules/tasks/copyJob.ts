// The copy job: one copy stream per target slot, then local names and remarks, system renames, one start per
// slot and the source started again. A slot is given up only when its stream stays silent for 90 s: long
// copies keep sending frames and are waited for.
import { boxApi, type Frame } from '../../../api/box/boxApi';
import { now, realSpan } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import { setDeviceAlias, setDeviceRemark } from '../../../api/devices/names';
import { allInstances, errorText, type Toast } from './jobSupport';
import type { TaskCenterStore } from './taskCenter';

export const COPY_SILENCE_MS = 90000;
export const COPY_TIMEOUT_TEXT = '复制云机等待超时（90s 无响应）';

export interface CopyJob {
  host: HostConfig;
  apiVersion: 'v1' | 'v2';
  sourceName: string;
  sourceLabel: string;
  slots: number[];
  count: number;
  existingInSlots: Record<number, { name: string; running: boolean }[]>;
  names: string[];
  remarks: string[];
  renameSystem?: boolean;
  autoStartOne?: boolean;
  restoreSource?: boolean;
  onResult?: (r: { ok: boolean; copies: { slot: number; name: string; id: string }[]; message: string }) => void;
}

// Runs one slot's copy stream; fails when no frame came for `silenceMs`. Frames after that are dropped, since
// the relay's stream cannot be cancelled.
export function copyWithSilenceLimit(
  run: (onFrame: (f: Frame) => void) => Promise<unknown>,
  onFrame: (f: Frame) => void,
  silenceMs = COPY_SILENCE_MS,
): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish(new Error(COPY_TIMEOUT_TEXT)), realSpan(silenceMs));
    };
    const finish = (e?: unknown) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (e) reject(e);
      else resolve();
    };
    arm();
    run((f) => {
      if (settled) return;
      arm();
      onFrame(f);
    }).then(
      () => finish(),
      (e) => finish(e ?? new Error('复制云机失败')),
    );
  });
}

export function submitCopy(store: TaskCenterStore, job: CopyJob, toast: Toast = () => undefined) {
  const { host, slots, count } = job;
  const k = slots.length;
  const title = k > 1 ? `复制云机 ×${count * k} → ${k} 个坑（${job.sourceLabel}）` : `复制云机 ×${count} → ${slots[0]} 号坑（${job.sourceLabel}）`;
  const task = store.createTask('copy-cloud', { title, target: job.sourceName, hostId: host.id, hostName: host.name, stage: '复制中' });
  const id = task.id;
  const warnings: string[] = [];
  const copies: { slot: number; name: string; id: string }[] = [];

  const restore = async () => {
    if (!job.restoreSource) return;
    try {
      await boxApi.start(job.sourceName, host);
    } catch (e) {
      warnings.push(`源机「${job.sourceLabel}」恢复开机失败：${errorText(e)}`);
    }
  };

  void (async () => {
    let firstFailure = '';
    try {
      for (const [i, slot] of slots.entries()) {
        const mine: { slot: number; name: string; id: string }[] = [];
        const percent = (part: number) => store.patchTask(id, { percent: Math.min(99, Math.round(((i + part) / k) * 100)) });
        try {
          await copyWithSilenceLimit(
            (onFrame) => boxApi.copyContainer({ sourceName: job.sourceName, indexNum: slot, count }, onFrame, job.apiVersion === 'v2', host),
            (f) => {
              const cur = Number(f.current) || 1;
              const tot = Number(f.total) || 1;
              if (f.status === 'copying') {
                store.patchTask(id, { stage: k > 1 ? `复制中 · 第 ${i + 1}/${k} 坑` : typeof f.message === 'string' && f.message ? f.message : '复制中' });
                percent((cur - 0.5) / tot);
              } else if (f.status === 'success') {
                if (typeof f.name === 'string' && f.name && !mine.some((c) => c.name === f.name)) mine.push({ slot, name: f.name, id: typeof f.message === 'string' ? f.message : '' });
                percent(cur / tot);
              } else if (f.status === 'done' && Array.isArray(f.success)) {
                for (const n of f.success) if (typeof n === 'string' && !mine.some((c) => c.name === n)) mine.push({ slot, name: n, id: '' });
              }
            },
          );
        } catch (e) {
          const text = errorText(e);
          firstFailure ||= text;
          warnings.push(`${slot} 号坑复制失败：${text}`);
        }
        copies.push(...mine);
      }
      store.patchTask(id, { stage: '命名中', percent: 100 });
      if (!copies.length) throw new Error(firstFailure || '流已结束但没有收到任何副本');

      if (copies.some((c) => !c.id)) {
        try {
          const list = await allInstances(host);
          for (const c of copies) if (!c.id) c.id = list.find((x) => x.name === c.name && x.indexNum === c.slot)?.id ?? '';
        } catch {
          // the copies without an id are reported below
        }
      }
      store.patchTask(id, {
        rows: copies.map((c) => ({ key: `${c.slot}:${c.name}`, label: c.name, sub: `${c.slot} 号坑`, hostId: host.id, hostName: host.name, containerId: c.id || undefined, status: 'success', stage: '完成', percent: 100 })),
      });
      // Names and remarks apply in copy order to the first slot's copies.
      const firstSlot = copies.filter((c) => c.slot === slots[0]);
      for (const [n, c] of firstSlot.entries()) {
        const name = job.names[n]?.trim();
        if (name) {
          if (!c.id) warnings.push(`「${c.name}」未拿到容器 id，跳过命名`);
          else
            try {
              await setDeviceAlias(c.id, name);
            } catch (e) {
              warnings.push(`「${name}」写本地显示名失败：${errorText(e)}`);
            }
        }
        const remark = job.remarks[n]?.trim();
        if (remark) {
          if (!c.id) warnings.push(`「${name || c.name}」未拿到容器 id，跳过备注`);
          else
            try {
              await setDeviceRemark(c.id, remark);
            } catch (e) {
              warnings.push(`「${name || c.name}」写本地备注失败：${errorText(e)}`);
            }
        }
      }
      if (job.renameSystem)
        for (const [n, c] of firstSlot.entries()) {
          const name = job.names[n]?.trim();
          if (!name) continue;
          try {
            await boxApi.rename(c.name, name, host);
            c.name = name;
          } catch (e) {
            warnings.push(`「${name}」改系统名失败：${errorText(e)}`);
          }
        }
      let started = 0;
      if (job.autoStartOne)
        for (const slot of slots) {
          const first = copies.find((c) => c.slot === slot);
          if (!first) continue;
          if ((job.existingInSlots[slot] ?? []).some((x) => x.running)) {
            warnings.push(`${slot} 号坑已有机器在运行，该坑副本保持待机`);
            continue;
          }
          try {
            await boxApi.start(first.name, host);
            started += 1;
          } catch (e) {
            warnings.push(`「${first.name}」开机失败：${errorText(e)}`);
          }
        }
      await restore();
      const w = warnings.length;
      const message = [
        `已创建 ${copies.length} 台`,
        started ? (k > 1 ? `已开机 ${started} 台（每坑一台）` : '已开机 1 台（同坑位只开一台）') : '',
        w ? `告警 ${w} 条` : '',
      ]
        .filter(Boolean)
        .join(' · ');
      store.patchTask(id, { status: 'success', stage: '完成', percent: 100, message, warnings: [...warnings], endTime: now() });
      toast(w ? 'warning' : 'success', `复制完成（${copies.length} 台）` + (w ? `，有 ${w} 条告警` : ''));
      job.onResult?.({ ok: true, copies, message });
    } catch (e) {
      await restore();
      const w = warnings.length;
      const message = errorText(e) + (w ? `（另有 ${w} 条告警）` : '');
      store.patchTask(id, { status: 'failed', stage: '失败', message, warnings: [...warnings], endTime: now() });
      toast('error', `复制云机失败：${message}`);
      job.onResult?.({ ok: false, copies, message });
    }
  })();
  return task;
}
