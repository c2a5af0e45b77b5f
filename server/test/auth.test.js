'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, request } = require('./helpers');

// Calls the authentication service the way a native client does: form bodies, the client token sent back as is.
async function clerk(server, method, pathname, form, clientToken) {
  const headers = { Accept: 'application/json', 'clerk-api-version': '2026-05-12' };
  if (clientToken) headers.Authorization = clientToken;
  let raw;
  if (form) {
    raw = new URLSearchParams(form).toString();
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  }
  const sep = pathname.includes('?') ? '&' : '?';
  const res = await request(server, method, `${pathname}${sep}_is_native=true`, { raw, headers });
  res.clientToken = res.headers.get('authorization');
  return res;
}

function firstError(res) {
  return res.json && res.json.errors && res.json.errors[0];
}

async function signUp(server, email, password = 'correct horse', extra = {}) {
  return clerk(server, 'POST', '/v1/client/sign_ups', { email_address: email, password, ...extra });
}

async function signIn(server, email, password, clientToken) {
  const first = await clerk(server, 'POST', '/v1/client/sign_ins', { identifier: email }, clientToken);
  if (first.status !== 200) return first;
  const token = first.clientToken || clientToken;
  const second = await clerk(
    server,
    'POST',
    `/v1/client/sign_ins/${first.json.response.id}/attempt_first_factor`,
    { strategy: 'password', password },
    token,
  );
  second.clientToken = second.clientToken || token;
  second.firstStep = first;
  return second;
}

async function sessionJwt(server, clientToken, sessionId) {
  const res = await clerk(server, 'POST', `/v1/client/sessions/${sessionId}/tokens`, undefined, clientToken);
  return res;
}

function decodeJwt(jwt) {
  const [h, p] = jwt.split('.');
  return { header: JSON.parse(Buffer.from(h, 'base64url')), claims: JSON.parse(Buffer.from(p, 'base64url')) };
}

function signJwt(privateKey, kid, claims) {
  const h = Buffer.from(JSON.stringify({ alg: 'RS256', kid, typ: 'JWT' })).toString('base64url');
  const p = Buffer.from(JSON.stringify(claims)).toString('base64url');
  const s = crypto.sign('RSA-SHA256', Buffer.from(`${h}.${p}`), privateKey).toString('base64url');
  return `${h}.${p}.${s}`;
}

