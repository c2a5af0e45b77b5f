'use strict';

const crypto = require('node:crypto');
const path = require('node:path');
const { JsonFile } = require('./json-file');
const { SigningKey } = require('./signing-key');
const { HttpError, readBody, sendJson } = require('./http-util');

const TOKEN_LIFETIME_SECONDS = 60;
const SESSION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const MIN_PASSWORD_LENGTH = 8;
const MAX_PASSWORD_LENGTH = 1024;
const MAX_NAME_LENGTH = 256;
const MAX_BODY_BYTES = 64 * 1024;
const FAILED_ATTEMPT_LIMIT = 10;
const FAILED_ATTEMPT_WINDOW_MS = 10 * 60 * 1000;
const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 64 };

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

function newId(prefix) {
  const bytes = crypto.randomBytes(27);
  let out = '';
  for (const b of bytes) out += ALPHABET[b % ALPHABET.length];
  return `${prefix}_${out}`;
}

function sha256(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}

function scrypt(password, salt, params) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(
      password,
      salt,
      params.keylen,
      { N: params.N, r: params.r, p: params.p, maxmem: 128 * params.N * params.r * 2 },
      (err, key) => (err ? reject(err) : resolve(key)),
    );
  });
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(password, salt, SCRYPT);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function passwordMatches(password, stored) {
  const [scheme, N, r, p, salt, hash] = String(stored).split('$');
  if (scheme !== 'scrypt') return false;
  const expected = Buffer.from(hash, 'base64');
  const key = await scrypt(password, Buffer.from(salt, 'base64'), {
    N: Number(N),
    r: Number(r),
    p: Number(p),
    keylen: expected.length,
  });
  return crypto.timingSafeEqual(key, expected);
}

function normalizeEmail(email) {
  return email.trim().toLowerCase();
}

function isValidEmail(email) {
  return email.length <= 254 && /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email);
}

// An error in the service's own body format.
class AuthError extends HttpError {
  constructor(status, code, message, longMessage, paramName) {
    super(status, code, message);
    this.code = code;
    this.longMessage = longMessage;
    this.paramName = paramName;
  }

  body() {
    const error = { code: this.code, message: this.message, long_message: this.longMessage || this.message, meta: {} };
    if (this.paramName) error.meta.param_name = this.paramName;
    return { errors: [error], clerk_trace_id: crypto.randomBytes(16).toString('hex') };
  }
}

const errors = {
  missing: (param) => new AuthError(422, 'form_param_missing', 'is missing', `${param} must be included.`, param),
  format: (param, long) =>
    new AuthError(422, 'form_param_format_invalid', 'is invalid', long || `${param} is invalid.`, param),
  identifierNotFound: () =>
    new AuthError(422, 'form_identifier_not_found', "Couldn't find your account.", "Couldn't find your account.", 'identifier'),
  passwordIncorrect: () =>
    new AuthError(
      422,
      'form_password_incorrect',
      'Password is incorrect. Try again, or use another method.',
      'Password is incorrect. Try again, or use another method.',
      'password',
    ),
  identifierExists: () =>
    new AuthError(
      422,
      'form_identifier_exists',
      'That email address is taken. Please try another.',
      'That email address is taken. Please try another.',
      'email_address',
    ),
  passwordTooShort: () =>
    new AuthError(
      422,
      'form_password_length_too_short',
      `Passwords must be ${MIN_PASSWORD_LENGTH} characters or more.`,
      `Passwords must be ${MIN_PASSWORD_LENGTH} characters or more.`,
      'password',
    ),
  sessionExists: () => new AuthError(400, 'session_exists', "You're already signed in.", "You're already signed in."),
  unauthenticated: () =>
    new AuthError(
      401,
      'authentication_invalid',
      'Invalid authentication',
      'Unable to authenticate the request, you need to supply an active session',
    ),
  notFound: () => new AuthError(404, 'resource_not_found', 'Resource not found', 'Resource not found'),
  methodNotAllowed: () => new AuthError(405, 'request_method_not_allowed', 'Method not allowed', 'Method not allowed'),
  tooManyRequests: () =>
    new AuthError(429, 'too_many_requests', 'Too many requests', 'Too many requests. Please try again later.'),
};

// The authentication service: users with e-mail and password, native clients identified by a long-lived client
// token, sessions, and the short-lived session tokens (JWTs) that the REST API and the rooms accept.
class AuthService {
  constructor(dataDir) {
    this.key = new SigningKey(dataDir);
    this.store = new JsonFile(path.join(dataDir, 'auth.json'), { users: {}, clients: {}, sessions: {} });
    this.issuer = undefined;
    this.failedAttempts = new Map();
    this.onUserDeleted = () => {};
  }

