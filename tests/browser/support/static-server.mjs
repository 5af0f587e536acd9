// Serves the operator page from web/ on the loopback address, the way the shell serves its
// packaged table: exact paths, the right content types, 404 for anything else. A test may
// replace one path with content of its own (for example a page module that fails to load).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_ROOT = path.resolve(
  process.env.KESTREL_WEB_ROOT ??
    path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../web'),
);

// An empty document of the page's origin, used to prepare local storage before the page loads.
export const BLANK_PATH = '/__test__/blank.html';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

async function readAsset(requestPath) {
  const relative = decodeURIComponent(requestPath).replace(/^\/+/, '');
  const file = path.resolve(WEB_ROOT, relative);
  if (!file.startsWith(WEB_ROOT + path.sep)) return null;
  try {
    const stat = await fs.stat(file);
    if (!stat.isFile()) return null;
    return { body: await fs.readFile(file), type: CONTENT_TYPES[path.extname(file)] };
  } catch {
    return null;
  }
}

export async function startStaticServer() {
  const overrides = new Map();
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    let asset = null;
    if (pathname === BLANK_PATH) {
      asset = { body: '<!doctype html><title>blank</title>', type: CONTENT_TYPES['.html'] };
    } else if (overrides.has(pathname)) {
      asset = overrides.get(pathname);
    } else {
      asset = await readAsset(pathname === '/' ? '/index.html' : pathname);
    }
    if (!asset || !asset.type) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end(`not found: ${pathname}`);
      return;
    }
    response.writeHead(200, { 'content-type': asset.type, 'cache-control': 'no-store' });
    response.end(asset.body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    override(pathname, body, type = CONTENT_TYPES[path.extname(pathname)]) {
      overrides.set(pathname, { body, type });
    },
    clearOverrides() {
      overrides.clear();
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
