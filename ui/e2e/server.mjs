// A tiny static server for the built page on 127.0.0.1. Like the desktop
// shell, it answers a path without a file with index.html.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/**
 * Serves `root`; `extra` maps a path to a text served in its place. `close()`
 * ends every open connection too, so it belongs after the page's close.
 */
export async function startServer(root, extra = {}) {
  const server = createServer(async (req, res) => {
    let pathname = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    if (Object.prototype.hasOwnProperty.call(extra, pathname)) {
      res.writeHead(200, { "content-type": TYPES[path.extname(pathname)] ?? "application/octet-stream" });
      res.end(extra[pathname]);
      return;
    }
    if (pathname.endsWith("/")) pathname += "index.html";
    const file = path.join(root, path.normalize(pathname).replace(/^(\.\.[/\\])+/, ""));
    let body;
    let type;
    if (file.startsWith(root)) {
      try {
        body = await readFile(file);
        type = TYPES[path.extname(file)] ?? "application/octet-stream";
      } catch {
        body = undefined;
      }
    }
    if (body === undefined) {
      body = await readFile(path.join(root, "index.html"));
      type = TYPES[".html"];
    }
    res.writeHead(200, { "content-type": type });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    // The browser keeps connections open for reuse, among them ones it opened
    // ahead of a load and never sent a request on. close() alone ends only the
    // idle ones that served a request and waits for the others until the
    // browser drops them, a minute or more; the page is closed by then, so
    // every connection goes.
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
