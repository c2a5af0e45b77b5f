'use strict';

// Small HTTP helpers shared by the REST API, the authentication service and the test hooks.

class HttpError extends Error {
  constructor(status, error, message) {
    super(message || error);
    this.status = status;
    this.error = error;
  }
}

// Reads the whole request body, refusing anything larger than `limit` bytes without buffering it.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, 'payload_too_large', `Request body exceeds ${limit} bytes`));
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        chunks.length = 0;
        reject(new HttpError(413, 'payload_too_large', `Request body exceeds ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!failed) resolve(Buffer.concat(chunks, size));
    });
    req.on('error', (err) => {
      if (!failed) {
        failed = true;
        reject(err);
      }
    });
  });
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { 'Content-Length': 0, ...headers });
  res.end();
}

// `bytes` is one buffer, or a list of buffers sent one after the other.
function sendBytes(res, status, bytes, contentType = 'application/octet-stream') {
  const parts = Array.isArray(bytes) ? bytes : [bytes];
  const length = parts.reduce((sum, part) => sum + part.length, 0);
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': length, 'Cache-Control': 'no-store' });
  for (const part of parts) res.write(part);
  res.end();
}

function isLoopbackAddress(address) {
  if (!address) return false;
  if (address.startsWith('::ffff:')) address = address.slice(7);
  return address === '::1' || /^127\./.test(address);
}

// Room ids (which are also project ids) travel in URL paths, file names and log lines, so they are kept to the
// characters that never need escaping anywhere.
const ROOM_ID_PATTERN = /^[A-Za-z0-9._~-]{1,128}$/;

function isValidRoomId(id) {
  return typeof id === 'string' && ROOM_ID_PATTERN.test(id) && id !== '.' && id !== '..';
}

// Decodes one percent-encoded path segment; undefined when the encoding is broken.
function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return undefined;
  }
}

module.exports = {
  HttpError,
  readBody,
  sendJson,
  sendEmpty,
  sendBytes,
  isLoopbackAddress,
  isValidRoomId,
  decodeSegment,
};
