// A small OSS fake for tests from the public V1 header-signature rules. PUT /KEY on host
// BUCKET.anything stores the body after checking "Authorization: OSS AK:SIG" with
// SIG = Base64(HMAC-SHA1(secret, VERB\nContent-MD5\nContent-Type\nDate\n<x-oss-*>/BUCKET/KEY))
// and a Date within 15 minutes. GET /KEY downloads without a signature. Errors are OSS XML bodies.
//   node oss-fake.js --dir D --access-key AK --secret S [--port P]
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { parseArgs, listen, readBody } = require('./common');

const args = parseArgs(process.argv.slice(2));
const dir = args.dir;
let puts = 0;

function error(res, status, code, message, extra = '') {
  const id = crypto.randomBytes(8).toString('hex').toUpperCase();
  res.writeHead(status, { 'Content-Type': 'application/xml', 'x-oss-request-id': id });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message>` +
          `<RequestId>${id}</RequestId><HostId>oss-fake</HostId>${extra}</Error>`);
}

function stringToSign(req, bucket, key) {
  const h = req.headers;
  const oss = Object.keys(h).filter((k) => k.startsWith('x-oss-')).sort()
    .map((k) => `${k}:${String(h[k]).trim()}\n`).join('');
  return `${req.method}\n${h['content-md5'] || ''}\n${h['content-type'] || ''}\n${h.date || ''}\n${oss}/${bucket}/${key}`;
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const host = String(req.headers.host || '').split(':')[0];
  const bucket = host.split('.')[0];
  const key = decodeURIComponent(url.pathname.slice(1));
  const file = path.join(dir, bucket, key);
  if (!file.startsWith(path.join(dir, bucket) + path.sep)) return error(res, 400, 'InvalidObjectName', 'bad key');
  if (url.pathname === '/_stats') { res.end(JSON.stringify({ puts })); return; }
  if (req.method === 'GET') {
    if (!fs.existsSync(file)) return error(res, 404, 'NoSuchKey', 'The specified key does not exist.');
    res.writeHead(200, { 'Content-Length': fs.statSync(file).size });
    return fs.createReadStream(file).pipe(res);
  }
  if (req.method !== 'PUT') { await readBody(req); return error(res, 405, 'MethodNotAllowed', 'only PUT and GET'); }
  const body = await readBody(req);
  const m = /^OSS ([^:]+):(.+)$/.exec(req.headers.authorization || '');
  if (!m) return error(res, 403, 'AccessDenied', 'Authorization header is missing.');
  if (m[1] !== args['access-key']) return error(res, 403, 'InvalidAccessKeyId', 'The OSS Access Key Id you provided does not exist in our records.');
  const date = Date.parse(req.headers.date || '');
  if (!(Math.abs(Date.now() - date) < 15 * 60 * 1000)) return error(res, 403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');
  const sts = stringToSign(req, bucket, key);
  const want = crypto.createHmac('sha1', String(args.secret)).update(sts).digest('base64');
  if (want !== m[2])
    return error(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.',
                 `<StringToSign>${sts.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</StringToSign>`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, body);
  puts++;
  res.writeHead(200, { ETag: '"' + crypto.createHash('md5').update(body).digest('hex').toUpperCase() + '"' });
  res.end();
});
listen(server, args.port);
