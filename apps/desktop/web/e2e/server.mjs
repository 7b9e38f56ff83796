// A static server for the built page on 127.0.0.1 that sends the page's content-security policy,
// and serves files for the page under a token path the way the program's asset server does.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { createReadStream } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".gif": "image/gif",
  ".jpg": "image/jpeg",
  ".mp4": "video/mp4",
  ".webm": "video/webm",
  ".m4a": "audio/mp4",
};

/** The policy's eleven directives, with the asset origin of this server. */
export function contentSecurityPolicy(assetOrigin) {
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    `img-src asset: ${assetOrigin} data: https://cdn.discordapp.com`,
    `media-src asset: ${assetOrigin}`,
    "connect-src ipc: http://ipc.localhost",
    "font-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-src 'none'",
  ].join("; ");
}

// A 1 × 1 GIF served as a local file would be.
const PIXEL = Buffer.from("R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=", "base64");

// A file below `dir` with byte ranges, as the program's asset server answers media; false when there is none.
async function serveFile(dir, path, req, res) {
  const file = normalize(join(dir, path));
  if (!file.startsWith(dir)) return false;
  const info = await stat(file).catch(() => null);
  if (!info?.isFile()) return false;
  const type = TYPES[extname(file)] ?? "application/octet-stream";
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
  if (!range) {
    res.writeHead(200, { "content-type": type, "content-length": info.size, "accept-ranges": "bytes" });
    createReadStream(file).pipe(res);
    return true;
  }
  const start = range[1] ? Number(range[1]) : Math.max(0, info.size - Number(range[2]));
  const end = range[1] && range[2] ? Math.min(Number(range[2]), info.size - 1) : info.size - 1;
  if (start > end || start >= info.size) {
    res.writeHead(416, { "content-range": `bytes */${info.size}` }).end();
    return true;
  }
  res.writeHead(206, { "content-type": type, "content-length": end - start + 1, "content-range": `bytes ${start}-${end}/${info.size}`, "accept-ranges": "bytes" });
  createReadStream(file, { start, end }).pipe(res);
  return true;
}

/** Serves the built page; files for the page come from `assetDir` when given, else a pixel. */
export async function startServer(distDir, assetToken, assetDir = null) {
  const root = resolve(distDir);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (url.pathname.startsWith(`/${assetToken}/`)) {
      const rest = decodeURIComponent(url.pathname.slice(assetToken.length + 2));
      if (assetDir && (await serveFile(resolve(assetDir), rest, req, res))) return;
      res.writeHead(200, { "content-type": "image/gif" });
      res.end(PIXEL);
      return;
    }
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = normalize(join(root, decodeURIComponent(path)));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": contentSecurityPolicy(origin),
        "cache-control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}
