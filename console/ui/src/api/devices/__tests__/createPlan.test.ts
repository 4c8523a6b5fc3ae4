import { describe, expect, it } from 'vitest';
import { chosenModelPackage, createDefaults, gatewayGuess, preselectSlot, slotKinds, slotTooltip, v2Payload, v3Payload, validBridgeIp } from '../createPlan';
import { localPlanPorts } from '../ports';

const mappings = (slot: number, direct: boolean) =>
  localPlanPorts(slot, direct).map((p) => ({ containerPort: Number(p.containerPort.split('/')[0]), hostPort: Number(p.hostPort), protocol: p.containerPort.endsWith('/udp') ? 'udp' : 'tcp' }));
const models = [{ id: 7, name: ' Pixel 7 ', android_version: '13', currentVersion: 2 }];

describe('create plan', () => {
  it('builds the V3 payload with the keys in order, the direct ports and the online model', () => {
    const form = { ...createDefaults(), imageUrl: 'reg/a:13', onlineModelId: 7, directScrcpy: true, remark: 'r' };
    const p = v3Payload(form, 4, mappings(4, true), models, 1234);
    expect(Object.keys(p)).toEqual([
      'imageUrl', 'dns', 'sandboxSize', 'indexNum', 'countryCode', 'start', 'mgenable', 'gmsenable', 'enforce', 'randomFile', 'compatMode', 'portMappings',
      'doboxWidth', 'doboxHeight', 'doboxDpi', 'name', 'modelId', 'modelName',
    ]);
    expect(p).toMatchObject({ name: 'android-4-1234', start: false, mgenable: '0', modelId: 7, doboxWidth: '720' });
    const ports = p.portMappings as { containerPort: number; hostPort: number; protocol: string }[];
    expect(ports[0]).toEqual({ containerPort: 5555, hostPort: 30300, protocol: 'tcp' });
    expect(ports.slice(-3)).toEqual([
      { containerPort: 10008, hostPort: 30308, protocol: 'udp' },
      { containerPort: 27183, hostPort: 30340, protocol: 'tcp' },
      { containerPort: 27184, hostPort: 30341, protocol: 'tcp' },
    ]);
    expect(v3Payload({ ...form, resolution: 'real' }, 4, [], models, 1)).not.toHaveProperty('doboxWidth');
    expect(chosenModelPackage(form, models)).toBe('Pixel 7_v2');
  });

  it('builds the container payload with its optional keys', () => {
    const p = v2Payload({ ...createDefaults(), name: ' c1 ', imageUrl: 'reg/c', fps: 30, rpaPort: 9000, ime: ' x ' }, 2, [], 1);
    expect(p).toMatchObject({ name: 'c1', doboxFps: 30, rpaPort: 9000, ime: 'x', compatMode: '0' });
    expect(p).not.toHaveProperty('cpuLimit');
  });

  it('slot states, preselection, tooltips, gateway and bridge IP', () => {
    const kinds = slotKinds([{ id: 'a', name: 'a', indexNum: 1, status: 'running' }, { id: 'b', name: 'b', indexNum: 2, status: 'exited' }], 3);
    expect(kinds).toEqual(['running', 'standby', 'empty']);
    expect(preselectSlot(kinds)).toBe(3);
    expect(preselectSlot(['running', 'standby'])).toBe(2);
    expect(preselectSlot(['running'])).toBe(1);
    expect(slotTooltip('empty', true)).toBe('该坑位的宿主端口仍有服务在监听（多半被别的云机占着）：创建不受影响，但开机前要先停掉占端口的机器');
    expect(gatewayGuess('192.168.50.7')).toBe('192.168.50.1');
    expect(gatewayGuess('box.local')).toBe('192.168.9.1');
    expect([validBridgeIp('192.168.9.20'), validBridgeIp('192.168.09.1'), validBridgeIp('256.1.1.1')]).toEqual([true, false, false]);
  });
});
