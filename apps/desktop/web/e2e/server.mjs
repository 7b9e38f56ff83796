// A static server for the built page on 127.0.0.1 that sends the page's content-security policy,
// and serves files for the page under a token path the way the program's asset server does:
// from a media folder when one is given and holds the file (with byte ranges, as media players
// ask for them), else a 1 × 1 GIF.
import { createServer } from "node:http";
import { createReadStream } from "node:fs";
import { readFile, stat } from "node:fs/promises";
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

/** Sends a file whole or, for a "bytes=a-b" range, the part asked for (206). */
async function sendMedia(req, res, file) {
  const { size } = await stat(file);
  const type = TYPES[extname(file)] ?? "application/octet-stream";
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
  if (!range || (range[1] === "" && range[2] === "")) {
    res.writeHead(200, { "content-type": type, "content-length": size, "accept-ranges": "bytes" });
    createReadStream(file).pipe(res);
    return;
  }
  let first = range[1] === "" ? Math.max(0, size - Number(range[2])) : Number(range[1]);
  let last = range[1] === "" || range[2] === "" ? size - 1 : Math.min(size - 1, Number(range[2]));
  if (first > last || first >= size) {
    res.writeHead(416, { "content-range": `bytes */${size}` }).end();
    return;
  }
  res.writeHead(206, { "content-type": type, "content-length": last - first + 1, "content-range": `bytes ${first}-${last}/${size}`, "accept-ranges": "bytes" });
  createReadStream(file, { start: first, end: last }).pipe(res);
}

export async function startServer(distDir, assetToken, mediaDir = null) {
  const root = resolve(distDir);
  const media = mediaDir ? resolve(mediaDir) : null;
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (url.pathname.startsWith(`/${assetToken}/`)) {
      if (media) {
        const file = normalize(join(media, decodeURIComponent(url.pathname.slice(assetToken.length + 2))));
        if (file.startsWith(media + "/") && (await stat(file).then((s) => s.isFile(), () => false))) {
          await sendMedia(req, res, file);
          return;
        }
      }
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
