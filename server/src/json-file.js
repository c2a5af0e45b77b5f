'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Writes a file so that a crash leaves either the old or the new content, never a torn one.
function writeFileAtomic(file, data, mode = 0o600) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${Date.now()}.tmp`);
  let fd;
  try {
    fd = fs.openSync(tmp, 'w', mode);
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = undefined;
    fs.renameSync(tmp, file);
  } catch (err) {
    if (fd !== undefined) fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

// A JSON document kept in memory and written back whole after each change.
class JsonFile {
  constructor(file, initial) {
    this.file = file;
    this.data = initial;
    if (fs.existsSync(file)) {
      const text = fs.readFileSync(file, 'utf8');
      try {
        this.data = { ...initial, ...JSON.parse(text) };
      } catch (err) {
        // Never overwrite a file we could not read: keep it aside for whoever wants to rescue it.
        const aside = `${file}.unreadable-${Date.now()}`;
        fs.renameSync(file, aside);
        console.error(`[store] ${path.basename(file)} is not valid JSON (${err.message}); moved to ${aside}`);
      }
    }
  }

  save() {
    writeFileAtomic(this.file, JSON.stringify(this.data));
  }
}

module.exports = { JsonFile, writeFileAtomic };