describe('authentication service', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server.stop();
  });

  test('environment and an unknown client', async () => {
    const env = await clerk(server, 'GET', '/v1/environment');
    assert.equal(env.status, 200);
    assert.equal(env.json.object, 'environment');
    const client = await clerk(server, 'GET', '/v1/client');
    assert.deepEqual(client.json, { response: null, client: null });
    assert.equal(client.clientToken, null);
    const stale = await clerk(server, 'GET', '/v1/client', undefined, 'not-a-client-token');
    assert.deepEqual(stale.json, { response: null, client: null });
  });

  test('sign-up creates the user, a client token and an active session', async () => {
    const res = await signUp(server, 'New.User@Example.com', 'correct horse', { first_name: 'Nia', last_name: '' });
    assert.equal(res.status, 200, res.text);
    assert.ok(res.clientToken);
    const signUpObject = res.json.response;
    assert.equal(signUpObject.status, 'complete');
    assert.match(signUpObject.created_user_id, /^user_/);
    const client = res.json.client;
    assert.equal(client.last_active_session_id, signUpObject.created_session_id);
    const session = client.sessions.find((s) => s.id === client.last_active_session_id);
    assert.equal(session.status, 'active');
    const user = session.user;
    assert.equal(user.id, signUpObject.created_user_id);
    assert.equal(user.first_name, 'Nia');
    assert.equal(user.last_name, null);
    const primary = user.email_addresses.find((e) => e.id === user.primary_email_address_id);
    assert.equal(primary.email_address, 'new.user@example.com');

    const again = await clerk(server, 'GET', '/v1/client', undefined, res.clientToken);
    assert.equal(again.json.response.last_active_session_id, session.id);
  });

  test('sign-up errors carry the service codes and texts', async () => {
    await signUp(server, 'taken@example.com');
    const cases = [
      { form: { email_address: 'taken@example.com', password: 'longenough' }, code: 'form_identifier_exists', text: 'That email address is taken. Please try another.' },
      { form: { email_address: 'TAKEN@example.com ', password: 'longenough' }, code: 'form_identifier_exists' },
      { form: { email_address: 'short@example.com', password: 'seven77' }, code: 'form_password_length_too_short', text: 'Passwords must be 8 characters or more.' },
      { form: { email_address: 'not-an-address', password: 'longenough' }, code: 'form_param_format_invalid', text: 'email_address must be a valid email address.' },
      { form: { email_address: 'a@b', password: 'longenough' }, code: 'form_param_format_invalid' },
      { form: { password: 'longenough' }, code: 'form_param_missing', param: 'email_address' },
      { form: { email_address: 'nopass@example.com' }, code: 'form_param_missing', param: 'password' },
    ];
    for (const c of cases) {
      const res = await clerk(server, 'POST', '/v1/client/sign_ups', c.form);
      assert.equal(res.status, 422, JSON.stringify(c.form));
      const error = firstError(res);
      assert.equal(error.code, c.code, JSON.stringify(c.form));
      if (c.text) assert.equal(error.long_message, c.text);
      if (c.param) assert.equal(error.meta.param_name, c.param);
      assert.equal(res.clientToken, null, 'a failed sign-up establishes no client');
    }
  });

  test('two-step password sign-in, its errors, and session tokens that verify against the key set', async () => {
    await signUp(server, 'ann@example.com', 'ann-password');

    const unknown = await clerk(server, 'POST', '/v1/client/sign_ins', { identifier: 'nobody@example.com' });
    assert.equal(unknown.status, 422);
    assert.equal(firstError(unknown).code, 'form_identifier_not_found');
    assert.equal(firstError(unknown).message, "Couldn't find your account.");

    const wrong = await signIn(server, 'ann@example.com', 'not her password');
    assert.equal(wrong.firstStep.json.response.status, 'needs_first_factor');
    assert.deepEqual(wrong.firstStep.json.response.supported_first_factors.map((f) => f.strategy), ['password']);
    assert.equal(wrong.status, 422);
    assert.equal(firstError(wrong).code, 'form_password_incorrect');
    assert.equal(firstError(wrong).message, 'Password is incorrect. Try again, or use another method.');

    const ok = await signIn(server, 'Ann@Example.com', 'ann-password', wrong.clientToken);
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.json.response.status, 'complete');
    const sessionId = ok.json.response.created_session_id;
    assert.equal(ok.json.client.last_active_session_id, sessionId);

    const already = await clerk(server, 'POST', '/v1/client/sign_ins', { identifier: 'ann@example.com' }, ok.clientToken);
    assert.equal(already.status, 400);
    assert.equal(firstError(already).code, 'session_exists');

    const tokenRes = await sessionJwt(server, ok.clientToken, sessionId);
    assert.equal(tokenRes.status, 200);
    assert.equal(tokenRes.json.object, 'token');
    const { header, claims } = decodeJwt(tokenRes.json.jwt);
    assert.equal(header.alg, 'RS256');
    assert.equal(claims.sid, sessionId);
    assert.equal(claims.sub, ok.json.client.sessions[0].user.id);
    assert.equal(claims.iss, server.origin);
    assert.equal(claims.exp - claims.iat, 60);

    const jwks = await request(server, 'GET', '/.well-known/jwks.json');
    const jwk = jwks.json.keys.find((k) => k.kid === header.kid);
    const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
    const [h, p, s] = tokenRes.json.jwt.split('.');
    assert.ok(crypto.verify('RSA-SHA256', Buffer.from(`${h}.${p}`), key, Buffer.from(s, 'base64url')));

    const api = await request(server, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${tokenRes.json.jwt}` } });
    assert.equal(api.status, 200);

    const otherClient = await sessionJwt(server, 'someone-else', sessionId);
    assert.equal(otherClient.status, 401);
  });

  test('sign-out ends every session of the client and its tokens stop working', async () => {
    await signUp(server, 'bo@example.com', 'bo-password');
    for (const form of [undefined, { _method: 'DELETE' }]) {
      const signedIn = await signIn(server, 'bo@example.com', 'bo-password');
      const sessionId = signedIn.json.response.created_session_id;
      const jwt = (await sessionJwt(server, signedIn.clientToken, sessionId)).json.jwt;

      const out = form
        ? await clerk(server, 'POST', '/v1/client/sessions', form, signedIn.clientToken)
        : await clerk(server, 'DELETE', '/v1/client/sessions', undefined, signedIn.clientToken);
      assert.equal(out.status, 200, out.text);
      assert.deepEqual(out.json.client.sessions, []);
      assert.equal(out.json.client.last_active_session_id, null);

      assert.equal((await sessionJwt(server, signedIn.clientToken, sessionId)).status, 401);
      const api = await request(server, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${jwt}` } });
      assert.equal(api.status, 401);
    }
  });

  test('tokens outside their time window, from another key or for another issuer are refused', async () => {
    const signedUp = await signUp(server, 'clock@example.com', 'clock-password');
    const sessionId = signedUp.json.response.created_session_id;
    const good = (await sessionJwt(server, signedUp.clientToken, sessionId)).json.jwt;
    const { header, claims } = decodeJwt(good);
    const serverKey = crypto.createPrivateKey(fs.readFileSync(path.join(server.dataDir, 'signing-key.pem')));
    const { privateKey: strangerKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      { what: 'fresh', key: serverKey, claims: claims, status: 200 },
      { what: 'expired', key: serverKey, claims: { ...claims, iat: now - 120, nbf: now - 120, exp: now - 60 }, status: 401 },
      { what: 'not yet valid', key: serverKey, claims: { ...claims, nbf: now + 60, exp: now + 120 }, status: 401 },
      { what: 'no exp', key: serverKey, claims: { ...claims, exp: undefined }, status: 401 },
      { what: 'other issuer', key: serverKey, claims: { ...claims, iss: 'https://elsewhere.example' }, status: 401 },
      { what: 'unknown session', key: serverKey, claims: { ...claims, sid: 'sess_nope' }, status: 401 },
      { what: 'other user', key: serverKey, claims: { ...claims, sub: 'user_nope' }, status: 401 },
      { what: 'stranger key', key: strangerKey, claims: claims, status: 401 },
    ];
    for (const c of cases) {
      const jwt = signJwt(c.key, header.kid, c.claims);
      const res = await request(server, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${jwt}` } });
      assert.equal(res.status, c.status, c.what);
    }
    const none = `${Buffer.from('{"alg":"none"}').toString('base64url')}.${good.split('.')[1]}.`;
    const res = await request(server, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${none}` } });
    assert.equal(res.status, 401, 'alg none');
  });

  test('repeated wrong passwords are throttled', async () => {
    await signUp(server, 'guess@example.com', 'guess-password');
    let last;
    for (let i = 0; i < 11; i++) last = await signIn(server, 'guess@example.com', `wrong-${i}`);
    assert.equal(last.status, 429);
    assert.equal(firstError(last).code, 'too_many_requests');
  });

  test('passwords and client tokens are stored only as hashes', async () => {
    const res = await signUp(server, 'secret@example.com', 'my very secret words');
    const stored = fs.readFileSync(path.join(server.dataDir, 'auth.json'), 'utf8');
    assert.equal(stored.includes('my very secret words'), false);
    assert.equal(stored.includes(res.clientToken), false);
    assert.match(stored, /scrypt\$/);
    assert.equal(server.stderr().includes('my very secret words'), false);
    assert.equal(server.stderr().includes(res.clientToken), false);
    const mode = fs.statSync(path.join(server.dataDir, 'signing-key.pem')).mode & 0o777;
    assert.equal(mode, 0o600);
  });
});

test('users, sessions and the signing key survive a restart', async () => {
  const first = await startServer();
  const signedUp = await signUp(first, 'stay@example.com', 'stay-password');
  const sessionId = signedUp.json.response.created_session_id;
  const before = (await sessionJwt(first, signedUp.clientToken, sessionId)).json.jwt;
  await first.stop();

  const second = await startServer({ dataDir: first.dataDir });
  try {
    const client = await clerk(second, 'GET', '/v1/client', undefined, signedUp.clientToken);
    assert.equal(client.json.response.last_active_session_id, sessionId);
    const token = await sessionJwt(second, signedUp.clientToken, sessionId);
    assert.equal(token.status, 200);
    // The origin (and so the issuer) changes with the port; a token from the same origin would still be valid.
    assert.equal(decodeJwt(token.json.jwt).header.kid, decodeJwt(before).header.kid);
    const signIn2 = await signIn(second, 'stay@example.com', 'stay-password');
    assert.equal(signIn2.status, 200);
  } finally {
    await second.stop();
  }
});
