// Builds the layout page into --out DIR: the signalling schema is compiled to a JSON descriptor
// (bundled with protobufjs/light, so the page needs no .proto parser), the script and style sheet are
// bundled and minified by esbuild, and the static files are copied. Output names are fixed, so the
// C++ build that embeds them knows the file list in advance.
import * as esbuild from 'esbuild';
import protobuf from 'protobufjs';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf('--out');
const out = path.resolve(outIndex >= 0 ? args[outIndex + 1] : path.join(here, 'build'));
const protoIndex = args.indexOf('--proto');
const protoFile = path.resolve(protoIndex >= 0 ? args[protoIndex + 1] : path.join(here, '..', 'proto', 'orvanta', 'rtc.proto'));

const descriptor = protobuf.loadSync(protoFile).toJSON();

const schemaPlugin = {
  name: 'rtc-schema',
  setup(build) {
    build.onResolve({ filter: /^rtc-schema$/ }, () => ({ path: 'rtc-schema', namespace: 'rtc-schema' }));
    build.onLoad({ filter: /.*/, namespace: 'rtc-schema' }, () => ({
      contents: JSON.stringify(descriptor),
      loader: 'json',
    }));
  },
};

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'static', 'js'), { recursive: true });
fs.mkdirSync(path.join(out, 'static', 'css'), { recursive: true });

await esbuild.build({
  entryPoints: { main: path.join(here, 'src', 'index.js') },
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome100'],
  legalComments: 'external',
  outdir: path.join(out, 'static', 'js'),
  plugins: [schemaPlugin],
  logLevel: 'warning',
});
// esbuild names the extracted licence comments main.js.LEGAL.txt; keep the conventional name, and
// always write one (with at least our own notice) so the file list is fixed.
const legal = path.join(out, 'static', 'js', 'main.js.LEGAL.txt');
const licence = path.join(out, 'static', 'js', 'main.js.LICENSE.txt');
const own = '/*! tolvar layout page. Bundles protobufjs (BSD-3-Clause) and long.js (Apache-2.0). */\n';
fs.writeFileSync(licence, own + (fs.existsSync(legal) ? fs.readFileSync(legal, 'utf8') : ''));
fs.rmSync(legal, { force: true });
// The style sheet goes through esbuild as its own entry, so it is minified the same way.
await esbuild.build({
  entryPoints: { main: path.join(here, 'src', 'styles.css') },
  bundle: true,
  minify: true,
  outdir: path.join(out, 'static', 'css'),
  logLevel: 'warning',
});

for (const name of fs.readdirSync(path.join(here, 'public'))) {
  fs.copyFileSync(path.join(here, 'public', name), path.join(out, name));
}
const manifest = {
  files: {
    'main.css': '/static/css/main.css',
    'main.js': '/static/js/main.js',
    'index.html': '/index.html',
    'main.js.LICENSE.txt': '/static/js/main.js.LICENSE.txt',
  },
  entrypoints: ['static/css/main.css', 'static/js/main.js'],
};
fs.writeFileSync(path.join(out, 'asset-manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
