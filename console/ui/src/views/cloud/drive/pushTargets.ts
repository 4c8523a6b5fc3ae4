// Which instances a drive push can reach: target rows per box (slot order, blocked reasons), the keyword
// filter, the slots the devices page hands over, and the install confirmation text.

export interface TargetInstance {
  id: string;
  name: string;
  indexNum: number;
  status: string;
  androidType?: string;
  ip?: string;
  apiPort?: number | null;
  started?: string;
  created?: string;
}

export interface HostGroup {
  host: { id: string; name?: string; ip: string; port: number };
  error?: string | null;
  instances: TargetInstance[];
}

export interface TargetRow {
  key: string;
  slot: number;
  slotKey: string;
  hostId: string;
  hostName: string;
  hostIp: string;
  hostApiPort: string;
  container: string;
  alias: string;
  remark: string;
  ip: string;
  displayName: string;
  androidType: string;
  apiPort: number | null;
  online: boolean;
  blockedReason: string;
  selectable: boolean;
}

export interface TargetGroup {
  hostId: string;
  hostName: string;
  hostIp: string;
  hostApiPort: string;
  error: string | null;
  rows: TargetRow[];
  onlineCount: number;
  selectableCount: number;
}

export interface PushDevice {
  container: string;
  name: string;
  hostIp: string;
  // Ports go to the console as text.
  apiPort: string;
  androidType: string;
  hostApiPort: string;
  hostId: string;
  hostName: string;
}

export const NOT_RUNNING = '未运行,先开机再推送';
export const NO_API_PORT = '缺少 API 端口(9082),无法接收文件';
export const NO_RUNNING_IN_SLOT = '该坑位当前没有运行中的云机';

const isRunning = (i: TargetInstance) => i.status === 'running';

// A slot's instances: its representative (running, else latest started, else earliest created) first, then
// the others by their start time, latest first.
export function slotOrder(instances: TargetInstance[]): TargetInstance[] {
  const slots = [...new Set(instances.map((i) => Number(i.indexNum)))].sort((a, b) => a - b);
  const out: TargetInstance[] = [];
  for (const slot of slots) {
    const inSlot = instances.filter((i) => Number(i.indexNum) === slot);
    const byStarted = [...inSlot].sort((a, b) => String(b.started ?? '').localeCompare(String(a.started ?? '')));
    const rep =
      inSlot.find(isRunning) ??
      (byStarted.find((i) => i.started) ||
        [...inSlot].sort((a, b) => String(a.created ?? '').localeCompare(String(b.created ?? '')))[0]);
    out.push(rep, ...byStarted.filter((i) => i !== rep));
  }
  return out;
}

export function targetGroups(groups: HostGroup[], names: { aliases: Record<string, string>; remarks: Record<string, string> }): TargetGroup[] {
  return groups.map((g) => {
    const hostName = g.host.name || g.host.ip;
    const rows = slotOrder(g.instances).map((i): TargetRow => {
      const alias = names.aliases[i.id] ?? '';
      const online = isRunning(i);
      const apiPort = i.apiPort && i.apiPort > 0 ? i.apiPort : null;
      const blockedReason = !online ? NOT_RUNNING : apiPort === null ? NO_API_PORT : '';
      return {
        key: `${g.host.id}#${i.id}`,
        slot: Number(i.indexNum),
        slotKey: `${g.host.id}#${i.indexNum}`,
        hostId: g.host.id,
        hostName,
        hostIp: g.host.ip,
        hostApiPort: String(g.host.port),
        container: i.name,
        alias,
        remark: names.remarks[i.id] ?? '',
        ip: i.ip ?? '',
        displayName: alias || i.name,
        androidType: i.androidType || 'V2',
        apiPort,
        online,
        blockedReason,
        selectable: !blockedReason,
      };
    });
    return summarise({ hostId: g.host.id, hostName, hostIp: g.host.ip, hostApiPort: String(g.host.port), error: g.error ?? null }, rows);
  });
}

