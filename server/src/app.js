'use strict';

const fs = require('node:fs');
const http = require('node:http');
const { AuthService } = require('./auth');
const { Api } = require('./api');
const { RoomManager } = require('./rooms');
const { handleInvite } = require('./invite');
const { HttpError, readBody, sendJson, sendBytes, isLoopbackAddress, isValidRoomId, decodeSegment } = require('./http-util');

const MAX_CONCURRENT_SOCKETS = 4096;
const HOOK_BODY_BYTES = 512 * 1024 * 1024;

function publishableKey(hostAndPort) {
  return `pk_test_${Buffer.from(`${hostAndPort}$`).toString('base64').replace(/=+$/, '')}`;
}

// The whole local server: authentication service, REST API, sync rooms, invite page and (optionally) the test
// controls, on one HTTP port.
class LocalServer {
  constructor({ host = '127.0.0.1', port = 8787, dataDir, testHooks = false, roomLimits } = {}) {
    this.host = host;
    this.requestedPort = port;
    this.testHooks = testHooks;
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    this.auth = new AuthService(dataDir);
    this.api = new Api(dataDir, this.auth);
    this.rooms = new RoomManager({
      dataDir,
      verifyToken: (token) => this.auth.verifySessionToken(token),
      admit: (userId, roomId) => this.api.admission(userId, roomId),
      limits: roomLimits,
    });
    this.api.onMembershipEnded = (projectId, userId) => this.rooms.endMembership(projectId, userId);
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.maxConnections = MAX_CONCURRENT_SOCKETS;
    this.server.headersTimeout = 30000;
    this.server.requestTimeout = 300000;
    this.server.on('upgrade', (req, socket, head) => this.rooms.handleUpgrade(req, socket, head));
    this.server.on('clientError', (err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    });
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.requestedPort, this.host, () => {
        this.server.off('error', reject);
        this.port = this.server.address().port;
        const hostPart = this.host.includes(':') ? `[${this.host}]` : this.host;
        this.origin = `http://${hostPart}:${this.port}`;
        this.syncOrigin = `ws://${hostPart}:${this.port}`;
        this.publishableKey = publishableKey(`${hostPart}:${this.port}`);
        this.auth.setIssuer(this.origin);
        resolve();
      });
    });
  }

  // Stops listening, writes every room and drops every connection. Resolves to false when a room could not be
  // written.
  async close() {
    const ok = await this.rooms.close();
    return new Promise((resolve) => {
      this.server.close(() => resolve(ok));
      this.server.closeAllConnections();
    });
  }

  async handle(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      sendJson(res, 400, { error: 'bad_request', message: 'Malformed request target' });
      return;
    }
    try {
      if (url.pathname.startsWith('/__test/') && this.isTestControlRequest(req)) {
        await this.handleHook(req, res, url);
        return;
      }
      if (await this.auth.handle(req, res, url)) return;
      if (await this.api.handle(req, res, url)) return;
      if (handleInvite(req, res, url)) return;
      if (url.pathname === '/' && req.method === 'GET') {
        sendJson(res, 200, { service: 'Velkari local server', publishable_key: this.publishableKey });
        return;
      }
      sendJson(res, 404, { error: 'not_found', message: 'No such endpoint' });
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (err instanceof HttpError) sendJson(res, err.status, { error: err.error, message: err.message });
      else {
        console.error(`[server] internal error: ${err && err.stack}`);
        sendJson(res, 500, { error: 'internal_error', message: 'Something went wrong' });
      }
    }
  }

  // Test controls answer the test programs on this machine only. A browser on the same machine is on loopback too,
  // but it always names the page it runs for in "Origin", which no test client sends: a web page (or a DNS name
  // rebound to 127.0.0.1) must not be able to mint session tokens or disturb rooms.
  isTestControlRequest(req) {
    return this.testHooks && isLoopbackAddress(req.socket.remoteAddress) && req.headers.origin === undefined;
  }

  async handleHook(req, res, url) {
    const parts = url.pathname.slice('/__test/'.length).split('/').map(decodeSegment);
    const json = async () => {
      const raw = await readBody(req, 64 * 1024);
      try {
        const value = JSON.parse(raw.toString('utf8') || '{}');
        if (value && typeof value === 'object' && !Array.isArray(value)) return value;
      } catch {
        // reported below
      }
      throw new HttpError(400, 'invalid_json', 'The body must be a JSON object');
    };
    const count = (value, name, max) => {
      if (!Number.isInteger(value) || value < 0 || value > max) {
        throw new HttpError(400, 'invalid_request', `"${name}" must be an integer from 0 to ${max}`);
      }
      return value;
    };
    const roomId = () => {
      if (!isValidRoomId(parts[1])) throw new HttpError(400, 'invalid_room_id', 'Invalid room id');
      return parts[1];
    };
    const is = (method, ...pattern) =>
      req.method === method && parts.length === pattern.length && pattern.every((p, i) => p === '*' || p === parts[i]);

    if (is('POST', 'session-token')) {
      const body = await json();
      sendJson(res, 200, await this.auth.testSessionToken(body.email));
    } else if (is('POST', 'rooms', '*', 'close')) {
      sendJson(res, 200, { closed: this.rooms.closeRoom(roomId()) });
    } else if (is('POST', 'refuse-upgrades')) {
      const body = await json();
      const status = body.status === undefined ? 401 : body.status;
      if (!Number.isInteger(status) || status < 400 || status > 599) {
        throw new HttpError(400, 'invalid_request', '"status" must be an HTTP error status (400-599)');
      }
      this.rooms.refuseUpgrades(count(body.count, 'count', 1000), status);
      sendJson(res, 200, { ok: true });
    } else if (is('POST', 'refuse-changes')) {
      const body = await json();
      const code = body.code === undefined ? 1008 : body.code;
      if (code !== 1007 && code !== 1008) {
        throw new HttpError(400, 'invalid_request', '"code" must be a refusal\'s close code (1007 or 1008)');
      }
      // A close frame carries at most 123 bytes of reason.
      if (typeof body.reason !== 'string' || Buffer.byteLength(body.reason) > 123) {
        throw new HttpError(400, 'invalid_request', '"reason" must be a string of at most 123 bytes');
      }
      this.rooms.refuseChanges(count(body.count, 'count', 1000), code, body.reason);
      sendJson(res, 200, { ok: true });
    } else if (is('POST', 'delay-step2')) {
      const body = await json();
      this.rooms.delayStep2(count(body.ms, 'ms', 600000));
      sendJson(res, 200, { ok: true });
    } else if (is('POST', 'rooms', '*', 'update')) {
      const id = roomId();
      const update = await readBody(req, HOOK_BODY_BYTES);
      let written;
      try {
        written = await this.rooms.injectUpdate(id, new Uint8Array(update.buffer, update.byteOffset, update.length));
      } catch (err) {
        throw new HttpError(400, 'invalid_update', `The update could not be applied: ${err.message}`);
      }
      if (!written) throw new HttpError(503, 'not_written', 'The update is applied but could not be written yet');
      sendJson(res, 200, { ok: true });
    } else if (is('GET', 'rooms', '*', 'document')) {
      // Written as the room's thread encoded it: joining a large room into one buffer would hold up the event loop.
      sendBytes(res, 200, await this.rooms.documentChunks(roomId()));
    } else {
      sendJson(res, 404, { error: 'not_found', message: 'No such test control' });
    }
  }
}

module.exports = { LocalServer, publishableKey };
