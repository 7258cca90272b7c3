// A small Cloud Storage fake for tests, written from the public JSON API rules:
//   POST /token                 OAuth token exchange: a JWT-bearer assertion signed RS256 with the
//                               service-account key whose public half is --pubkey; iss, aud, scope
//                               and exp are checked. --token T also accepts the fixed bearer T.
//   GET  /computeMetadata/v1/instance/service-accounts/default/token   the metadata server's token
//                               (header "Metadata-Flavor: Google" required)
//   POST /upload/storage/v1/b/B/o?uploadType=media|resumable&name=N   (bearer token required)
//   PUT  <session>              chunks "bytes a-b/N" or "bytes a-b/*"; non-final chunks must be a
//                               multiple of 256 KiB and start where the session ends; 308 + Range
//                               until the last byte, then 200; "bytes */N" queries the status
//   GET  /B/N                   download
//   POST /_fault?status=503&count=1[&with_body=1]   queue faults for the next upload requests
//   GET  /_stats                chunk sizes per object and fault counters
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { parseArgs, listen, readBody, Faults } = require('./common');

const args = parseArgs(process.argv.slice(2));
const dir = args.dir;
const pubkey = args.pubkey ? fs.readFileSync(args.pubkey, 'utf8') : null;
const tokens = new Set(args.token ? [String(args.token)] : []);
const sessions = new Map();  // id -> {bucket, name, received, total, chunks}
const stats = {};            // object -> {chunks: [], size}
const faults = new Faults();
const kQuantum = 256 * 1024;

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}
function fail(res, status, reason, message) {
  send(res, status, { error: { code: status, message, errors: [{ reason, message }] } });
}
function b64url(s) { return Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64'); }
function objectPath(bucket, name) {
  const p = path.join(dir, bucket, name);
  if (!p.startsWith(path.join(dir, bucket) + path.sep)) throw new Error('bad name');
  return p;
}

function exchangeToken(req, res, body, selfURL) {
  const form = new URLSearchParams(body.toString());
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer' || !pubkey)
    return send(res, 400, { error: 'unsupported_grant_type', error_description: 'bad grant' });
  const parts = String(form.get('assertion') || '').split('.');
  if (parts.length !== 3) return send(res, 400, { error: 'invalid_grant', error_description: 'malformed' });
  const ok = crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), pubkey, b64url(parts[2]));
  let header, claims;
  try { header = JSON.parse(b64url(parts[0])); claims = JSON.parse(b64url(parts[1])); } catch (e) { /* below */ }
  const now = Date.now() / 1000;
  if (!ok || !header || header.alg !== 'RS256')
    return send(res, 400, { error: 'invalid_grant', error_description: 'Invalid JWT Signature.' });
  if (claims.iss !== args['client-email'] || claims.aud !== selfURL + '/token' ||
      !String(claims.scope).includes('devstorage') || !(claims.exp > now) || claims.iat > now + 60)
    return send(res, 400, { error: 'invalid_grant', error_description: 'bad claims' });
  const token = 'ya29.' + crypto.randomBytes(16).toString('hex');
  tokens.add(token);
  send(res, 200, { access_token: token, expires_in: 3599, token_type: 'Bearer' });
}

function authorized(req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  return m && tokens.has(m[1]);
}

