// The agent's own failures, and the one friendly text every page shows for an agent call that failed.
export class AgentError extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message);
    this.name = 'AgentError';
  }
}

type Kind = 'setting' | 'element' | 'connection' | 'timeout' | 'network' | 'unknown';

const KINDS: [Exclude<Kind, 'unknown'>, RegExp][] = [
  ['setting', /参数缺失|missing|required/i],
  ['element', /查找节点失败|matched\s*0|no\s+match|not\s+found|找不到/i],
  ['connection', /connect|refused|offline|unreachable|连接失败|离线|未就绪|not\s+ready/i],
  ['timeout', /超时|(time|timed)\s*out/i],
  ['network', /fetch failed|failed to fetch|network|econn|etimedout|enotfound|socket|dns|http\s*[45]\d\d|报文|响应异常|<!doctype|<\/?(html|head|body|div)\b|<[a-z][^>]*>/i],
];

const TEXTS: Record<Exclude<Kind, 'unknown'>, [string, string]> = {
  element: ['屏幕上没找到这一步要操作的位置', '请先确认云机已经停在这一步该在的页面，再点「重试这一步」；一直不行就把这一步换成「点文本」，按屏幕上看到的字来点'],
  connection: ['云机连接失败', '连接可能还没稳定，请检查盒子和云机是否在线，等 30 秒后重试；连续失败就换一台云机'],
  setting: ['参数缺失', '这一步的设置没填全，请把它补齐后再运行；只试这一步也行'],
  timeout: ['等待超时', '这一步等太久还没等到结果，请把等待时间调长，或确认页面已经打开后再运行'],
  network: ['网络或自动化服务异常', '请检查盒子是否在线、网络是否正常，然后稍后重试'],
};

const UNKNOWN_ADVICE = '这台云机没按预期返回结果，请稍后重试；多次失败请联系技术支持';
const hasChinese = (s: string) => /[\u4e00-\u9fff]/.test(s);

function agentCode(e: unknown): number | null {
  const code = (e as { code?: unknown })?.code;
  return e instanceof AgentError || typeof code === 'number' ? (Number.isFinite(code) ? (code as number) : null) : null;
}

export function friendlyAgentError(e: unknown): string {
  const raw = (e instanceof Error ? e.message : String(e ?? '')).trim();
  const code = agentCode(e);
  const kind: Kind = code === 51 ? 'setting' : (KINDS.find(([, re]) => re.test(raw))?.[0] ?? 'unknown');
  const quoted = hasChinese(raw) ? `（${raw}）` : '';
  if (kind !== 'unknown') {
    const [title, advice] = TEXTS[kind];
    return `${title}${quoted}：${advice}`;
  }
  if (code !== null) return `自动化服务异常(错误码 ${code})${quoted}：${UNKNOWN_ADVICE}`;
  return hasChinese(raw) ? raw : `自动化服务异常：${UNKNOWN_ADVICE}`;
}
