// Everything the demo page talks to, started on this machine and stopped
// again: a private pcscd with vpcd's two virtual readers, the virtual card
// tool, one scanner simulator per service, the service itself (mix_console
// unless told otherwise) in WebSocket and/or REST mode on free ports, and
// the static server of the page. `./run.sh --demo` and the browser tests
// both use it; it needs Node.js only.
//
// Every child runs in a process group of its own, so that Ctrl+C in the
// terminal reaches this process alone and close() ends exactly what was
// started; each child also gets a parent-death signal, so none outlives this
// process however it ends.

import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const CARD_DIR = path.join(REPO, "tests", "data", "cards");

// What the readers are called once pcscd has loaded vpcd.
export const READER_NAMES = ["Virtual PCD 00 00", "Virtual PCD 00 01"];

// A paper policy to scan: what scanner_sim encodes and the service decodes.
export const SAMPLE_SCAN = "oms20 1234567890123456 ИВАНОВ|ИВАН|ИВАНОВИЧ 1 1977-10-25 never";

const START_TIMEOUT_MS = 20000;
const SCAN_SETTLE_MS = 1600;

/** A program in a process group of its own, read line by line. */
export class Child {
  constructor(name, argv, { cwd, env, pdeathsig = "TERM", onLine } = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.onLine = onLine;
    this.process = spawn("setpriv", ["--pdeathsig", pdeathsig, ...argv], {
      cwd,
      env: { ...process.env, ...env },
      detached: true,
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.exited = once(this.process, "exit").then(([code, signal]) => ({ code, signal }));
    this.running = true;
    this.exited.then(() => {
      this.running = false;
      this.#wake();
    });
    this.process.on("error", () => {}); // reported as an exit
    this.process.stdin.on("error", () => {}); // a child that has ended
    for (const stream of [this.process.stdout, this.process.stderr]) {
      let partial = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        partial += chunk;
        const parts = partial.split("\n");
        partial = parts.pop();
        for (const line of parts) {
          this.lines.push(line);
          this.onLine?.(line);
        }
        this.#wake();
      });
    }
  }