  setIssuer(issuer) {
    this.issuer = issuer;
  }

  get data() {
    return this.store.data;
  }

  // --- users -------------------------------------------------------------------------------------------------

  findUserByEmail(email) {
    const wanted = normalizeEmail(email);
    return Object.values(this.data.users).find((u) => u.email === wanted);
  }

  async createUser({ email, password, firstName = null, lastName = null }) {
    const now = Date.now();
    const user = {
      id: newId('user'),
      emailId: newId('idn'),
      email: normalizeEmail(email),
      firstName,
      lastName,
      passwordHash: await hashPassword(password),
      createdAt: now,
      updatedAt: now,
    };
    // A concurrent sign-up for the same address may have won while the hash was computed.
    if (this.findUserByEmail(email)) throw errors.identifierExists();
    this.data.users[user.id] = user;
    this.store.save();
    return user;
  }

  deleteUser(userId) {
    if (!this.data.users[userId]) return;
    for (const session of Object.values(this.data.sessions)) {
      if (session.userId === userId) session.status = 'removed';
    }
    delete this.data.users[userId];
    this.store.save();
  }

  userJson(user) {
    return {
      object: 'user',
      id: user.id,
      username: null,
      first_name: user.firstName,
      last_name: user.lastName,
      image_url: '',
      has_image: false,
      primary_email_address_id: user.emailId,
      email_addresses: [
        {
          object: 'email_address',
          id: user.emailId,
          email_address: user.email,
          verification: { status: 'verified', strategy: 'admin' },
        },
      ],
      password_enabled: true,
      two_factor_enabled: false,
      public_metadata: {},
      unsafe_metadata: {},
      created_at: user.createdAt,
      updated_at: user.updatedAt,
    };
  }

  // --- sessions and tokens -----------------------------------------------------------------------------------

  createClient() {
    const token = crypto.randomBytes(32).toString('base64url');
    const now = Date.now();
    const client = {
      id: newId('client'),
      tokenHash: sha256(token),
      signIn: null,
      signUp: null,
      lastActiveSessionId: null,
      createdAt: now,
      updatedAt: now,
    };
    this.data.clients[client.id] = client;
    return { client, token };
  }

  clientForToken(token) {
    if (!token) return undefined;
    const hash = sha256(token);
    return Object.values(this.data.clients).find((c) => c.tokenHash === hash);
  }

  sessionIsActive(session) {
    if (!session || session.status !== 'active') return false;
    if (session.expireAt <= Date.now()) {
      session.status = 'expired';
      return false;
    }
    return Boolean(this.data.users[session.userId]);
  }

  activeSessions(client) {
    return Object.values(this.data.sessions).filter((s) => s.clientId === client.id && this.sessionIsActive(s));
  }

  createSession(client, user) {
    const now = Date.now();
    const session = {
      id: newId('sess'),
      clientId: client.id,
      userId: user.id,
      status: 'active',
      createdAt: now,
      updatedAt: now,
      lastActiveAt: now,
      expireAt: now + SESSION_LIFETIME_MS,
    };
    this.data.sessions[session.id] = session;
    client.lastActiveSessionId = session.id;
    client.updatedAt = now;
    return session;
  }

  issueToken(session) {
    const now = Math.floor(Date.now() / 1000);
    return this.key.sign({
      azp: this.issuer,
      exp: now + TOKEN_LIFETIME_SECONDS,
      iat: now,
      iss: this.issuer,
      nbf: now,
      sid: session.id,
      sub: session.userId,
    });
  }

  // The user id behind a bearer token, or null: the signature, the time window, the issuer and the session must
  // all hold, so a token stops working once its session ends or its user is deleted.
  verifySessionToken(token) {
    const claims = this.key.verify(token, this.issuer);
    if (!claims) return null;
    const session = this.data.sessions[claims.sid];
    if (!this.sessionIsActive(session) || session.userId !== claims.sub) return null;
    return claims.sub;
  }

  // A real user and session for tests: the user is created with a fixed password when missing.
  async testSessionToken(email) {
    if (typeof email !== 'string' || !isValidEmail(normalizeEmail(email))) {
      throw new HttpError(400, 'invalid_email', 'A valid "email" is required');
    }
    const user = this.findUserByEmail(email) || (await this.createUser({ email, password: 'password123' }));
    const { client } = this.createClient();
    const session = this.createSession(client, user);
    this.store.save();
    return { jwt: this.issueToken(session), userId: user.id };
  }