async function handleChunk(req, res, url) {
  const s = sessions.get(url.searchParams.get('upload_id'));
  const body = await readBody(req);
  if (!s) return fail(res, 404, 'notFound', 'No such upload session');
  const injected = faults.take(req, url, body.length > 0);
  if (injected) return fail(res, injected, 'backendError', 'injected fault');
  const m = /^bytes (?:(\d+)-(\d+)|\*)\/(\d+|\*)$/.exec(req.headers['content-range'] || '');
  if (!m) return fail(res, 400, 'invalid', 'bad Content-Range');
  const total = m[3] === '*' ? null : Number(m[3]);
  const range = () => (s.received > 0 ? { Range: `bytes=0-${s.received - 1}` } : {});
  if (m[1] === undefined) {  // status query
    if (s.done) return send(res, 200, { bucket: s.bucket, name: s.name, size: String(s.received) });
    if (total !== null && total === s.received) return finish(res, s);
    res.writeHead(308, range());
    return res.end();
  }
  const first = Number(m[1]), last = Number(m[2]);
  if (first !== s.received) return fail(res, 400, 'invalid', `chunk starts at ${first}, session holds ${s.received}`);
  if (last - first + 1 !== body.length) return fail(res, 400, 'invalid', 'chunk length does not match Content-Range');
  const final = total !== null && last + 1 === total;
  if (!final && body.length % kQuantum !== 0)
    return fail(res, 400, 'invalid', 'non-final chunk is not a multiple of 256 KiB');
  fs.appendFileSync(s.tmp, body);
  s.received += body.length;
  stats[s.name].chunks.push(body.length);
  if (final) return finish(res, s);
  res.writeHead(308, range());
  res.end();
}

function finish(res, s) {
  const dest = objectPath(s.bucket, s.name);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  if (!fs.existsSync(s.tmp)) fs.writeFileSync(s.tmp, '');
  fs.renameSync(s.tmp, dest);
  s.done = true;
  stats[s.name].size = s.received;
  send(res, 200, { kind: 'storage#object', bucket: s.bucket, name: s.name, size: String(s.received) });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const selfURL = `http://${req.headers.host}`;
  try {
    if (url.pathname === '/_fault' && req.method === 'POST') { faults.add(url.searchParams); return send(res, 200, {}); }
    if (url.pathname === '/_stats') return send(res, 200, { objects: stats, injected: faults.injected });
    if (url.pathname === '/token' && req.method === 'POST') return exchangeToken(req, res, await readBody(req), selfURL);
    if (url.pathname === '/computeMetadata/v1/instance/service-accounts/default/token') {
      if (req.headers['metadata-flavor'] !== 'Google') return send(res, 403, 'missing Metadata-Flavor');
      const token = 'ya29.md' + crypto.randomBytes(8).toString('hex');
      tokens.add(token);
      return send(res, 200, { access_token: token, expires_in: 3599, token_type: 'Bearer' });
    }
    const up = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname);
    if (up) {
      if (!authorized(req)) { await readBody(req); return fail(res, 401, 'authError', 'Invalid Credentials'); }
      const bucket = decodeURIComponent(up[1]);
      if (req.method === 'PUT') return handleChunk(req, res, url);
      const type = url.searchParams.get('uploadType');
      const name = url.searchParams.get('name');
      const body = await readBody(req);
      if (!name) return fail(res, 400, 'required', 'name is required');
      if (type === 'media') {
        const dest = objectPath(bucket, name);
        fs.mkdirSync(path.dirname(dest), { recursive: true });
        fs.writeFileSync(dest, body);
        stats[name] = { chunks: [body.length], size: body.length };
        return send(res, 200, { bucket, name, size: String(body.length) });
      }
      if (type !== 'resumable') return fail(res, 400, 'invalid', 'unsupported uploadType');
      const id = crypto.randomBytes(12).toString('hex');
      fs.mkdirSync(path.join(dir, '.sessions'), { recursive: true });
      sessions.set(id, { bucket, name, received: 0, tmp: path.join(dir, '.sessions', id), done: false });
      stats[name] = { chunks: [], size: 0 };
      return send(res, 200, {}, { Location: `${selfURL}/upload/storage/v1/b/${up[1]}/o?uploadType=resumable&upload_id=${id}` });
    }
    const get = /^\/([^/]+)\/(.+)$/.exec(url.pathname);
    if (get && req.method === 'GET') {
      const p = objectPath(decodeURIComponent(get[1]), decodeURIComponent(get[2]));
      if (!fs.existsSync(p)) return fail(res, 404, 'notFound', 'No such object');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': fs.statSync(p).size });
      return fs.createReadStream(p).pipe(res);
    }
    await readBody(req);
    fail(res, 404, 'notFound', 'unknown route');
  } catch (e) {
    fail(res, 500, 'backendError', String(e.message));
  }
});
listen(server, args.port);
