// A test certificate authority made with the openssl command line when the simulator needs TLS: one CA,
// server certificates it signs for a loopback address, and self-signed ones that nobody trusts.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

export class TestCa {
  constructor(dir) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    this.certFile = path.join(dir, 'ca.pem');
    this.keyFile = path.join(dir, 'ca.key');
    openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=sim test CA', '-keyout', this.keyFile, '-out', this.certFile,
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  }

  // { key, cert } for an IP address, signed by this CA.
  issue(ip, name = ip) {
    const base = path.join(this.dir, `server-${name}`);
    openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${ip}`,
      '-keyout', `${base}.key`, '-out', `${base}.csr`], this.dir);
    fs.writeFileSync(`${base}.ext`, `subjectAltName=IP:${ip}\nextendedKeyUsage=serverAuth\n`);
    openssl(['x509', '-req', '-in', `${base}.csr`, '-CA', this.certFile, '-CAkey', this.keyFile, '-CAcreateserial',
      '-days', '2', '-extfile', `${base}.ext`, '-out', `${base}.pem`], this.dir);
    return { key: fs.readFileSync(`${base}.key`), cert: fs.readFileSync(`${base}.pem`) };
  }

  // A certificate for the address that no CA vouches for.
  selfSigned(ip, name = `${ip}-untrusted`) {
    const base = path.join(this.dir, `self-${name}`);
    openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', `/CN=${ip}`, '-addext', `subjectAltName=IP:${ip}`, '-keyout', `${base}.key`, '-out', `${base}.pem`], this.dir);
    return { key: fs.readFileSync(`${base}.key`), cert: fs.readFileSync(`${base}.pem`) };
  }
}
