// The page search: translated titles matched without regard to case; the last 10 opened, newest first.
export interface PageHit {
  path: string;
  title: string;
}

export function matchPages(pages: PageHit[], query: string, translate: (title: string) => string): PageHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  return pages.filter((p) => translate(p.title).toLowerCase().includes(q)).map((p) => ({ path: p.path, title: translate(p.title) }));
}

export function pushHistory(history: PageHit[], hit: PageHit): PageHit[] {
  return [hit, ...history.filter((h) => h.path !== hit.path)].slice(0, 10);
}
