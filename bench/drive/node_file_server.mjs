// The comparison server of bench_drive: one file over plain HTTP with fs.createReadStream. Prints its port.
import http from 'node:http';
import fs from 'node:fs';

const file = process.argv[2];
const server = http.createServer((req, res) => {
  const { size } = fs.statSync(file);
  res.writeHead(200, { 'Content-Type': 'application/vnd.android.package-archive', 'Content-Length': size, Connection: 'close' });
  fs.createReadStream(file, { highWaterMark: 256 * 1024 }).pipe(res);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
