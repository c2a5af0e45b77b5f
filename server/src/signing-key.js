'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { writeFileAtomic } = require('./json-file');

const CLOCK_SKEW_SECONDS = 5;

function base64url(value) {
  return Buffer.from(value).toString('base64url');
}

// The RSA key that signs session tokens. It is made on first start and kept (owner-readable only) in the data
// folder, so tokens and the published key set stay valid across restarts.
class SigningKey {
  constructor(dataDir) {
    const file = path.join(dataDir, 'signing-key.pem');
    let pem;
    if (fs.existsSync(file)) {
      pem = fs.readFileSync(file, 'utf8');
    } else {
      const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
      pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
      writeFileAtomic(file, pem, 0o600);
    }
    this.privateKey = crypto.createPrivateKey(pem);
    this.publicKey = crypto.createPublicKey(this.privateKey);
    const jwk = this.publicKey.export({ format: 'jwk' });
    // RFC 7638 thumbprint: stable for the key, so it can serve as the key id.
    const thumbprint = crypto
      .createHash('sha256')
      .update(JSON.stringify({ e: jwk.e, kty: jwk.kty, n: jwk.n }))
      .digest('base64url');
    this.kid = `ins_${thumbprint.slice(0, 27)}`;
    this.jwk = { use: 'sig', kty: jwk.kty, kid: this.kid, alg: 'RS256', n: jwk.n, e: jwk.e };
  }

  jwks() {
    return { keys: [this.jwk] };
  }

  sign(claims) {
    const header = base64url(JSON.stringify({ alg: 'RS256', kid: this.kid, typ: 'JWT' }));
    const payload = base64url(JSON.stringify(claims));
    const signature = crypto.sign('RSA-SHA256', Buffer.from(`${header}.${payload}`), this.privateKey);
    return `${header}.${payload}.${signature.toString('base64url')}`;
  }

  // Returns the claims of a token this key signed and whose time window holds now, otherwise null.
  verify(token, issuer, nowSeconds = Math.floor(Date.now() / 1000)) {
    if (typeof token !== 'string' || token.length > 8192) return null;
    const parts = token.split('.');
    if (parts.length !== 3) return null;
    let header;
    let claims;
    try {
      header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
      claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      return null;
    }
    if (!header || header.alg !== 'RS256' || header.kid !== this.kid) return null;
    const signature = Buffer.from(parts[2], 'base64url');
    const signed = crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`), this.publicKey, signature);
    if (!signed || !claims || typeof claims !== 'object') return null;
    if (!Number.isFinite(claims.exp) || nowSeconds >= claims.exp + CLOCK_SKEW_SECONDS) return null;
    if (!Number.isFinite(claims.nbf) || nowSeconds < claims.nbf - CLOCK_SKEW_SECONDS) return null;
    if (issuer !== undefined && claims.iss !== issuer) return null;
    if (typeof claims.sub !== 'string' || typeof claims.sid !== 'string') return null;
    return claims;
  }
}

module.exports = { SigningKey, CLOCK_SKEW_SECONDS };
