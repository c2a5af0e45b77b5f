'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { startServer, request, tempDataDir } = require('./helpers');

const SERVER = path.join(__dirname, '..', 'index.js');

test('start-up prints the base URL, the publishable key that points at it and the address peers sync with', async () => {
  const server = await startServer({ args: [] });
  try {
    assert.match(server.lines[0], /^Velkari local server: http:\/\/127\.0\.0\.1:\d+$/);
    const key = /^Publishable key: pk_test_(\S+)$/.exec(server.lines[1]);
    assert.ok(key, server.lines[1]);
    assert.equal(Buffer.from(key[1], 'base64').toString(), `127.0.0.1:${server.port}$`);
    assert.equal(key[1].includes('='), false, 'padding is stripped');
    assert.equal(server.lines[2], `Sync server: ws://127.0.0.1:${server.port}`);

    // Test controls are off unless asked for.
    const hook = await request(server, 'POST', '/__test/session-token', { body: { email: 'a@example.com' } });
    assert.equal(hook.status, 404);
  } finally {
    const { code } = await server.stop('SIGINT');
    assert.equal(code, 0);
  }
});

test('bad command lines and a busy port end with a message and a non-zero status', async () => {
  const run = (...args) => spawnSync(process.execPath, [SERVER, '--data', tempDataDir(), ...args], { encoding: 'utf8', timeout: 15000 });
  for (const args of [['--port', 'eighty'], ['--port', '70000'], ['--frobnicate'], ['--port']]) {
    const result = run(...args);
    assert.equal(result.status, 2, args.join(' '));
    assert.match(result.stderr, /usage/);
  }
  const server = await startServer({ args: [] });
  try {
    const busy = run('--port', String(server.port));
    assert.equal(busy.status, 1);
    assert.match(busy.stderr, /Cannot listen/);
  } finally {
    await server.stop();
  }
});

test('the invite page links to the app with the same room and name', async () => {
  const server = await startServer({ args: [] });
  try {
    const page = await request(server, 'GET', '/invite/project-1a2b3c4d?name=Design%20Docs');
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.ok(page.text.includes('href="velkari://join/project-1a2b3c4d?name=Design%20Docs"'), page.text);
    assert.ok(page.text.includes('Design Docs'));

    // Names travel intact (including characters the query would split on) and are escaped in the page.
    const tricky = await request(server, 'GET', '/invite/project-1a2b3c4d?name=%3Cb%3EC++%20%26%20Co');
    assert.ok(tricky.text.includes('&lt;b&gt;C++ &amp; Co'), tricky.text);
    assert.equal(tricky.text.includes('<b>'), false);
    assert.ok(tricky.text.includes('velkari://join/project-1a2b3c4d?name=%3Cb%3EC%2B%2B%20%26%20Co'));

    const unnamed = await request(server, 'GET', '/invite/project-1a2b3c4d');
    assert.ok(unnamed.text.includes('velkari://join/project-1a2b3c4d?name=project-1a2b3c4d'));

    for (const bad of ['/invite/', '/invite/a%2Fb', '/invite/%3Cscript%3E', '/invite/%ZZ']) {
      assert.equal((await request(server, 'GET', bad)).status, 404, bad);
    }
    assert.equal((await request(server, 'GET', '/no/such/thing')).status, 404);
  } finally {
    await server.stop();
  }
});
