#!/usr/bin/env node
// A stand-in for an AI model endpoint that speaks chat completions: POST /v1/chat/completions answers 200
// when the request carries `Authorization: Bearer <key>` with the key in --key-file, else 401. Each request is
// logged to --log as a JSON line with its path and whether the key matched (never the key itself). Prints
// {"url":"http://HOST:PORT","pid":N} once listening; stops on SIGTERM, and when stdin closes with
// --stdin-lifeline.
import { readFileSync, appendFileSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    'key-file': { type: 'string' },
    log: { type: 'string' },
    'stdin-lifeline': { type: 'boolean', default: false },
  },
});
const key = readFileSync(values['key-file'], 'utf8');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    // A header value travels without surrounding blanks and its bytes reach Node as Latin-1: compare the
    // bytes of what HTTP can carry of the key.
    const carried = key.replace(/^[ \t]+|[ \t]+$/g, '');
    const got = Buffer.from(req.headers.authorization || '', 'latin1');
    const matched = got.equals(Buffer.from(`Bearer ${carried}`, 'utf8'));
    if (values.log) appendFileSync(values.log, JSON.stringify({ method: req.method, path: req.url, keyMatched: matched }) + '\n');
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"message":"not found"}}');
      return;
    }
    if (!matched) {
      res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":{"message":"invalid api key"}}');
      return;
    }
    const reply = {
      id: 'chatcmpl-sim',
      object: 'chat.completion',
      choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
    };
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(reply));
  });
});

server.listen(0, values.host, () => {
  process.stdout.write(JSON.stringify({ url: `http://${values.host}:${server.address().port}`, pid: process.pid }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
if (values['stdin-lifeline']) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}
