// The automation agent calls app management needs: check, connect and a shell line, on port 8000 of the box.
import { instanceRequest, isRecord, parseJson } from './instanceRequest';

export const AGENT_PORT = 8000;

async function agentCall(hostIp: string, op: string, body: Record<string, unknown>, timeoutMs: number): Promise<unknown> {
  const res = await instanceRequest(`/rpa/${op}`, AGENT_PORT, hostIp, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    timeoutMs,
  });
  const text = await res.text();
  const parsed = parseJson(text);
  if (!parsed.ok || !isRecord(parsed.value)) throw new Error(`自动化服务返回异常（HTTP ${res.status}）：${text.trim().slice(0, 120)}`);
  const r = parsed.value;
  if (r.code !== 0) throw new Error(typeof r.message === 'string' && r.message ? r.message : `自动化服务失败（code ${String(r.code)}）`);
  return r.data;
}

export const agentCheck = (hostIp: string, name: string) => agentCall(hostIp, 'check', { name }, 15000);
export const agentConnect = (hostIp: string, name: string) => agentCall(hostIp, 'connect', { name }, 15000);

// A missing exit code stays unknown (null).
export async function agentShell(hostIp: string, name: string, cmd: string, timeoutMs: number): Promise<{ output: string; exitCode: number | null }> {
  const data = await agentCall(hostIp, 'shell', { name, cmd, timeout: Math.ceil(timeoutMs / 1000) }, timeoutMs + 5000);
  const r = isRecord(data) ? data : {};
  return { output: typeof r.output === 'string' ? r.output : '', exitCode: typeof r.exitCode === 'number' ? r.exitCode : null };
}
