// The simulator started in this process for tests of the page-side loop: boxes whose automation agents serve
// agent-only devices on loopback, reached with Node's fetch.
/* eslint-disable @typescript-eslint/no-explicit-any */
const SIM = new URL('../../../../sim/lib/sim.mjs', import.meta.url).pathname;

export interface AgentCall {
  device: string | null;
  path: string;
  body: string;
  code: unknown;
  arrivedMs: number;
}

export async function startSim() {
  const { Sim } = await import(/* @vite-ignore */ SIM);
  const sim: any = await Sim.start({ controlPort: 0 });
  const control = (method: string, path: string, body?: unknown) => sim.route(method, new URL(path, 'http://x'), body ?? {});
  return {
    async box(devices: Record<string, unknown>[]) {
      const box = await sim.createBox({ apiPort: 0 });
      for (const d of devices) await control('POST', `/boxes/${box.id}/agent/devices`, d);
      return {
        ip: box.ip as string,
        calls: (): Promise<AgentCall[]> => control('GET', `/boxes/${box.id}/agent/calls`),
        clearCalls: () => control('DELETE', `/boxes/${box.id}/agent/calls`),
        fault: (f: Record<string, unknown>) => control('POST', `/boxes/${box.id}/agent/faults`, f),
      };
    },
    stop: (): Promise<void> => sim.stop(),
  };
}
