// Browser client for the Tavro client extension, the local service that reads
// a patient's policy from a smart card or a barcode scanner. No dependencies:
// an ES module over WebSocket, fetch and EventTarget.
//
//   import { TavroClient } from "./tavro-client.js";
//   const client = new TavroClient({ mode: "ws", url: "ws://localhost:5000/" });
//   client.on("data", (policy) => show(policy));
//   client.start();
//
// On a terminal server or a shared computer each user's session runs its own
// instance on the first free port of a range; a page opts in to finding its
// user's instance with `sessionPorts` (the number of ports from the url's
// port, or true for the service's default of 32). The client then tries the
// ports in order, the one it found last in this page session first, and
// keeps the one that serves it; another user's instance refuses (403) and is
// passed over. Without `sessionPorts` it uses the url's port alone, as ever.
//
// Events (each a CustomEvent whose `detail` is given; `on` hands the detail
// itself to the listener):
//   "connection"  {state, url, attempt, retryInMs}: "connecting", "open",
//                 "closed" (retrying after retryInMs) or "stopped"
//   "readers"     the attached devices, [{name, card}]; [] when none or while
//                 the service cannot be reached
//   "data"        the current record (eleven members, as the service sends
//                 it), or null: nothing to read, a device error, or no service
//   "error"       {kind, message, status?, state?}; kind "connection" (once
//                 per outage), "permission" (instead of "connection" when the
//                 browser has not allowed this site to reach the service; with
//                 the permission's state), "device" (the service answered
//                 500), "service" (any other unexpected answer, such as 403
//                 for a refused origin), "message" (a WebSocket message that
//                 is not the service's) or "no-instance" (with sessionPorts:
//                 no port of the range serves this user, in place of
//                 "connection"; once per outage)
//   "withdrawn"   {kind, message, state}: an error reported before that no
//                 longer stands: the browser's question (kind "permission",
//                 state "prompt") once the attempt it held has an answer
//   "permission"  the browser's Local Network Access permission for this
//                 site to reach this computer: "granted", "prompt", "denied",
//                 "unknown" where the browser does not tell, or "not-needed"
//                 for a page that itself comes from this computer

// The permission a page on another site needs to reach localhost, under the
// name browsers give it now and the name they gave it first.
const PERMISSION_NAMES = ["loopback-network", "local-network-access"];

// A browser that asks holds the attempt until the question is answered.
// What an attempt waits for first is answered by the service at once and
// reads no device (the WebSocket handshake; in REST mode the service's
// root, a 404), so one still pending this long while the browser may be
// asking is the question, and a slow device is never taken for it.
const PROMPT_NOTICE_MS = 500;

// The number of ports from the url's port that a page with `sessionPorts:
// true` searches: the range the per-session service takes its port from.
const SESSION_PORTS = 32;
// A port after the first of a search that has not answered in this time is
// passed over. The first is given the time a browser's question takes.
const PORT_TIMEOUT_MS = 2000;
// How another user's instance refuses (REST 403, with this in its text).
const OTHER_USER = /another user/i;
const STORAGE_PREFIX = "tavro-client port ";

// The policies that let a site through, by the browser the page runs in:
// Chromium's (Chrome, Edge) do nothing in Firefox, and Firefox's nothing in
// them.
const POLICIES = {
  chromium:
    "Clinic IT can allow the site for everyone with the browser policy LoopbackNetworkAllowedForUrls " +
    "(older browsers: LocalNetworkAccessAllowedForUrls).",
  firefox:
    "Clinic IT can allow the site for everyone with the Firefox policy LocalNetworkAccess, its SkipDomains " +
    "listing the site's domain name.",
};
const policiesOfThisBrowser = () =>
  /\bFirefox\//.test(globalThis.navigator?.userAgent ?? "") ? POLICIES.firefox : POLICIES.chromium;
