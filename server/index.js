#!/usr/bin/env node
'use strict';

// Velkari's local development server: the sync rooms, the REST API and the authentication service on one port.
//   node server/index.js [--host 127.0.0.1] [--port 8787] [--data server/data] [--test-hooks]

const path = require('node:path');
const { LocalServer } = require('./src/app');

function usage(message) {
  if (message) console.error(message);
  console.error('usage: node server/index.js [--host 127.0.0.1] [--port 8787] [--data DIR] [--test-hooks]');
  process.exit(2);
}

function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 8787, dataDir: path.join(__dirname, 'data'), testHooks: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--host') options.host = value();
    else if (arg === '--port') {
      const text = value();
      const port = Number(text);
      if (!/^\d+$/.test(text) || port > 65535) usage(`invalid port: ${text}`);
      options.port = port;
    } else if (arg === '--data') options.dataDir = path.resolve(value());
    else if (arg === '--test-hooks') options.testHooks = true;
    else if (arg === '--help' || arg === '-h') usage();
    else usage(`unknown option: ${arg}`);
  }
  return options;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const server = new LocalServer(options);
  try {
    await server.listen();
  } catch (err) {
    console.error(`Cannot listen on ${options.host}:${options.port}: ${err.message}`);
    process.exit(1);
  }
  // The sync address comes last: programs that start the server read the first two lines and may stop there.
  process.stdout.write(
    `Velkari local server: ${server.origin}\nPublishable key: ${server.publishableKey}\n` +
      `Sync server: ${server.syncOrigin}\n`,
  );
  console.error(`[server] data folder ${options.dataDir}${options.testHooks ? ', test controls enabled' : ''}`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    console.error(`[server] ${signal}: writing rooms and stopping`);
    const ok = await server.close();
    process.exit(ok ? 0 : 1);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
}

main();
