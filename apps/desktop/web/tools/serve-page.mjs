// Serves the built page the way the desktop shell does: the page's files with
// their content types, every unknown path answered with index.html, and the
// content-security policy on every HTML response, so that a policy break shows
// up in the browser tests.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self' data:",
  "connect-src 'self' ipc: http://ipc.localhost",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

async function lookup(root, path) {
  const candidates = [path, `${path}.html`, `${path}/index.html`, '/index.html'];
  for (const candidate of candidates) {
    const file = normalize(join(root, candidate));
    if (!file.startsWith(root)) continue;
    try {
      return { file, body: await readFile(file) };
    } catch {
      // try the next form
    }
  }
  return null;
}

export function startPageServer(root, port = 0) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://page.invalid').pathname);
    } catch {
      path = '/';
    }
    if (path === '/' || path === '') path = '/index.html';
    const found = await lookup(base, path);
    if (!found) {
      res.writeHead(500).end();
      return;
    }
    const type = TYPES[extname(found.file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    res.writeHead(200, headers).end(found.body);
  });
  return new Promise((ok) => {
    server.listen(port, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? 'dist';
  const port = Number(process.argv[3] ?? 4173);
  const { url } = await startPageServer(root, port);
  console.log(`serving ${root} at ${url}`);
}