const PERMISSION_MESSAGES = {
  prompt: "the browser asks whether this site may reach apps and services on this computer: choose Allow.",
  denied:
    "the browser does not let this site reach apps and services on this computer: allow it in the site's " +
    "settings (the icon left of the address).",
  // A plain http: page from another computer cannot even be asked.
  insecure:
    "the browser does not let a page that is not served over HTTPS reach apps and services on this " +
    "computer: open the system over HTTPS.",
};

// A page from this computer (localhost, 127.0.0.0/8, ::1) reaches it without
// any permission.
function pageIsOnThisComputer() {
  const host = globalThis.location?.hostname;
  return typeof host === "string" &&
    (host === "localhost" || host.endsWith(".localhost") || /^127(\.\d{1,3}){3}$/.test(host) || host === "[::1]");
}

const DEFAULTS = Object.freeze({
  ws: "ws://localhost:5000/",
  rest: "http://localhost:5000/",
  pollIntervalMs: 1000,
  requestTimeoutMs: 10000,
  initialRetryMs: 500,
  maxRetryMs: 10000,
});

export class TavroClient extends EventTarget {
  #options;
  #state = "stopped";
  // What was last reported of "readers" and "data", with its JSON text, so
  // that an unchanged answer makes no event.
  #last = { readers: { value: [], json: "[]" }, data: { value: null, json: "null" } };
  #errors = new Map(); // source -> message last reported, so a poll loop does not repeat it
  #attempt = 0;
  #run = 0; // bumped by start and stop; callbacks of an older run do nothing
  #timer = 0;
  #socket = null;
  #permission = pageIsOnThisComputer() ? "not-needed" : "unknown";
  // Settles once the browser has told the permission's state (or cannot), so
  // that the first failure is reported as what it is; null until start.
  #permissionKnown = null;
  #promptTimer = 0;
  // The question reported, until the attempt it held has its answer.
  #asking = null;
  // Gives up a REST probe that has no answer in time; not one the browser
  // holds while it asks, as a person may take long to answer.
  #probeTimer = 0;
  // Allowed while an attempt was under way: its failure is the refusal from
  // before, and the next attempt is made at once.
  #grantedDuringAttempt = false;
  // With sessionPorts: {base: URL, first, count, key}; null for one port.
  #search = null;
  // The search under way: the ports in the order tried, the index of the
  // one tried now, and whether it has served this user.
  #sweep = { ports: [], index: 0, ours: false };
  #url;