  sessionJson(session) {
    const user = this.data.users[session.userId];
    return {
      object: 'session',
      id: session.id,
      status: session.status,
      expire_at: session.expireAt,
      abandon_at: session.expireAt,
      last_active_at: session.lastActiveAt,
      last_active_organization_id: null,
      actor: null,
      user: user ? this.userJson(user) : null,
      public_user_data: user
        ? { first_name: user.firstName, last_name: user.lastName, image_url: '', has_image: false, identifier: user.email }
        : null,
      last_active_token: session.status === 'active' ? { object: 'token', jwt: this.issueToken(session) } : null,
      created_at: session.createdAt,
      updated_at: session.updatedAt,
    };
  }

  signInJson(signIn) {
    const user = signIn.userId && this.data.users[signIn.userId];
    return {
      object: 'sign_in',
      id: signIn.id,
      status: signIn.status,
      supported_identifiers: ['email_address'],
      identifier: signIn.identifier,
      supported_first_factors: [{ strategy: 'password' }],
      supported_second_factors: null,
      first_factor_verification: null,
      second_factor_verification: null,
      user_data: user ? { first_name: user.firstName, last_name: user.lastName, image_url: '', has_image: false } : null,
      created_session_id: signIn.createdSessionId,
      abandon_at: signIn.createdAt + 24 * 3600 * 1000,
    };
  }

  signUpJson(signUp) {
    return {
      object: 'sign_up',
      id: signUp.id,
      status: signUp.status,
      required_fields: ['email_address', 'password'],
      optional_fields: ['first_name', 'last_name'],
      missing_fields: [],
      unverified_fields: [],
      verifications: {},
      username: null,
      email_address: signUp.email,
      phone_number: null,
      web3_wallet: null,
      password_enabled: true,
      first_name: signUp.firstName,
      last_name: signUp.lastName,
      unsafe_metadata: {},
      public_metadata: {},
      custom_action: false,
      external_id: null,
      created_session_id: signUp.createdSessionId,
      created_user_id: signUp.createdUserId,
      abandon_at: signUp.createdAt + 24 * 3600 * 1000,
    };
  }

  clientJson(client) {
    if (!client) return null;
    const sessions = this.activeSessions(client);
    const last = sessions.find((s) => s.id === client.lastActiveSessionId);
    return {
      object: 'client',
      id: client.id,
      sessions: sessions.map((s) => this.sessionJson(s)),
      sign_in: client.signIn ? this.signInJson(client.signIn) : null,
      sign_up: client.signUp ? this.signUpJson(client.signUp) : null,
      last_active_session_id: last ? last.id : null,
      cookie_expires_at: null,
      created_at: client.createdAt,
      updated_at: client.updatedAt,
    };
  }

  // --- brute-force guard ----------------------------------------------------------------------------------------

  checkAttempts(userId) {
    const entry = this.failedAttempts.get(userId);
    if (entry && Date.now() - entry.since < FAILED_ATTEMPT_WINDOW_MS && entry.count >= FAILED_ATTEMPT_LIMIT) {
      throw errors.tooManyRequests();
    }
  }

  recordFailure(userId) {
    const now = Date.now();
    const entry = this.failedAttempts.get(userId);
    if (!entry || now - entry.since >= FAILED_ATTEMPT_WINDOW_MS) this.failedAttempts.set(userId, { since: now, count: 1 });
    else entry.count += 1;
  }

  // --- HTTP ------------------------------------------------------------------------------------------------------

  environmentJson() {
    return {
      object: 'environment',
      id: 'env_local',
      auth_config: { object: 'auth_config', id: 'aac_local', single_session_mode: true },
      display_config: {
        object: 'display_config',
        id: 'display_config_local',
        application_name: 'Velkari (local)',
        instance_environment_type: 'development',
        home_url: this.issuer,
      },
      user_settings: {
        attributes: {
          email_address: { enabled: true, required: true, used_for_first_factor: true, first_factors: ['password'] },
          password: { enabled: true, required: true },
          first_name: { enabled: true, required: false },
          last_name: { enabled: true, required: false },
          username: { enabled: false, required: false },
          phone_number: { enabled: false, required: false },
        },
        sign_in: { second_factor: { required: false } },
        sign_up: { mode: 'public' },
        password_settings: { min_length: MIN_PASSWORD_LENGTH, max_length: MAX_PASSWORD_LENGTH },
      },
      maintenance_mode: false,
    };
  }