function summarise(head: Omit<TargetGroup, 'rows' | 'onlineCount' | 'selectableCount'>, rows: TargetRow[]): TargetGroup {
  return { ...head, rows, onlineCount: rows.filter((r) => r.online).length, selectableCount: rows.filter((r) => r.selectable).length };
}

export const pushDevices = (rows: TargetRow[]): PushDevice[] =>
  rows
    .filter((r) => r.selectable)
    .map((r) => ({
      container: r.container,
      name: r.displayName,
      hostIp: r.hostIp,
      apiPort: String(r.apiPort),
      androidType: r.androidType,
      hostApiPort: r.hostApiPort,
      hostId: r.hostId,
      hostName: r.hostName,
    }));

const SLOT_TOKEN = /^#?(\d+)(号坑|坑)?$/;

export const keywordTokens = (keyword: string): string[] => keyword.trim().toLowerCase().split(/\s+/).filter(Boolean);

// A row's searchable text, built once per row object: rows are rebuilt only when their box's list or the names
// change, so each keystroke in the search compares against text already lowered.
const searchTexts = new WeakMap<TargetRow, string>();
const searchText = (row: TargetRow): string => {
  let text = searchTexts.get(row);
  if (text === undefined) {
    text = [row.displayName, row.alias, row.remark, row.container, row.ip, row.hostName, row.hostIp, row.androidType].join(' ').toLowerCase();
    searchTexts.set(row, text);
  }
  return text;
};

export function rowMatches(row: TargetRow, tokens: string[]): boolean {
  const text = searchText(row);
  return tokens.every((t) => {
    const slot = SLOT_TOKEN.exec(t);
    return slot ? row.slot === Number(slot[1]) : text.includes(t);
  });
}

export function filterGroups(groups: TargetGroup[], keyword: string, opts: { onlySelectable?: boolean } = {}): TargetGroup[] {
  const tokens = keywordTokens(keyword);
  if (!tokens.length && !opts.onlySelectable) return groups;
  const out: TargetGroup[] = [];
  for (const g of groups) {
    const rows = g.rows.filter((r) => (!opts.onlySelectable || r.selectable) && rowMatches(r, tokens));
    if (rows.length) {
      out.push(summarise(g, rows));
      continue;
    }
    const hostText = `${g.hostName} ${g.hostIp}`.toLowerCase();
    if (g.error && !opts.onlySelectable && tokens.length && tokens.every((t) => !SLOT_TOKEN.test(t) && hostText.includes(t)))
      out.push(summarise(g, []));
  }
  return out;
}

export interface SlotTarget {
  slotKey: string;
  slot: number;
  hostId: string;
  hostName: string;
  row: TargetRow | null;
  label: string;
  reason: string;
}

export function resolveSlotTargets(groups: TargetGroup[], slotKeys: string[]): SlotTarget[] {
  const out: SlotTarget[] = [];
  for (const key of [...new Set(slotKeys.map((k) => k.trim()))]) {
    const m = /^(.+)#(\d+)$/.exec(key);
    if (!m) continue;
    const group = groups.find((g) => g.hostId === m[1]);
    const rows = group?.rows.filter((r) => r.slot === Number(m[2])) ?? [];
    if (!group || !rows.length) continue;
    const running = rows.find((r) => r.online);
    const row = running?.selectable ? running : null;
    out.push({
      slotKey: key,
      slot: Number(m[2]),
      hostId: group.hostId,
      hostName: group.hostName,
      row,
      label: row ? row.displayName : '',
      reason: running ? running.blockedReason : NO_RUNNING_IN_SLOT,
    });
  }
  return out;
}

export function installConfirmText(files: { name: string; category?: string | null }[], deviceCount: number, hostCount: number): string {
  const names = files.filter((f) => f.category === 'apk').map((f) => f.name).join('、') || '(无 APK)';
  const boxes = hostCount > 1 ? `(跨 ${hostCount} 个盒子,各走各自盒子)` : '';
  const caution = deviceCount >= 50 ? `目标 ${deviceCount} 台(≥50 台批量安装,请再次确认)` : '安装会改变设备应用状态';
  return `即将安装:${names}\n目标 ${deviceCount} 台设备${boxes}。${caution}`;
}
