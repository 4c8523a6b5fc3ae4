import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useCloudStore, type HostConfig } from '../modules/cloud';
import { installShell, removeShell } from '../../test/fakeShell';

const box = (id: string, deviceId: string | null = 'hw'): HostConfig => ({ id, name: id, ip: '127.0.0.9', port: 8000, deviceId });

// A console box directory in memory.
function directory(initial: HostConfig[]) {
  const rows = [...initial];
  const calls: string[] = [];
  const shell = installShell((cmd, args) => {
    calls.push(cmd + (args.id ? ':' + args.id : args.host ? ':' + (args.host as HostConfig).id : ''));
    if (cmd === 'list_hosts') return [...rows];
    if (cmd === 'upsert_host') {
      const h = args.host as HostConfig;
      const i = rows.findIndex((r) => r.id === h.id);
      if (i >= 0) rows[i] = h;
      else rows.push(h);
      return null;
    }
    if (cmd === 'delete_host') {
      const i = rows.findIndex((r) => r.id === args.id);
      if (i >= 0) rows.splice(i, 1);
      return null;
    }
    throw `Command ${cmd} not found`;
  });
  return { rows, calls, shell };
}

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(removeShell);

describe('box list', () => {
  it('moves the pages\' own list into the console once, without the placeholder box', async () => {
    localStorage.setItem('cloud-hosts', JSON.stringify([box('default', null), box('b1')]));
    const d = directory([]);
    const c = useCloudStore();
    await c.loadHosts();
    expect(c.hosts.map((h) => h.id)).toEqual(['b1']);
    expect(d.rows.map((h) => h.id)).toEqual(['b1']);
    expect(localStorage.getItem('cloud-hosts')).toBeNull();
    expect([c.activeHostId, localStorage.getItem('cloud-active-host')]).toEqual(['b1', 'b1']);
  });

  it('selecting and removing keep the active box valid', async () => {
    localStorage.setItem('cloud-active-host', 'gone');
    const d = directory([box('a'), box('b'), box('default', null)]);
    const c = useCloudStore();
    await c.loadHosts();
    expect(d.calls).toContain('delete_host:default');
    expect(c.activeHostId).toBe('a');
    c.selectHost('b');
    c.selectHost('nope');
    expect([c.activeHostId, c.activeHost?.id]).toEqual(['b', 'b']);
    await c.removeHostById('b');
    expect(d.rows.map((h) => h.id)).toEqual(['a']);
    expect([c.activeHostId, localStorage.getItem('cloud-active-host')]).toEqual(['a', 'a']);
  });

  it('a failed save leaves the list as it was', async () => {
    directory([box('a')]);
    const c = useCloudStore();
    await c.loadHosts();
    installShell(() => {
      throw 'database is locked';
    });
    await expect(c.replaceHosts([])).rejects.toBe('database is locked');
    expect(c.hosts.map((h) => h.id)).toEqual(['a']);
  });
});
