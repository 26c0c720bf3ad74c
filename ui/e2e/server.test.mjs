// The static server of the end-to-end roads, on its own: it must close while
// the browser still holds connections to it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServer } from "./server.mjs";

// Only catches a hang: a close that waits for a held connection never ends.
const HANG_LIMIT_MS = 120_000;

// A client connection, dropped when the test ends whatever its outcome.
async function connect(t, port) {
  const socket = net.connect(port, "127.0.0.1");
  t.after(() => socket.destroy());
  await once(socket, "connect");
  return socket;
}

test(
  "closes while connections are held, one that served a request and one that never carried one",
  { timeout: HANG_LIMIT_MS },
  async (t) => {
    const root = await mkdtemp(path.join(tmpdir(), "qsp-e2e-server-"));
    t.after(() => rm(root, { recursive: true, force: true }));
    await writeFile(path.join(root, "index.html"), "<!doctype html><title>page</title>");
    const server = await startServer(root);
    // Not awaited: on a failure it may wait for the connections dropped after it.
    t.after(() => {
      server.close();
    });
    const port = Number(new URL(server.url).port);

    // A kept-alive connection after its answer, as the browser holds one after a load.
    const used = await connect(t, port);
    const answer = new Promise((resolve) => {
      let text = "";
      used.on("data", (chunk) => {
        text += chunk;
        if (text.includes("</title>")) resolve(text);
      });
    });
    used.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    assert.match(await answer, /^HTTP\/1\.1 200 [^]*keep-alive[^]*<title>page<\/title>/i);
    // A connection opened ahead of a load that never came.
    const unused = await connect(t, port);

    const ended = Promise.all([once(used, "close"), once(unused, "close")]);
    await server.close();
    await ended;
  },
);
