// What the Local Network Access tests in Chromium and Firefox share: the
// information system's page, served over https (a certificate of the test's
// own authority) or plain http, the client's events as the page keeps them,
// and waits on them.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

import { REPO } from "../../demo/stack.mjs";
import { WAIT_MS } from "./browser.mjs";

export const HOST = "mis.clinic.test";
export const OTHER = "portal.example.test"; // a site that embeds a frame

// The information system's page: the client in the mode and at the address
// of its query, every event it makes kept in window.tavro.
export const PAGE = `<!doctype html><meta charset="utf-8"><title>information system</title>
<script type="module">
import { TavroClient } from "/client/tavro-client.js";
const query = new URLSearchParams(location.search);
const events = [];
window.tavro = { events };
const client = new TavroClient({
  mode: query.get("mode"), url: query.get("url"), initialRetryMs: Number(query.get("retry") ?? 500),
  maxRetryMs: Number(query.get("retry") ?? 10000),
});
for (const type of ["connection", "readers", "data", "error", "withdrawn", "permission"]) {
  client.on(type, (detail) => events.push([type, detail]));
}
window.tavro.permission = () => client.permission;
client.start();
</script>`;

// A certificate authority of the test's own and a certificate for HOST and
// OTHER signed by it.
export function makeCertificates(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=LNA test authority", "-keyout", "ca-key.pem", "-out", "ca.pem",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", `/CN=${HOST}`,
    "-keyout", "key.pem", "-out", "site.csr");
  fs.writeFileSync(path.join(dir, "ext.cnf"),
    `subjectAltName=DNS:${HOST},DNS:${OTHER}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  run("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial", "-days", "2",
    "-extfile", "ext.cnf", "-out", "cert.pem");
  return { ca: path.join(dir, "ca.pem"), cert: path.join(dir, "cert.pem"), key: path.join(dir, "key.pem") };
}

// The page, the client module and a page that embeds a frame (?src=, ?allow=).
export function serveSite({ port, tls }) {
  const handler = (request, response) => {
    const url = new URL(request.url, "http://site");
    if (url.pathname === "/client/tavro-client.js") {
      response.writeHead(200, { "Content-Type": "text/javascript" });
      response.end(fs.readFileSync(path.join(REPO, "clients", "js", "tavro-client.js")));
      return;
    }
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    if (url.pathname === "/embed") {
      const allow = url.searchParams.get("allow");
      const src = url.searchParams.get("src").replaceAll('"', "&quot;");
      response.end(`<!doctype html><iframe src="${src}"${allow ? ` allow="${allow}"` : ""}></iframe>`);
      return;
    }
    response.end(PAGE);
  };
  const server = tls ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
    : http.createServer(handler);
  server.listen(port, "127.0.0.1");
  return server;
}

export const events = (page) => page.evaluate(() => window.tavro.events);

export async function waitForEvents(page, what, predicate) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const seen = await events(page);
    if (predicate(seen)) {
      return seen;
    }
    if (Date.now() > deadline) {
      throw new Error(`the client did not report ${what}; it reported ${JSON.stringify(seen)}`);
    }
    // Polls the page (playwright or puppeteer); the client changes on its own.
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export const errorsOf = (seen) => seen.filter(([type]) => type === "error").map(([, detail]) => detail);
export const isOpen = (seen) => seen.some(([type, d]) => type === "connection" && d.state === "open");
export const hasScanner = (seen) =>
  seen.some(([type, d]) => type === "readers" && d.some((reader) => reader.name === "scanner"));

