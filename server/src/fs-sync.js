'use strict';

const fs = require('node:fs');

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

module.exports = { fsyncDir };