  #wake() {
    for (const waiter of this.waiters.splice(0)) {
      waiter();
    }
  }

  /** Waits for a line after the first `from` lines that `match` accepts; returns it. */
  async waitForLine(match, { from = 0, timeoutMs = START_TIMEOUT_MS } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const line = this.lines.slice(from).find(match);
      if (line !== undefined) {
        return line;
      }
      if (!this.running) {
        throw new Error(`${this.name} ended; it wrote:\n${this.output()}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`${this.name} did not write what was awaited; it wrote:\n${this.output()}`);
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  /** Sends a command line and waits for the tool's "ok" or "error: ..." answer. */
  async command(line, timeoutMs = START_TIMEOUT_MS) {
    const from = this.lines.length;
    this.process.stdin.write(`${line}\n`);
    const answer = await this.waitForLine((l) => l === "ok" || l.startsWith("error: "), {
      from,
      timeoutMs,
    });
    if (answer !== "ok") {
      throw new Error(`${this.name}: "${line}": ${answer}`);
    }
  }

  output() {
    return this.lines.join("\n");
  }

  /** Ends the whole process group, gently first. */
  async stop(timeoutMs = 5000) {
    if (!this.running) {
      return this.exited;
    }
    const signal = (name) => {
      try {
        process.kill(-this.process.pid, name);
      } catch {
        // already gone
      }
    };
    signal("SIGTERM");
    const timer = setTimeout(() => signal("SIGKILL"), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  kill() {
    try {
      process.kill(-this.process.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}

/** A TCP port that nothing listened on a moment ago. */
export async function freePort(host = "127.0.0.1") {
  const server = net.createServer();
  server.listen(0, host);
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Two neighbouring free ports: vpcd serves its second reader on the port
// after the first one's. Probed the way vpcd binds them (every address).
async function freePortPair() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const first = net.createServer();
    first.listen(0, "0.0.0.0");
    await once(first, "listening");
    const port = first.address().port;
    const second = net.createServer();
    const bound = await new Promise((resolve) => {
      second.once("error", () => resolve(false));
      second.listen(port + 1, "0.0.0.0", () => resolve(true));
    });
    for (const server of bound ? [first, second] : [first]) {
      server.close();
      await once(server, "close");
    }
    if (bound && port < 65535) {
      return [port, port + 1];
    }
  }
  throw new Error("no two neighbouring free TCP ports");
}

async function waitUntilAccepting(port, child, timeoutMs = START_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const accepted = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
    if (accepted) {
      return;
    }
    if (!child.running || Date.now() > deadline) {
      throw new Error(`${child.name} does not accept connections on ${port}; it wrote:\n${child.output()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function which(program) {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  return null;
}

/** Why a private pcscd cannot run here, or null. */
export function pcscdUnavailable() {
  if (process.getuid?.() !== 0) {
    return "the virtual card reader needs root: a private pcscd runs in a mount namespace of its own";
  }
  for (const program of ["pcscd", "unshare", "pkg-config"]) {
    if (!which(program)) {
      return `${program} is not on PATH (Debian packages pcscd, util-linux, pkg-config)`;
    }
  }
  return null;
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".ts": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/**
 * Serves the page (demo/) and the client module (clients/js/) from the
 * repository, on 127.0.0.1 only, over HTTPS when given a certificate.
 */
export async function startStaticServer({ port = 0, tls = null } = {}) {
  const roots = ["/demo/", "/clients/js/"];
  const handler = (request, response) => {
    const url = new URL(request.url, "http://page");
    if (url.pathname === "/") {
      response.writeHead(302, { Location: `/demo/${url.search}` });
      response.end();
      return;
    }
    let pathname = decodeURIComponent(url.pathname);
    if (pathname.endsWith("/")) {
      pathname += "index.html";
    }
    const file = path.join(REPO, path.normalize(pathname));
    const allowed = roots.some((root) => file.startsWith(path.join(REPO, root)));
    fs.readFile(file, (error, body) => {
      if (!allowed || error || !["GET", "HEAD"].includes(request.method)) {
        response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
        response.end("not found\n");
        return;
      }
      response.writeHead(200, {
        "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream",
        "Cache-Control": "no-store",
        "X-Content-Type-Options": "nosniff",
      });
      response.end(request.method === "HEAD" ? undefined : body);
    });
  };
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
    : http.createServer(handler);
  server.listen(port, "127.0.0.1");
  await once(server, "listening");
  return server;
}

/**
 * The whole demo. Options:
 *   bin       folder of the built programs (build/bin)
 *   modes     which services to run: ["ws", "rest"]
 *   program   "mix_console" (card and scanner) or "scanner_console"
 *   card      the card file put into reader 0 at start (tests/data/cards/NAME.card), or null
 *   tls       {cert, key}: the services and the page over HTTPS/WSS
 *   allowedHosts  the origins the services admit ("host:port"); by default
 *             the demo page's own
 *   log       called with each line the children write, prefixed by their name
 */
export class DemoStack {
  constructor({
    bin, modes = ["ws", "rest"], program = "mix_console", card = "mhi_ivanova", tls = null, allowedHosts = null,
    log = () => {},
  }) {
    this.bin = path.resolve(bin);
    this.modes = modes;
    this.program = program;
    this.initialCard = card;
    this.tls = tls;
    this.allowedHosts = allowedHosts;
    this.log = log;
    this.children = new Set();
    this.services = {}; // mode -> {port, dir, child, scanner}
    this.dir = null;
    this.pcscd = null;
    this.cards = null;
    this.server = null;
  }

  get usesCards() {
    return this.program !== "scanner_console";
  }

  #spawn(name, argv, options = {}) {
    const child = new Child(name, argv, { ...options, onLine: (line) => this.log(`${name}: ${line}`) });
    this.children.add(child);
    child.exited.then(() => this.children.delete(child));
    return child;
  }

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-demo-"));
    try {
      if (this.usesCards) {
        await this.#startPcscd();
        this.cards = this.#spawn("virtual_card", [
          path.join(this.bin, "virtual_card"),
          "--port0", String(this.vpcdPorts[0]),
          "--port1", String(this.vpcdPorts[1]),
        ]);
        if (this.initialCard) {
          await this.insertCard(this.initialCard);
        }
      }
      this.server = await startStaticServer({ tls: this.tls });
      for (const mode of this.modes) {
        const dir = path.join(this.dir, mode);
        fs.mkdirSync(dir);
        const link = path.join(dir, "scanner.tty");
        const scanner = this.#spawn(`scanner_sim[${mode}]`, [path.join(this.bin, "scanner_sim"), "--link", link]);
        await scanner.waitForLine((line) => line.startsWith("serial_port:"));
        this.services[mode] = { port: await freePort(), dir, link, scanner, child: null };
        await this.startService(mode);
      }
    } catch (error) {
      await this.close();
      throw error;
    }
    return this;
  }

  // pcscd always uses /run/pcscd: in a mount namespace of its own, a folder
  // of ours is bound over it, the vpcd driver over a file of ours, and an
  // empty folder over the driver folder, so that pcscd finds none of the
  // machine's USB readers and the machine's own pcscd is left alone.
  async #startPcscd() {
    const why = pcscdUnavailable();
    if (why) {
      throw new Error(why);
    }
    const driverDir = execFileSync("pkg-config", ["--variable=usbdropdir", "libpcsclite"], {
      encoding: "utf8",
    }).trim();
    const vpcd = path.join(driverDir, "serial", "libifdvpcd.so");
    if (!fs.existsSync(vpcd)) {
      throw new Error(`no vpcd driver at ${vpcd} (Debian package vsmartcard-vpcd)`);
    }
    const run = path.join(this.dir, "pcscd-run");
    const conf = path.join(this.dir, "pcscd-conf");
    const driver = path.join(this.dir, "libifdvpcd.so");
    fs.mkdirSync(run);
    fs.mkdirSync(conf);
    fs.writeFileSync(driver, "");
    this.vpcdPorts = await freePortPair();
    const hex = `0x${this.vpcdPorts[0].toString(16).toUpperCase().padStart(4, "0")}`;
    fs.writeFileSync(
      path.join(conf, "vpcd"),
      `FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:${hex}\nLIBPATH ${driver}\nCHANNELID ${hex}\n`,
    );
    const script =
      'set -e; mkdir -p /run/pcscd; mount --bind "$0" /run/pcscd; ' +
      'mount --bind "$1" "$2"; mount -t tmpfs -o size=4k,mode=755 none "$3"; ' +
      'exec pcscd --foreground --info -c "$4"';
    this.pcscd = this.#spawn(
      "pcscd",
      ["unshare", "--mount", "sh", "-c", script, run, vpcd, driver, driverDir, conf],
      { pdeathsig: "KILL" },
    );
    await this.pcscd.waitForLine((line) => line.includes("daemon ready."));
    if (/Failed|Could not/.test(this.pcscd.output())) {
      throw new Error(`pcscd did not set up its readers:\n${this.pcscd.output()}`);
    }
    this.socket = path.join(run, "pcscd.comm");
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await accepts(this.socket))) {
      if (Date.now() > deadline) {
        throw new Error(`pcscd's socket ${this.socket} does not answer:\n${this.pcscd.output()}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  /** Starts (again, on the same port) the service of one mode. */
  async startService(mode) {
    const service = this.services[mode];
    const pagePort = this.server.address().port;
    const server = {
      server_port: service.port,
      use_ws: mode === "ws",
      // The page's own origin, as its Origin header shows it.
      allowed_hosts: (this.allowedHosts ?? [`127.0.0.1:${pagePort}`, `localhost:${pagePort}`]).join(","),
    };
    if (this.tls) {
      Object.assign(server, { use_ssl: true, cert_file_path: this.tls.cert, key_file_path: this.tls.key });
    }
    const conf = { server, device: { serial_port: service.link }, log: { write_to_file: false } };
    fs.writeFileSync(path.join(service.dir, "conf.json"), `${JSON.stringify(conf, null, 2)}\n`);
    const env = this.usesCards ? { PCSCLITE_CSOCK_NAME: this.socket } : {};
    service.child = this.#spawn(`${this.program}[${mode}]`, [path.join(this.bin, this.program)], {
      cwd: service.dir,
      env,
    });
    service.startedAt = Date.now();
    await waitUntilAccepting(service.port, service.child);
  }

  async stopService(mode) {
    await this.services[mode].child?.stop();
    this.services[mode].child = null;
  }

  serviceUrl(mode) {
    const secure = this.tls ? "s" : "";
    const scheme = mode === "ws" ? `ws${secure}` : `http${secure}`;
    return `${scheme}://localhost:${this.services[mode].port}/`;
  }

  /** The page, opened in `mode`, knowing where every service of the stack is. */
  pageUrl(mode = this.modes[0]) {
    const query = new URLSearchParams({ mode });
    for (const m of this.modes) {
      query.set(m, this.serviceUrl(m));
    }
    return `${this.tls ? "https" : "http"}://127.0.0.1:${this.server.address().port}/demo/?${query}`;
  }

  /** Puts tests/data/cards/NAME.card into a reader; resolves once the reader has powered it on. */
  async insertCard(name, reader = 0) {
    await this.cards.command(`insert ${reader} ${path.join(CARD_DIR, `${name}.card`)}`);
  }

  async removeCard(reader = 0) {
    await this.cards.command(`remove ${reader}`);
  }

  /** A scanner_sim command line ("oms20 ...", "enp ..."), on every service's scanner. */
  async scan(line = SAMPLE_SCAN) {
    // The service takes a scan within 1.5 s of its start for a repeat and
    // drops it, so a scan right after a (re)start waits that out.
    const started = Math.max(...Object.values(this.services).map((s) => s.startedAt ?? 0));
    const wait = started + SCAN_SETTLE_MS - Date.now();
    if (wait > 0) {
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
    await Promise.all(Object.values(this.services).map((s) => s.scanner.command(line)));
  }

  /** Ends everything that was started, and removes the temporary folder. */
  async close() {
    this.server?.closeAllConnections?.();
    this.server?.close();
    this.server = null;
    // The services first, then the devices they hold.
    const order = [
      ...Object.values(this.services).map((s) => s.child),
      ...Object.values(this.services).map((s) => s.scanner),
      this.cards,
      this.pcscd,
    ].filter(Boolean);
    for (const child of order) {
      await child.stop();
    }
    await Promise.all([...this.children].map((child) => child.stop()));
    if (this.dir) {
      fs.rmSync(this.dir, { recursive: true, force: true });
      this.dir = null;
    }
  }

  /** What close() does, for an exit handler that cannot wait. */
  killNow() {
    for (const child of this.children) {
      child.kill();
    }
    if (this.dir) {
      fs.rmSync(this.dir, { recursive: true, force: true });
      this.dir = null;
    }
  }
}

function accepts(socketPath) {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}
