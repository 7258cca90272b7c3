// Shared bits of the storage fakes: argument parsing, the ready line, request bodies, and the
// fault queue every fake and the proxy use to answer the next matching requests with an error.
'use strict';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) continue;
    const next = argv[i + 1];
    if (next === undefined || next.startsWith('--')) out[a.slice(2)] = true;
    else { out[a.slice(2)] = next; i++; }
  }
  return out;
}

// Prints {"port": N} once listening: tests wait for this line.
function listen(server, port, host) {
  server.listen(Number(port || 0), host || '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  // Held connections never end by themselves: cut them, or close would wait for them forever.
  const stop = () => {
    server.close(() => process.exit(0));
    if (server.closeAllConnections) server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Faults: {status, count, method, pathIncludes, bodyOnly}. The first rule that matches a request and
// still has count left answers it. A rule added with hold=1 answers nothing at all: `take` returns
// kHold and the caller keeps the connection open without a reply (storage that accepts and hangs).
const kHold = -1;
class Faults {
  constructor() { this.rules = []; this.injected = 0; }
  add(q) {
    this.rules.push({
      status: Number(q.get('status') || 503),
      count: Number(q.get('count') || 1),
      method: q.get('method') || '',
      pathIncludes: q.get('path') || '',
      queryIncludes: q.get('query') || '',
      withBody: q.get('with_body') === '1',
      hold: q.get('hold') === '1',
    });
  }
  take(req, url, hasBody) {
    for (const r of this.rules) {
      if (r.count <= 0) continue;
      if (r.method && r.method !== req.method) continue;
      if (r.pathIncludes && !url.pathname.includes(r.pathIncludes)) continue;
      if (r.queryIncludes && !url.search.includes(r.queryIncludes)) continue;
      if (r.withBody && !hasBody) continue;
      r.count--;
      this.injected++;
      return r.hold ? kHold : r.status;
    }
    return 0;
  }
}

module.exports = { parseArgs, listen, readBody, Faults, kHold };
