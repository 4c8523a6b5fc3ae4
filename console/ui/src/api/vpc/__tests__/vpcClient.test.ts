import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installShell, removeShell } from '../../../test/fakeShell';
import {
  batchSaveVpc,
  deleteVpc,
  deleteVpcGroup,
  listVpc,
  listVpcGroups,
  newVpcId,
  saveVpc,
  saveVpcGroup,
  VPC_GROUPS_KEY,
  VPC_RECORDS_KEY,
} from '../vpcClient';

const bare = { id: '', ip: '1.2.3.4', port: '8080', username: '', password: '' };

describe('inside the desktop program', () => {
  let calls: [string, Record<string, unknown>][];
  beforeEach(() => {
    localStorage.clear();
    calls = [];
    installShell((cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'batch_save_vpc') return 1;
      if (cmd === 'save_vpc') throw 'no Secret Service';
      return [];
    });
  });
  afterEach(removeShell);

  it('sends records as the console reads them and never touches page storage', async () => {
    await expect(saveVpc({ ...bare, username: undefined as unknown as string, groupId: '', extra: 1 } as never)).rejects.toBe(
      'no Secret Service',
    );
    expect(await batchSaveVpc([{ ...bare, expTime: '2026-09-19 00:00:00', remarks: '' }])).toBe(1);
    await listVpc();
    await deleteVpc([]);
    await deleteVpc(['a']);
    await saveVpcGroup('group-1', 'g');
    await expect(saveVpcGroup('group-2', '  ')).rejects.toThrow('分组名称不能为空');
    await deleteVpcGroup('group-1');
    const saved = calls[0][1].record as Record<string, unknown>;
    expect(Object.keys(saved).sort()).toEqual(
      ['createDate', 'expTime', 'groupId', 'id', 'ip', 'password', 'port', 'remarks', 'updateDate', 'username'].sort(),
    );
    expect(saved).toMatchObject({ ip: '1.2.3.4', port: '8080', username: '', password: '', groupId: null });
    expect(saved.id).toMatch(/^vpc-\d{13}-[0-9a-z]{6}$/);
    const batch = (calls[1][1].records as Record<string, unknown>[])[0];
    expect(batch).toMatchObject({ expTime: '2026-09-19 00:00:00', remarks: '', groupId: null });
    expect(calls.slice(2)).toEqual([
      ['list_vpc', { groupId: null }],
      ['delete_vpc', { ids: ['a'] }],
      ['save_vpc_group', { id: 'group-1', name: 'g' }],
      ['delete_vpc_group', { id: 'group-1' }],
    ]);
    expect(localStorage.getItem(VPC_RECORDS_KEY)).toBeNull();
    expect(localStorage.getItem(VPC_GROUPS_KEY)).toBeNull();
  });
});

describe('in a plain browser', () => {
  beforeEach(() => localStorage.clear());

  it('keeps records and groups in page storage', async () => {
    localStorage.setItem(VPC_RECORDS_KEY, 'not json');
    expect(await listVpc()).toEqual([]);
    expect(await batchSaveVpc([bare, { ...bare, port: '8081' }, bare])).toBe(2);
    const [newest] = await listVpc();
    expect(newest).toMatchObject({ port: '8081' });
    await saveVpc({ ...newest, remarks: 'r', groupId: 'group-1' });
    const list = await listVpc();
    expect(list).toHaveLength(2);
    expect(list[0]).toMatchObject({ remarks: 'r', groupId: 'group-1' });
    expect(list[0].updateDate).toMatch(/T/);
    await saveVpcGroup('group-1', 'a');
    await saveVpcGroup('group-1', 'b');
    expect(await listVpcGroups()).toEqual([{ id: 'group-1', name: 'b', ipCount: 1 }]);
    await deleteVpc([list[0].id]);
    await deleteVpcGroup('group-1');
    expect(await listVpc()).toHaveLength(1);
    expect(await listVpcGroups()).toEqual([]);
  });

  it('makes distinct ids', () => {
    expect(newVpcId()).not.toBe(newVpcId());
  });
});