  /** @param {import("./tavro-client").TavroClientOptions} [options] */
  constructor(options = {}) {
    super();
    const mode = options.mode ?? "ws";
    if (mode !== "ws" && mode !== "rest") {
      throw new TypeError(`mode must be "ws" or "rest", not ${JSON.stringify(mode)}`);
    }
    this.#options = {
      ...DEFAULTS,
      ...Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined)),
      mode,
      url: options.url ?? DEFAULTS[mode],
    };
    this.#url = this.#options.url;
    this.#search = searchOf(this.#options.url, options.sessionPorts);
  }

  get mode() {
    return this.#options.mode;
  }
  /** The url in use: with sessionPorts, the port tried or found. */
  get url() {
    return this.#url;
  }
  get state() {
    return this.#state;
  }
  get readers() {
    return this.#last.readers.value;
  }
  get data() {
    return this.#last.data.value;
  }
  get permission() {
    return this.#permission;
  }

  /** Listens to one event type with the event's detail; returns the way to stop listening. */
  on(type, listener) {
    const wrapped = (event) => listener(event.detail);
    this.addEventListener(type, wrapped);
    return () => this.removeEventListener(type, wrapped);
  }

  start() {
    this.stop();
    const run = ++this.#run;
    this.#attempt = 0;
    this.#errors.clear();
    this.#permissionKnown ??= this.#watchPermission();
    if (this.#permissionKnown === true) {
      this.#attemptNow(run);
    } else {
      this.#setState("connecting");
      this.#permissionKnown.then(() => {
        if (run === this.#run) {
          this.#attemptNow(run);
        }
      });
    }
    return this;
  }

  stop() {
    this.#run++;
    clearTimeout(this.#timer);
    clearTimeout(this.#promptTimer);
    clearTimeout(this.#probeTimer);
    this.#asking = null;
    if (this.#socket) {
      const socket = this.#socket;
      this.#socket = null;
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    if (this.#state !== "stopped") {
      this.#setState("stopped");
    }
  }

  #attemptNow(run) {
    clearTimeout(this.#timer);
    this.#grantedDuringAttempt = false;
    if (this.#search) {
      this.#beginSweep();
    }
    this.#tryPort(run);
  }

  // One port: the only one, or the one of the search tried now.
  #tryPort(run) {
    if (this.mode === "ws") {
      this.#connect(run);
    } else {
      this.#setState("connecting");
      this.#reach(run);
    }
  }

  // Only the first port of a search may be held by the browser's question:
  // once it has an answer the browser has no more to ask this page, so the
  // others are given a short time each.
  get #searching() {
    return this.#search !== null && this.#sweep.index > 0;
  }

  // The ports in order from the url's, the one found last in this page
  // session first.
  #beginSweep() {
    const { first, count } = this.#search;
    const remembered = this.#remembered();
    const ports = remembered === null ? [] : [remembered];
    for (let port = first; port < first + count && port <= 65535; port++) {
      if (port !== remembered) {
        ports.push(port);
      }
    }
    this.#sweep = { ports, index: 0, ours: false };
    this.#useUrlOf(ports[0]);
  }

  #useUrlOf(port) {
    const url = new URL(this.#search.base);
    url.port = String(port);
    this.#url = url.href;
  }

  // The port found last in this page session, kept in sessionStorage by the
  // base url so that the page's next client (a new page of the same tab)
  // tries it first; null where storage is unavailable (a sandboxed frame,
  // storage turned off).
  #remembered() {
    try {
      const text = globalThis.sessionStorage?.getItem(this.#search.key) ?? null;
      const port = text === null ? NaN : Number(text);
      const { first, count } = this.#search;
      return Number.isInteger(port) && port >= first && port < first + count ? port : null;
    } catch {
      return null;
    }
  }

  #remember(port) {
    try {
      if (port === null) {
        globalThis.sessionStorage?.removeItem(this.#search.key);
      } else {
        globalThis.sessionStorage?.setItem(this.#search.key, String(port));
      }
    } catch {
      // Not kept: the next client searches from the url's port.
    }
  }

  // The attempt went through: what it was held for, and the grant that
  // released it, are over; a later outage is reported and backs off.
  #opened() {
    this.#endQuestion();
    this.#grantedDuringAttempt = false;
    this.#attempt = 0;
    this.#errors.delete("connection");
    if (this.#search && !this.#sweep.ours) {
      this.#sweep.ours = true;
      this.#remember(this.#sweep.ports[this.#sweep.index]);
    }
    this.#setState("open");
  }

  // The attempt that may have been held has its answer: a question
  // reported for it no longer stands.
  #endQuestion() {
    clearTimeout(this.#promptTimer);
    const question = this.#asking;
    if (question) {
      this.#asking = null;
      this.#errors.delete("connection");
      this.#emit("withdrawn", { ...question });
    }
  }

  // The permission's state, kept current; true at once where the browser has
  // no way to tell it, else a promise that settles when it has told.
  #watchPermission() {
    const permissions = globalThis.navigator?.permissions;
    if (this.#permission === "not-needed" || typeof permissions?.query !== "function") {
      return true;
    }
    return (async () => {
      try {
        for (const name of PERMISSION_NAMES) {
          let status;
          try {
            status = await permissions.query({ name });
          } catch {
            continue; // a name this browser does not know
          }
          this.#setPermission(status.state, false);
          status.addEventListener("change", () => this.#setPermission(status.state, true));
          return;
        }
      } finally {
        this.#permissionKnown = true;
      }
    })();
  }

  // changed: told by the browser's change event, that is by the person at
  // the computer or by policy, rather than by the first query.
  #setPermission(state, changed) {
    if (state === this.#permission) {
      return;
    }
    this.#permission = state;
    this.#emit("permission", state);
    if (!changed || this.#state === "open" || this.#state === "stopped") {
      return;
    }
    if (state === "granted") {
      // Allowed: an attempt the browser held goes on by itself; after one
      // that failed, there is no reason to wait out the back-off.
      clearTimeout(this.#promptTimer);
      if (this.#state === "closed") {
        this.#attempt = 0;
        this.#attemptNow(this.#run);
      } else {
        this.#grantedDuringAttempt = true;
      }
    } else if (state === "denied") {
      this.#reportUnreachable("");
    } else if (state === "prompt" && this.#state === "connecting" && !this.#searching) {
      this.#watchForPrompt(this.#run);
    }
  }

  // What an attempt that failed, or that the browser holds while it asks
  // (asking), tells. A browser that asks holds the attempt rather than fail
  // it, and Chromium reads "prompt" also to pages it never asks (from this
  // computer, or from the local network): so an attempt that failed while
  // the permission reads "prompt" is the service's failure, and only one
  // that failed while it reads "denied" is the browser's refusal.
  #reportUnreachable(failure, asking = false) {
    clearTimeout(this.#promptTimer);
    // Whatever is reported now takes the question's place.
    this.#asking = null;
    const state = asking ? "prompt" : this.#permission === "denied" ? "denied" : null;
    if (!state) {
      this.#report("connection", "connection", failure);
      return;
    }
    const insecure = state === "denied" && globalThis.isSecureContext === false;
    const what = PERMISSION_MESSAGES[insecure ? "insecure" : state];
    const message = `cannot reach ${this.url}: ${what} ${policiesOfThisBrowser()}`;
    const reported = this.#report("connection", "permission", message, undefined, false, { state });
    if (asking) {
      this.#asking = reported;
      // The person may take a while: the held probe is not given up.
      clearTimeout(this.#probeTimer);
    }
  }

  // What an attempt waits for first, which the service answers at once
  // (see PROMPT_NOTICE_MS): reported as the question if it is still pending
  // shortly after. Firefox reads "prompt" also for pages it lets through, so
  // the state alone tells nothing; where the browser does not tell, no
  // question is reported.
  #watchForPrompt(run) {
    clearTimeout(this.#promptTimer);
    if (this.#permission !== "prompt") {
      return;
    }
    this.#promptTimer = setTimeout(() => {
      if (run === this.#run && this.#state === "connecting" && this.#permission === "prompt") {
        this.#reportUnreachable("", true);
      }
    }, PROMPT_NOTICE_MS);
  }

  // WebSocket mode: announce with "readers", then take what the service pushes.
  #connect(run) {
    this.#setState("connecting");
    const searching = this.#searching;
    if (!searching) {
      this.#watchForPrompt(run);
    }
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      // A malformed URL, or one the page may not open at all.
      this.#failed(run, error.message);
      return;
    }
    this.#socket = socket;
    clearTimeout(this.#probeTimer);
    if (searching) {
      this.#probeTimer = setTimeout(() => {
        if (run === this.#run && this.#socket === socket) {
          this.#socket = null;
          socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
          socket.close();
          this.#failed(run, `cannot reach ${this.url}: no answer in time`);
        }
      }, PORT_TIMEOUT_MS);
    }
    socket.onopen = () => {
      clearTimeout(this.#probeTimer);
      this.#opened();
      socket.send(JSON.stringify({ type: "readers" }));
    };
    socket.onmessage = (event) => this.#onMessage(event.data);
    // The browser tells nothing about the cause; close follows error.
    socket.onclose = (event) => {
      if (run !== this.#run) {
        return;
      }
      clearTimeout(this.#probeTimer);
      this.#socket = null;
      this.#endQuestion();
      this.#failed(run, `cannot reach ${this.url} (WebSocket closed, code ${event.code})`);
    };
  }

  #onMessage(text) {
    let message;
    try {
      message = typeof text === "string" ? JSON.parse(text) : undefined;
    } catch {
      message = undefined;
    }
    if (message?.type === "readers" && Array.isArray(message.data)) {
      this.#setReaders(message.data);
    } else if (message?.type === "data" && isRecord(message.data)) {
      this.#setData(message.data);
    } else {
      const shown = typeof text === "string" ? text.slice(0, 200) : "a binary message";
      this.#report("message", "message", `unexpected message: ${shown}`, undefined, true);
    }
  }

  // REST mode, the first request of an attempt: the service's root, which it
  // answers with a 404 at once and without reading a device. The answer
  // carries no CORS header, so the page may not read it ("no-cors"): that
  // it came is all this asks. Only then are the devices polled, so a slow
  // device read is never taken for the browser's question.
  async #reach(run) {
    const searching = this.#searching;
    if (!searching) {
      this.#watchForPrompt(run);
    }
    const controller = new AbortController();
    clearTimeout(this.#probeTimer);
    const { requestTimeoutMs } = this.#options;
    this.#probeTimer = setTimeout(
      () => controller.abort(),
      searching ? Math.min(requestTimeoutMs, PORT_TIMEOUT_MS) : requestTimeoutMs,
    );
    let failure = null;
    try {
      await fetch(this.url, { mode: "no-cors", cache: "no-store", signal: controller.signal });
    } catch (error) {
      failure = error.name === "AbortError" ? "no answer in time" : error.message;
    }
    if (run !== this.#run) {
      return;
    }
    clearTimeout(this.#probeTimer);
    this.#endQuestion();
    if (failure) {
      this.#failed(run, `cannot reach ${this.url}: ${failure}`);
      return;
    }
    this.#poll(run);
  }

  // REST mode: both endpoints at every poll; only changes make events.
  async #poll(run) {
    const [readers, data] = await Promise.all([this.#get("readers"), this.#get("data")]);
    if (run !== this.#run) {
      return;
    }
    const unreachable = readers.failure ?? data.failure;
    if (unreachable) {
      this.#failed(run, `cannot reach ${this.url}: ${unreachable}`);
      return;
    }
    // Another user's instance, on a port tried or on the one that was ours
    // (ours ended and another user's took its port): not this page's.
    if (this.#search && [readers, data].some(({ status, body }) => status === 403 && OTHER_USER.test(body))) {
      this.#failed(run, `${this.url} serves another user's session`);
      return;
    }
    this.#opened();
    this.#answer("readers", readers, (list) => Array.isArray(list), (list) => this.#setReaders(list), []);
    this.#answer("data", data, isRecord, (record) => this.#setData(record), null);
    this.#timer = setTimeout(() => this.#poll(run), this.#options.pollIntervalMs);
  }

  async #get(path) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), this.#options.requestTimeoutMs);
    try {
      const response = await fetch(new URL(path, this.url), {
        cache: "no-store",
        signal: controller.signal,
      });
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return { failure: error.name === "AbortError" ? "no answer in time" : error.message };
    } finally {
      clearTimeout(timer);
    }
  }

  // 200: the value; 404: nothing; 500: the device's error; else the service's.
  #answer(source, { status, body }, valid, apply, nothing) {
    if (status === 200) {
      let value;
      try {
        value = JSON.parse(body);
      } catch {
        value = undefined;
      }
      if (valid(value)) {
        this.#errors.delete(source);
        apply(value);
        return;
      }
      apply(nothing);
      this.#report(source, "service", `/${source}: not the expected JSON: ${body.slice(0, 200)}`, status);
      return;
    }
    apply(nothing);
    if (status === 404) {
      this.#errors.delete(source);
    } else {
      const kind = status === 500 ? "device" : "service";
      this.#report(source, kind, body.trim() || `HTTP ${status}`, status);
    }
  }

  #failed(run, failure) {
    if (this.#grantedDuringAttempt) {
      this.#attempt = 0;
      this.#attemptNow(run);
      return;
    }
    if (this.#search) {
      this.#failedInSearch(run, failure);
      return;
    }
    this.#reportUnreachable(failure);
    this.#retry(run);
  }

  // With sessionPorts: a port that does not serve this user (down, another
  // user's, no answer) is passed over, and only when none does is it an
  // error. The port that served it and is lost is forgotten, and the search
  // starts again after the first wait of the back-off.
  #failedInSearch(run, failure) {
    const sweep = this.#sweep;
    if (sweep.ours) {
      this.#remember(null);
      this.#retry(run);
      return;
    }
    // Refused by the browser: every port would be, and that is what to say.
    if (sweep.index === 0 && this.#permission === "denied") {
      this.#reportUnreachable(failure);
      this.#retry(run);
      return;
    }
    if (++sweep.index < sweep.ports.length) {
      this.#useUrlOf(sweep.ports[sweep.index]);
      this.#tryPort(run);
      return;
    }
    this.#remember(null);
    clearTimeout(this.#promptTimer);
    this.#asking = null;
    const { base, first, count } = this.#search;
    const last = Math.min(first + count - 1, 65535);
    this.#report(
      "connection",
      "no-instance",
      `no instance of the service runs in your session: none of the ports ${first}-${last} of ` +
        `${base.hostname} serves this user`,
    );
    this.#retry(run);
  }

  // Back-off doubles from initialRetryMs up to maxRetryMs; what was shown is
  // withdrawn, since nobody vouches for it while the service is away.
  #retry(run) {
    this.#setReaders([]);
    this.#setData(null);
    const { initialRetryMs, maxRetryMs } = this.#options;
    const delay = Math.min(maxRetryMs, initialRetryMs * 2 ** Math.min(this.#attempt, 30));
    this.#attempt++;
    this.#setState("closed", delay);
    this.#timer = setTimeout(() => {
      if (run === this.#run) {
        this.#attemptNow(run);
      }
    }, delay);
  }

  #setState(state, retryInMs) {
    this.#state = state;
    const detail = { state, url: this.url, attempt: this.#attempt };
    if (retryInMs !== undefined) {
      detail.retryInMs = retryInMs;
    }
    this.#emit("connection", detail);
  }

  #setReaders(list) {
    this.#set("readers", list);
  }

  #setData(record) {
    this.#set("data", record);
  }

  #set(type, value) {
    const json = JSON.stringify(value);
    if (json !== this.#last[type].json) {
      this.#last[type] = { value, json };
      this.#emit(type, value);
    }
  }

  // The detail reported, or null when it repeats what was.
  #report(source, kind, message, status, always = false, extra = {}) {
    if (!always && this.#errors.get(source) === message) {
      return null;
    }
    this.#errors.set(source, message);
    const detail = { kind, message, ...extra };
    if (status !== undefined) {
      detail.status = status;
    }
    this.#emit("error", detail);
    return detail;
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

// The search of `sessionPorts`, or null for the url's port alone.
function searchOf(url, sessionPorts) {
  if (sessionPorts === undefined || sessionPorts === false) {
    return null;
  }
  const count = sessionPorts === true ? SESSION_PORTS : sessionPorts;
  if (!Number.isInteger(count) || count < 1) {
    throw new TypeError(`sessionPorts must be true or a whole number of ports, not ${JSON.stringify(sessionPorts)}`);
  }
  if (count === 1) {
    return null;
  }
  const base = new URL(url);
  const first = Number(base.port) || (base.protocol === "wss:" || base.protocol === "https:" ? 443 : 80);
  return { base, first, count, key: STORAGE_PREFIX + base.href };
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
