// Parses HLS media playlists with hls-parser in strict mode and prints one JSON summary per file:
//   node check_hls.js PEERS_NODE_MODULES file.m3u8...
// Exits 1 with the parser's message when a playlist is rejected.
'use strict';
const fs = require('fs');
const path = require('path');
const HLS = require(path.join(process.argv[2], 'hls-parser'));

HLS.setOptions({ strictMode: true });
const out = [];
for (const file of process.argv.slice(3)) {
  try {
    const p = HLS.parse(fs.readFileSync(file, 'utf8'));
    out.push({ file, mediaSequenceBase: p.mediaSequenceBase, endlist: p.endlist, playlistType: p.playlistType || '',
               targetDuration: p.targetDuration, segments: p.segments.map((s) => s.uri),
               durations: p.segments.map((s) => s.duration),
               dates: p.segments.map((s) => (s.programDateTime ? s.programDateTime.toISOString() : '')) });
  } catch (e) {
    process.stderr.write(`${file}: ${e.message}\n`);
    process.exit(1);
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
