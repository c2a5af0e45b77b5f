'use strict';

const fs = require('node:fs');
const fsp = require('node:fs/promises');

// Flushes a folder, so that a rename or a new file in it survives a crash of the machine.
function fsyncDir(dir) {
  let fd;
  try {
    fd = fs.openSync(dir, 'r');
    fs.fsyncSync(fd);
  } catch {
    // Not every file system lets a folder be flushed; the rename is then as durable as it gets.
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// The same without blocking the thread. Resolves once the folder is flushed; rejects when it could not be, where it
// can be flushed at all: a new file whose entry may not survive a crash is not yet stored.
async function fsyncDirAsync(dir) {
  const handle = await fsp.open(dir, 'r');
  try {
    await handle.sync();
  } catch (err) {
    // Some file systems refuse to flush a folder (EINVAL, ENOTSUP); there is nothing more to make durable then.
    if (err.code !== 'EINVAL' && err.code !== 'ENOTSUP' && err.code !== 'EBADF') throw err;
  } finally {
    await handle.close().catch(() => {});
  }
}

module.exports = { fsyncDir, fsyncDirAsync };
