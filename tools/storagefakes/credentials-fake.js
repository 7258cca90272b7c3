// A fake of the three remote S3 credential sources, for the credential chain tests. Every reply
// carries the same key pair (--access-key/--secret, or set by /_config) with a session token naming
// its source and a serial ("sts-1", "container-2", "imds-3"), valid for --ttl seconds.
//   POST /            STS AssumeRoleWithWebIdentity (form body): WebIdentityToken must be --web-token
//   GET  /container/* container endpoint: Authorization must be --container-token
//   PUT  /latest/api/token                          IMDSv2 session token (ttl header required)
//   GET  /latest/meta-data/iam/security-credentials/[ROLE]   role name / role credentials; a missing
//                     or unknown X-aws-ec2-metadata-token gets 401
//   POST /_config?ttl=N&access_key=K&secret=S      change what is handed out
//   GET  /_stats      {"requests": ["PUT /latest/api/token", ...], "forms": [...], "auth": [...]}
'use strict';
const crypto = require('crypto');
const http = require('http');
const { parseArgs, listen, readBody } = require('./common');

const args = parseArgs(process.argv.slice(2));
const conf = {
  accessKey: String(args['access-key'] || 'AKIDFAKE'),
  secret: String(args.secret || 'fake-secret'),
  ttl: Number(args.ttl || 3600),
};
const role = String(args.role || 'export-role');
const serial = { sts: 0, container: 0, imds: 0 };
const imdsTokens = new Set();
const stats = { requests: [], forms: [], auth: [] };

function credentials(source) {
  serial[source]++;
  return {
    AccessKeyId: conf.accessKey,
    SecretAccessKey: conf.secret,
    Token: `${source}-${serial[source]}`,
    Expiration: new Date(Date.now() + conf.ttl * 1000).toISOString(),
  };
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function sts(res, body) {
  const form = new URLSearchParams(body.toString());
  stats.forms.push({ Action: form.get('Action'), Version: form.get('Version'), RoleArn: form.get('RoleArn'),
                     RoleSessionName: form.get('RoleSessionName') });
  if (form.get('Action') !== 'AssumeRoleWithWebIdentity' || !form.get('RoleArn') ||
      form.get('WebIdentityToken') !== String(args['web-token'])) {
    return send(res, 400, '<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>' +
      '<Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>The web identity token is not valid' +
      '</Message></Error><RequestId>fake</RequestId></ErrorResponse>', 'text/xml');
  }
  const c = credentials('sts');
  const exp = c.Expiration.replace(/\.\d+Z$/, 'Z');  // STS gives whole seconds
  send(res, 200, '<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">' +
    '<AssumeRoleWithWebIdentityResult><Credentials>' +
    `<AccessKeyId>${c.AccessKeyId}</AccessKeyId><SecretAccessKey>${c.SecretAccessKey}</SecretAccessKey>` +
    `<SessionToken>${c.Token}</SessionToken><Expiration>${exp}</Expiration>` +
    '</Credentials><SubjectFromWebIdentityToken>fake</SubjectFromWebIdentityToken>' +
    '</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>', 'text/xml');
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const body = await readBody(req);
  if (url.pathname === '/_stats') return send(res, 200, stats);
  if (url.pathname === '/_config') {
    if (url.searchParams.has('ttl')) conf.ttl = Number(url.searchParams.get('ttl'));
    if (url.searchParams.has('access_key')) conf.accessKey = url.searchParams.get('access_key');
    if (url.searchParams.has('secret')) conf.secret = url.searchParams.get('secret');
    return send(res, 200, {});
  }
  stats.requests.push(`${req.method} ${url.pathname}`);
  if (req.method === 'POST' && url.pathname === '/') return sts(res, body);
  if (req.method === 'GET' && url.pathname.startsWith('/container/')) {
    stats.auth.push(req.headers.authorization === String(args['container-token']) ? 'ok' : 'wrong');
    if (req.headers.authorization !== String(args['container-token'])) return send(res, 401, { message: 'denied' });
    return send(res, 200, credentials('container'));
  }
  if (url.pathname === '/latest/api/token') {
    const ttl = Number(req.headers['x-aws-ec2-metadata-token-ttl-seconds']);
    if (req.method !== 'PUT') return send(res, 405, '', 'text/plain');
    if (!(ttl >= 1 && ttl <= 21600)) return send(res, 400, '', 'text/plain');
    const token = crypto.randomBytes(16).toString('base64');
    imdsTokens.add(token);
    return send(res, 200, token, 'text/plain');
  }
  const prefix = '/latest/meta-data/iam/security-credentials/';
  if (req.method === 'GET' && url.pathname.startsWith(prefix)) {
    if (!imdsTokens.has(req.headers['x-aws-ec2-metadata-token'])) return send(res, 401, '', 'text/plain');
    const name = decodeURIComponent(url.pathname.slice(prefix.length));
    if (name === '') return send(res, 200, role, 'text/plain');
    if (name !== role) return send(res, 404, '', 'text/plain');
    return send(res, 200, { Code: 'Success', Type: 'AWS-HMAC', LastUpdated: new Date().toISOString(),
                            ...credentials('imds') });
  }
  send(res, 404, { message: 'not found' });
});
listen(server, args.port);