  // Handles /v1/... and /.well-known/jwks.json; returns false for any other path.
  async handle(req, res, url) {
    if (url.pathname === '/.well-known/jwks.json' || url.pathname === '/v1/jwks') {
      if (req.method !== 'GET') this.fail(res, errors.methodNotAllowed());
      else sendJson(res, 200, this.key.jwks(), { 'Cache-Control': 'public, max-age=60' });
      return true;
    }
    if (url.pathname !== '/v1' && !url.pathname.startsWith('/v1/')) return false;

    let clientToken;
    try {
      const raw = req.method === 'POST' ? await readBody(req, MAX_BODY_BYTES) : Buffer.alloc(0);
      const form = parseForm(req, raw);
      let method = req.method;
      const override = (url.searchParams.get('_method') || form.get('_method') || '').toUpperCase();
      if (method === 'POST' && override) method = override;

      const presented = (req.headers.authorization || '').trim();
      const ctx = { client: this.clientForToken(presented), token: presented, created: false };
      const result = await this.route(method, url.pathname, form, ctx);
      clientToken = ctx.client ? ctx.token : undefined;
      if (ctx.client) this.store.save();
      const headers = clientToken ? { Authorization: clientToken } : {};
      if (result.bare) sendJson(res, 200, result.bare, headers);
      else sendJson(res, 200, { response: result.response, client: this.clientJson(ctx.client) }, headers);
    } catch (err) {
      this.fail(res, err);
    }
    return true;
  }

  fail(res, err) {
    if (!(err instanceof AuthError)) {
      if (err instanceof HttpError) {
        err = new AuthError(err.status, err.status === 413 ? 'request_body_too_large' : 'request_invalid', err.message);
      } else {
        console.error(`[auth] internal error: ${err && err.stack}`);
        err = new AuthError(500, 'internal_clerk_error', 'Something went wrong', 'Something went wrong');
      }
    }
    sendJson(res, err.status, err.body());
  }

  ensureClient(ctx) {
    if (!ctx.client) {
      const { client, token } = this.createClient();
      ctx.client = client;
      ctx.token = token;
      ctx.created = true;
    }
    return ctx.client;
  }

  async route(method, pathname, form, ctx) {
    const segments = pathname.split('/').filter(Boolean).slice(1);
    const is = (m, ...parts) =>
      method === m && segments.length === parts.length && parts.every((p, i) => p === '*' || p === segments[i]);
    const exists = (...parts) => segments.length === parts.length && parts.every((p, i) => p === '*' || p === segments[i]);

    if (is('GET', 'environment')) return { bare: this.environmentJson() };
    if (is('GET', 'client')) return { response: this.clientJson(ctx.client) };
    if (is('POST', 'client', 'sign_ups')) return this.signUp(form, ctx);
    if (is('POST', 'client', 'sign_ins')) return this.signIn(form, ctx);
    if (is('POST', 'client', 'sign_ins', '*', 'attempt_first_factor')) {
      return this.attemptFirstFactor(segments[2], form, ctx);
    }
    if (is('POST', 'client', 'sessions', '*', 'tokens')) return this.token(segments[2], ctx);
    if (is('DELETE', 'client', 'sessions')) return this.signOutAll(ctx);
    if (
      exists('environment') ||
      exists('client') ||
      exists('client', 'sign_ups') ||
      exists('client', 'sign_ins') ||
      exists('client', 'sign_ins', '*', 'attempt_first_factor') ||
      exists('client', 'sessions', '*', 'tokens') ||
      exists('client', 'sessions')
    ) {
      throw errors.methodNotAllowed();
    }
    throw errors.notFound();
  }

  refuseWhenSignedIn(ctx) {
    if (ctx.client && this.activeSessions(ctx.client).length > 0) throw errors.sessionExists();
  }

