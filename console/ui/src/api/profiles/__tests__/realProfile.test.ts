import { describe, expect, it } from 'vitest';
import { absoluteStorageRoot, listProfilesApi, ROOT_NOT_ABSOLUTE } from '../realProfile';

describe('library wrappers', () => {
  it('need the desktop program', async () => {
    await expect(listProfilesApi({})).rejects.toThrow('真机参数库需要在桌面端使用');
  });

  it.each([
    ['~/p', '/home/u/p'],
    ['~', '/home/u'],
    [' /abs/p ', '/abs/p'],
  ])('storage root %j → %s', async (input, out) => {
    await expect(absoluteStorageRoot(input, async (rest) => (rest ? `/home/u/${rest}` : '/home/u'))).resolves.toBe(out);
  });

  it.each(['rel/p', '~user/p', './p'])('refuses %j', async (input) => {
    await expect(absoluteStorageRoot(input, async () => '/home/u')).rejects.toThrow(ROOT_NOT_ABSOLUTE);
  });
});
