// Small helpers shared by the simulator's HTTP services.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}

// The request's headers as received: [[name, value], ...] in order.
export function headerPairs(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

// Ends the connection with a TCP reset rather than a clean close.
// TLS sockets cannot be reset (Node refuses): they are closed at once instead.
export function resetSocket(socket) {
  try {
    socket.resetAndDestroy();
  } catch {
    socket.destroy();
  }
}

// Listens on the first address of [from, to] whose port is free (another simulator may hold some).
export async function listenOnFreeAddress(server, port, from, to, taken = () => false) {
  for (let n = from; n <= to; n++) {
    const ip = `127.0.0.${n}`;
    if (taken(ip)) continue;
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen({ host: ip, port, exclusive: true }, () => {
          server.off('error', reject);
          resolve();
        });
      });
      server.on('error', () => {});
      return ip;
    } catch (e) {
      if (e.code !== 'EADDRINUSE') throw e;
    }
  }
  throw Object.assign(new Error('no free address left in the range'), { status: 409 });
}
