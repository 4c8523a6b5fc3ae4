// A bound on the screenshots in flight at once across the wall: each answer crosses the console's bridge and is
// decoded in the page, so a wall of hundreds of tiles must not ask for all of them in the same instant.
export const SCREENSHOTS_IN_FLIGHT = 6;

let running = 0;
const waiting: (() => void)[] = [];

export async function gatedScreenshot<T>(fetch: () => Promise<T>): Promise<T> {
  if (running >= SCREENSHOTS_IN_FLIGHT) await new Promise<void>((go) => waiting.push(go));
  else running += 1;
  try {
    return await fetch();
  } finally {
    const next = waiting.shift();
    if (next) next();
    else running -= 1;
  }
}
