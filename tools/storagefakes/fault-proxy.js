// A reverse proxy for retry tests: forwards every request unchanged (Host header included, so
// signatures still verify) to --target HOST:PORT, except that queued faults answer the next matching
// requests with an error status and an S3-style XML error body instead of forwarding them. It also
// serves as a plain HTTP forward proxy (absolute request targets), noting the Proxy-Authorization
// header it was given.
//   POST /__faults?status=503&count=1[&method=PUT][&path=..][&query=partNumber]  queue a fault
//   POST /__faults?hold=1&count=1000                 accept the next requests and never answer them
//   GET  /__faults                                                                counters as JSON
'use strict';
const http = require('http');
const { parseArgs, listen, readBody, Faults, kHold } = require('./common');

const args = parseArgs(process.argv.slice(2));
const [targetHost, targetPort] = String(args.target).split(':');
const faults = new Faults();
let forwarded = 0;
const seen = [];
const proxyAuth = [];
const held = [];

const codes = { 500: 'InternalError', 503: 'SlowDown', 403: 'AccessDenied', 404: 'NoSuchKey', 429: 'SlowDown' };

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__faults') {
    if (req.method === 'POST') faults.add(url.searchParams);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ forwarded, injected: faults.injected, held: held.length, requests: seen, proxyAuth }));
    return;
  }
  let target = { host: targetHost, port: Number(targetPort), path: req.url };
  if (/^https?:\/\//.test(req.url)) {  // forward-proxy form
    const abs = new URL(req.url);
    target = { host: abs.hostname, port: Number(abs.port || 80), path: abs.pathname + abs.search };
    proxyAuth.push(req.headers['proxy-authorization'] || '');
    delete req.headers['proxy-authorization'];
    delete req.headers['proxy-connection'];
  }
  seen.push(`${req.method} ${url.pathname}${url.search}`);
  const status = faults.take(req, url, Number(req.headers['content-length'] || 0) > 0);
  if (status === kHold) {
    held.push(res);  // the body is read and the connection kept, with no reply ever
    req.resume();
    return;
  }
  if (status) {
    await readBody(req);
    const code = codes[status] || 'InternalError';
    res.writeHead(status, { 'Content-Type': 'application/xml', 'x-amz-request-id': 'FAULT' + faults.injected });
    res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>injected fault</Message>` +
            `<RequestId>FAULT${faults.injected}</RequestId></Error>`);
    return;
  }
  forwarded++;
  const up = http.request({ ...target, method: req.method, headers: req.headers }, (ur) => {
    res.writeHead(ur.statusCode, ur.headers);
    ur.pipe(res);
  });
  up.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(up);
});
listen(server, args.port);
