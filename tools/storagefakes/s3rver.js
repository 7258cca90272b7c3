// Starts the S3 test peer (s3rver, from the pinned peers) on a loopback port with a private
// directory and one bucket. Virtual-hosted requests work for hosts "BUCKET.s3.test".
//   node s3rver.js --peers DIR/node_modules --dir D --bucket B [--port P]
'use strict';
const path = require('path');
const { parseArgs } = require('./common');

const args = parseArgs(process.argv.slice(2));
const S3rver = require(path.join(args.peers, '@20minutes/s3rver'));
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(args.port || 0),
  silent: true,
  directory: args.dir,
  serviceEndpoint: 'test',
  configureBuckets: String(args.bucket || 'bucket').split(',').map((name) => ({ name })),
});
server.run().then(({ port }) => {
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
const stop = () => server.close().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
