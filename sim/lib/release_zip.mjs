// A stored (uncompressed) ZIP archive of named files with Unix modes, and minisign-format signatures made
// with node:crypto: Ed25519 over the BLAKE2b-512 digest ("ED") or over the bytes ("Ed").
import crypto from 'node:crypto';
import zlib from 'node:zlib';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  if (zlib.crc32) return zlib.crc32(buf) >>> 0; // native where Node has it: large packages in a moment
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// files: [{ name, data (Buffer|string), mode (e.g. 0o755; directories end in "/"), type: 'file'|'dir'|'link' }]
export function makeZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const f of files) {
    const name = Buffer.from(f.name, 'utf8');
    const data = Buffer.from(f.data ?? '');
    const isDir = f.name.endsWith('/');
    const type = f.type === 'link' ? 0o120000 : isDir ? 0o040000 : 0o100000;
    const mode = type | (f.mode ?? (isDir ? 0o755 : 0o644));
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made by Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(((mode << 16) | (isDir ? 0x10 : 0)) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// A signing key: Ed25519 pair and an 8-byte key id. The public key text is minisign's two-line form.
export class SigningKey {
  constructor({ privatePem, keyIdHex } = {}) {
    if (privatePem) {
      this.privateKey = crypto.createPrivateKey(privatePem);
      this.publicKey = crypto.createPublicKey(this.privateKey);
    } else {
      ({ privateKey: this.privateKey, publicKey: this.publicKey } = crypto.generateKeyPairSync('ed25519'));
    }
    this.keyId = keyIdHex ? Buffer.from(keyIdHex, 'hex') : crypto.randomBytes(8);
  }

  rawPublic() {
    return Buffer.from(this.publicKey.export({ format: 'jwk' }).x, 'base64url');
  }

  publicKeyText() {
    const id = Buffer.from(this.keyId).reverse().toString('hex').toUpperCase();
    const line = Buffer.concat([Buffer.from('Ed'), this.keyId, this.rawPublic()]).toString('base64');
    return `untrusted comment: minisign public key ${id}\n${line}\n`;
  }

  // The value the console is configured with: base64 of the public key text (152 characters).
  publicKeyBase64() {
    return Buffer.from(this.publicKeyText()).toString('base64');
  }

  // The whole signature file's text.
  sign(bytes, { prehashed = true, trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package.zip` } = {}) {
    const message = prehashed ? crypto.createHash('blake2b512').update(bytes).digest() : bytes;
    const sig = crypto.sign(null, message, this.privateKey);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), this.privateKey);
    const head = Buffer.concat([Buffer.from(prehashed ? 'ED' : 'Ed'), this.keyId, sig]).toString('base64');
    return `untrusted comment: signature from minisign secret key\n${head}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
  }
}
