// A list answer that equals what is shown keeps the shown records: every poll hands over new but equal instance
// records, and a new record makes each card that shows it render again (hundreds every period on a full wall).
export function keepEqualRecords<T>(shown: readonly T[], fresh: T[]): T[] {
  if (!shown.length) return fresh;
  const byText = new Map<string, T>();
  for (const r of shown) byText.set(JSON.stringify(r), r);
  let same = shown.length === fresh.length;
  const out = fresh.map((r, i) => {
    const kept = byText.get(JSON.stringify(r));
    if (kept === undefined || kept !== shown[i]) same = false;
    return kept ?? r;
  });
  return same ? (shown as T[]) : out;
}

// A name or line map equal to the shown one (same keys, same values) keeps the shown map: every card reads its name
// and proxy line from these maps, so a new but equal map after each batch or rename would render the whole wall again.
export function keepEqualMap<V>(shown: Readonly<Record<string, V>>, fresh: Record<string, V>): Record<string, V> {
  const keys = Object.keys(fresh);
  if (keys.length !== Object.keys(shown).length) return fresh;
  for (const k of keys) if (!Object.prototype.hasOwnProperty.call(shown, k) || shown[k] !== fresh[k]) return fresh;
  return shown as Record<string, V>;
}
