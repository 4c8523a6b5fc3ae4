// Fetching the pages' chunks ahead of use: the layout asks for it once it is idle after mounting.
import { runQuietly } from '../utils/runQuietly';
import { STATIC_MENU, STATIC_ROUTES } from './routes';

type RouteLike = { component?: unknown; children?: unknown[] };

// The lazy page loaders of the route table: calling one fetches that page's chunk.
export function pageLoaders(routes: RouteLike[] = [...STATIC_ROUTES, ...STATIC_MENU]): (() => unknown)[] {
  const out = new Set<() => unknown>();
  const visit = (list: RouteLike[]) => {
    for (const r of list) {
      if (typeof r.component === 'function') out.add(r.component as () => unknown);
      if (r.children) visit(r.children as RouteLike[]);
    }
  };
  visit(routes);
  return [...out];
}

export function preloadPageChunks(loaders = pageLoaders()): void {
  for (const load of loaders) runQuietly(load);
}