  async signUp(form, ctx) {
    this.refuseWhenSignedIn(ctx);
    const email = (form.get('email_address') || '').trim();
    const password = form.get('password') || '';
    const firstName = optionalName(form, 'first_name');
    const lastName = optionalName(form, 'last_name');
    if (!email) throw errors.missing('email_address');
    if (!isValidEmail(normalizeEmail(email))) {
      throw errors.format('email_address', 'email_address must be a valid email address.');
    }
    if (!password) throw errors.missing('password');
    if ([...password].length < MIN_PASSWORD_LENGTH) throw errors.passwordTooShort();
    if (password.length > MAX_PASSWORD_LENGTH) throw errors.format('password');
    if (this.findUserByEmail(email)) throw errors.identifierExists();

    const user = await this.createUser({ email, password, firstName, lastName });
    const client = this.ensureClient(ctx);
    const session = this.createSession(client, user);
    const now = Date.now();
    const signUp = {
      id: newId('sua'),
      status: 'complete',
      email: user.email,
      firstName,
      lastName,
      createdSessionId: session.id,
      createdUserId: user.id,
      createdAt: now,
    };
    client.signUp = null;
    client.signIn = null;
    console.error(`[auth] signed up ${user.id}`);
    return { response: this.signUpJson(signUp) };
  }

  async signIn(form, ctx) {
    this.refuseWhenSignedIn(ctx);
    const identifier = (form.get('identifier') || '').trim();
    if (!identifier) throw errors.missing('identifier');
    const user = this.findUserByEmail(identifier);
    if (!user) throw errors.identifierNotFound();
    const client = this.ensureClient(ctx);
    client.signIn = {
      id: newId('sia'),
      status: 'needs_first_factor',
      identifier: user.email,
      userId: user.id,
      createdSessionId: null,
      createdAt: Date.now(),
    };
    client.updatedAt = Date.now();
    // The service also takes the password in the first step.
    if (form.get('strategy') === 'password' && form.has('password')) {
      return this.attemptFirstFactor(client.signIn.id, form, ctx);
    }
    return { response: this.signInJson(client.signIn) };
  }

  async attemptFirstFactor(signInId, form, ctx) {
    const signIn = ctx.client && ctx.client.signIn;
    if (!signIn || signIn.id !== signInId) throw errors.notFound();
    const strategy = form.get('strategy');
    if (!strategy) throw errors.missing('strategy');
    if (strategy !== 'password') throw errors.format('strategy', 'strategy must be password.');
    const password = form.get('password') || '';
    if (!password) throw errors.missing('password');
    const user = this.data.users[signIn.userId];
    if (!user) throw errors.identifierNotFound();
    this.checkAttempts(user.id);
    if (password.length > MAX_PASSWORD_LENGTH || !(await passwordMatches(password, user.passwordHash))) {
      this.recordFailure(user.id);
      throw errors.passwordIncorrect();
    }
    this.failedAttempts.delete(user.id);
    // The client may have signed in elsewhere while the hash was checked.
    this.refuseWhenSignedIn(ctx);
    const session = this.createSession(ctx.client, user);
    const completed = { ...signIn, status: 'complete', createdSessionId: session.id };
    ctx.client.signIn = null;
    console.error(`[auth] signed in ${user.id}`);
    return { response: this.signInJson(completed) };
  }

  token(sessionId, ctx) {
    if (!ctx.client) throw errors.unauthenticated();
    const session = this.data.sessions[sessionId];
    if (!session || session.clientId !== ctx.client.id) throw errors.notFound();
    if (!this.sessionIsActive(session)) throw errors.unauthenticated();
    session.lastActiveAt = Date.now();
    return { bare: { object: 'token', jwt: this.issueToken(session) } };
  }

  signOutAll(ctx) {
    if (ctx.client) {
      const now = Date.now();
      for (const session of Object.values(this.data.sessions)) {
        if (session.clientId === ctx.client.id && session.status === 'active') {
          session.status = 'ended';
          session.updatedAt = now;
        }
      }
      ctx.client.lastActiveSessionId = null;
      ctx.client.signIn = null;
      ctx.client.signUp = null;
      ctx.client.updatedAt = now;
    }
    return { response: this.clientJson(ctx.client) };
  }
}

function optionalName(form, key) {
  const value = form.get(key);
  if (value === null || value.trim() === '') return null;
  if (value.length > MAX_NAME_LENGTH) throw errors.format(key);
  return value.trim();
}

// Request bodies are form-encoded; JSON is accepted too.
function parseForm(req, raw) {
  const type = String(req.headers['content-type'] || '').toLowerCase();
  const text = raw.toString('utf8');
  if (type.startsWith('application/json') && text.trim()) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new AuthError(400, 'request_invalid', 'Request body is not valid JSON', 'Request body is not valid JSON');
    }
    const params = new URLSearchParams();
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      for (const [k, v] of Object.entries(value)) if (typeof v === 'string') params.set(k, v);
    }
    return params;
  }
  return new URLSearchParams(text);
}

module.exports = { AuthService, AuthError, TOKEN_LIFETIME_SECONDS, MIN_PASSWORD_LENGTH };
