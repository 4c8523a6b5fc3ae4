// A simulated box holding the given instances (record-only ones, see sim's box android control).
// Another run on this machine may hold a record port of the first address given out: the next box takes another.
export async function boxWithInstances(sim, apiPort, instances, { slots = 6, attempts = 16 } = {}) {
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    const box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots });
    try {
      const added = await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'add', instances });
      return { box, added };
    } catch (e) {
      console.log(`box ${box.ip}: ${e.message}`);
      await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'down' }).catch(() => undefined);
    }
  }
  throw new Error(`no box took the ${instances.length} instances`);
}
