import { describe, expect, it } from 'vitest';
import { keptSettings, networkOf, portMappingsOf, switchPayload } from '../switchPayload';

describe('switch payload', () => {
  it('keeps settings and sorted port mappings, skipping unusable bindings', () => {
    const rec = {
      id: 'i',
      name: 'p',
      dns: '1.1.1.1',
      mgenable: '1',
      ip: '192.168.9.20',
      networkName: 'qlm-br',
      portBindings: {
        '10001/udp': [{ HostIp: '0.0.0.0', HostPort: '30004' }],
        '5555/tcp': [{ HostIp: ' ', HostPort: '30000' }],
        '9082/tcp': [{ HostPort: '0' }],
        '10001/tcp': [{ HostPort: '30005' }],
      },
    };
    expect(portMappingsOf(rec.portBindings)).toEqual([
      { containerPort: 5555, hostPort: 30000, protocol: 'tcp' },
      { containerPort: 10001, hostPort: 30005, protocol: 'tcp' },
      { containerPort: 10001, hostPort: 30004, protocol: 'udp', hostIP: '0.0.0.0' },
    ]);
    const p = switchPayload(rec, 'reg/a:13', false);
    expect(p).toMatchObject({ name: 'p', imageUrl: 'reg/a:13', start: false, dns: '1.1.1.1', mgenable: '1', macVlanIp: '192.168.9.20', qlmBridgeName: 'qlm-br' });
    expect(keptSettings(p)).toEqual(['DNS 1.1.1.1', 'magisk 开', '端口映射 3 条', '独立 IP 192.168.9.20']);
    expect(networkOf({})).toEqual({ kind: 'none', text: '无法读取（云机已关机）' });
    expect(networkOf({ networkName: 'bridge', ip: '172.17.0.2' }).text).toBe('默认 bridge · 172.17.0.2');
  });
});
