// A reverse proxy for retry tests: forwards every request unchanged (Host header included, so
// signatures still verify) to --target HOST:PORT, except that queued faults answer the next matching
// requests with an error status and an S3-style XML error body instead of forwarding them.
//   POST /__faults?status=503&count=1[&method=PUT][&path=..][&query=partNumber]  queue a fault
//   GET  /__faults                                                                counters as JSON
'use strict';
const http = require('http');
const { parseArgs, listen, readBody, Faults } = require('./common');

const args = parseArgs(process.argv.slice(2));
const [targetHost, targetPort] = String(args.target).split(':');
const faults = new Faults();
let forwarded = 0;
const seen = [];

const codes = { 500: 'InternalError', 503: 'SlowDown', 403: 'AccessDenied', 404: 'NoSuchKey', 429: 'SlowDown' };

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__faults') {
    if (req.method === 'POST') faults.add(url.searchParams);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ forwarded, injected: faults.injected, requests: seen }));
    return;
  }
  seen.push(`${req.method} ${url.pathname}${url.search}`);
  const status = faults.take(req, url, Number(req.headers['content-length'] || 0) > 0);
  if (status) {
    await readBody(req);
    const code = codes[status] || 'InternalError';
    res.writeHead(status, { 'Content-Type': 'application/xml', 'x-amz-request-id': 'FAULT' + faults.injected });
    res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>injected fault</Message>` +
            `<RequestId>FAULT${faults.injected}</RequestId></Error>`);
    return;
  }
  forwarded++;
  const up = http.request({ host: targetHost, port: Number(targetPort), method: req.method, path: req.url,
                            headers: req.headers }, (ur) => {
    res.writeHead(ur.statusCode, ur.headers);
    ur.pipe(res);
  });
  up.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(up);
});
listen(server, args.port);
