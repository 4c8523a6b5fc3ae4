import { describe, expect, it } from 'vitest';
import { pageLoaders } from '../pageChunks';
import { layoutTasks } from '../../views/index/mountTasks';

describe('page chunks', () => {
  it('every lazy page of the route table is preloaded once', () => {
    const a = () => Promise.resolve({});
    const b = () => Promise.resolve({});
    expect(pageLoaders([{ component: a }, { redirect: '/' } as never, { component: a, children: [{ component: b }, { component: {} }] }])).toEqual([a, b]);
    expect(pageLoaders().length).toBeGreaterThan(8);
  });

  it('the router hands the layout its page preloading', async () => {
    expect(layoutTasks.preloadPages).toBeNull();
    await import('../index');
    expect(layoutTasks.preloadPages).toEqual(expect.any(Function));
  });
});
