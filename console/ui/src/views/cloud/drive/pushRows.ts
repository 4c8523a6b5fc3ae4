// The store's per-box instance lists as push targets.
import type { Instance } from '../../../api/devices/instance';
import type { HostGroup as StoreGroup } from '../../../store/modules/cloud';
import type { HostGroup } from './pushTargets';

// The instance's API host port (9082 inside), only when the box binds it.
export function apiPortFromBindings(i: Instance): number | null {
  const port = Number(i.portBindings?.['9082/tcp']?.[0]?.HostPort);
  return Number.isFinite(port) && port > 0 ? port : null;
}

export const hostGroupsOf = (groups: StoreGroup[]): HostGroup[] =>
  groups.map((g) => ({
    host: { id: g.host.id, name: g.host.name, ip: g.host.ip, port: g.host.port },
    error: g.error,
    instances: (g.devices ?? []).map((i) => ({
      id: i.id,
      name: i.name,
      indexNum: Number(i.indexNum) || 0,
      status: String(i.status ?? ''),
      androidType: i.androidType,
      ip: i.ip,
      apiPort: apiPortFromBindings(i),
      started: i.started,
      created: i.created,
    })),
  }));
