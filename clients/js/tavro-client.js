// Browser client for the Tavro client extension, the local service that reads
// a patient's policy from a smart card or a barcode scanner. No dependencies:
// an ES module over WebSocket, fetch and EventTarget.
//
//   import { TavroClient } from "./tavro-client.js";
//   const client = new TavroClient({ mode: "ws", url: "ws://localhost:5000/" });
//   client.on("data", (policy) => show(policy));
//   client.start();
//
// Events (each a CustomEvent whose `detail` is given; `on` hands the detail
// itself to the listener):
//   "connection"  {state, url, attempt, retryInMs}: "connecting", "open",
//                 "closed" (retrying after retryInMs) or "stopped"
//   "readers"     the attached devices, [{name, card}]; [] when none or while
//                 the service cannot be reached
//   "data"        the current record (eleven members, as the service sends
//                 it), or null: nothing to read, a device error, or no service
//   "error"       {kind, message, status?}; kind "connection" (once per
//                 outage), "device" (the service answered 500), "service" (any
//                 other unexpected answer, such as 403 for a refused origin)
//                 or "message" (a WebSocket message that is not the service's)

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
  }

  get mode() {
    return this.#options.mode;
  }
  get url() {
    return this.#options.url;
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
    if (this.mode === "ws") {
      this.#connect(run);
    } else {
      this.#setState("connecting");
      this.#poll(run);
    }
    return this;
  }

  stop() {
    this.#run++;
    clearTimeout(this.#timer);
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

  // WebSocket mode: announce with "readers", then take what the service pushes.
  #connect(run) {
    this.#setState("connecting");
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      // A malformed URL, or one the page may not open at all.
      this.#report("connection", "connection", error.message);
      this.#retry(run);
      return;
    }
    this.#socket = socket;
    socket.onopen = () => {
      this.#attempt = 0;
      this.#errors.delete("connection");
      this.#setState("open");
      socket.send(JSON.stringify({ type: "readers" }));
    };
    socket.onmessage = (event) => this.#onMessage(event.data);
    // The browser tells nothing about the cause; close follows error.
    socket.onclose = (event) => {
      if (run !== this.#run) {
        return;
      }
      this.#socket = null;
      this.#report("connection", "connection", `cannot reach ${this.url} (WebSocket closed, code ${event.code})`);
      this.#retry(run);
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

  // REST mode: both endpoints at every poll; only changes make events.
  async #poll(run) {
    const [readers, data] = await Promise.all([this.#get("readers"), this.#get("data")]);
    if (run !== this.#run) {
      return;
    }
    const unreachable = readers.failure ?? data.failure;
    if (unreachable) {
      this.#report("connection", "connection", `cannot reach ${this.url}: ${unreachable}`);
      this.#retry(run);
      return;
    }
    this.#attempt = 0;
    this.#errors.delete("connection");
    this.#setState("open");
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
      if (run !== this.#run) {
        return;
      }
      if (this.mode === "ws") {
        this.#connect(run);
      } else {
        this.#setState("connecting");
        this.#poll(run);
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

  #report(source, kind, message, status, always = false) {
    if (!always && this.#errors.get(source) === message) {
      return;
    }
    this.#errors.set(source, message);
    const detail = { kind, message };
    if (status !== undefined) {
      detail.status = status;
    }
    this.#emit("error", detail);
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
