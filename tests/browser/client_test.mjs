// TavroClient under Node.js with a scripted fetch and WebSocket: how each
// answer of the service becomes events, that repeated answers make none, and
// the back-off between reconnects. The browser tests prove it against the
// real service; these pin down the cases a real service rarely produces.

import assert from "node:assert/strict";
import test, { mock } from "node:test";

import { TavroClient } from "../../clients/js/tavro-client.js";

const POLICY = {
  device: "BARCODE_SCANNER", card: "card", name: "ИВАН", surname: "ИВАНОВ", patronymic: "ИВАНОВИЧ",
  birthDate: "25.10.1977", gender: 1, policyType: "OMS20", policyNumber: "1234567890123456",
  policyIssueDate: "", insuranceAccountNumber: "",
};
const SCANNER = [{ name: "scanner", card: true }];

// Records every event as [type, detail].
function record(client) {
  const events = [];
  for (const type of ["connection", "readers", "data", "error", "withdrawn", "permission"]) {
    client.on(type, (detail) => events.push([type, detail]));
  }
  return events;
}

const until = async (condition) => {
  while (!condition()) {
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
};

// fetch answering from a queue of {readers, data} answers, one per poll; an
// answer is [status, body] or an Error to throw. The root, which an attempt
// asks first, answers as the next poll's `root` says, or else is down with
// its /readers and answers 404 otherwise; a root that fails counts as a poll.
function scriptFetch(polls) {
  let poll = -1;
  globalThis.fetch = async (url) => {
    const path = new URL(url).pathname.slice(1);
    if (path === "readers") {
      poll = Math.min(poll + 1, polls.length - 1);
    }
    const next = polls[Math.min(poll + 1, polls.length - 1)];
    const root = next.root ?? (next.readers instanceof Error ? next.readers : [404, "404 page not found\n"]);
    if (path === "" && root instanceof Error) {
      poll = Math.min(poll + 1, polls.length - 1); // an attempt that got no further
    }
    const answer = path === "" ? root : polls[poll][path];
    if (answer instanceof Error) {
      throw answer;
    }
    const [status, body] = answer;
    return { status, text: async () => body };
  };
  return () => poll;
}

test("REST answers as events", async (t) => {
  const cases = [
    {
      what: "a device and a record",
      poll: { readers: [200, JSON.stringify(SCANNER)], data: [200, JSON.stringify(POLICY)] },
      events: [["readers", SCANNER], ["data", POLICY]],
    },
    { what: "nothing (404 with an empty line)", poll: { readers: [404, "\n"], data: [404, "\n"] }, events: [] },
    {
      what: "a device error",
      poll: { readers: [200, JSON.stringify(SCANNER)], data: [500, "Card read data error\n"] },
      events: [["readers", SCANNER], ["error", { kind: "device", message: "Card read data error", status: 500 }]],
    },
    {
      what: "a refused origin",
      poll: { readers: [403, "Origin not allowed\n"], data: [403, "Origin not allowed\n"] },
      events: [
        ["error", { kind: "service", message: "Origin not allowed", status: 403 }],
        ["error", { kind: "service", message: "Origin not allowed", status: 403 }],
      ],
    },
    {
      what: "a 200 that is not the service's JSON",
      poll: { readers: [200, "[]"], data: [200, "<html>"] },
      events: [["error", { kind: "service", message: "/data: not the expected JSON: <html>", status: 200 }]],
    },
  ];
  for (const { what, poll, events } of cases) {
    await t.test(what, async () => {
      const polled = scriptFetch([poll]);
      const client = new TavroClient({ mode: "rest", url: "http://localhost:5000/", pollIntervalMs: 60000 });
      const seen = record(client);
      client.start();
      await until(() => client.state === "open");
      client.stop();
      assert.equal(polled(), 0);
      const states = seen.filter(([type]) => type === "connection").map(([, d]) => d.state);
      assert.deepEqual(states, ["connecting", "open", "stopped"]);
      assert.deepEqual(seen.filter(([type]) => type !== "connection"), events);
    });
  }
});

test("REST: only changes make events; a recovered device clears its error", async () => {
  const record500 = { readers: [200, "[]"], data: [500, "Card read data error\n"] };
  const record200 = { readers: [200, "[]"], data: [200, JSON.stringify(POLICY)] };
  const polled = scriptFetch([record500, record500, record200, record200, record500]);
  const client = new TavroClient({ mode: "rest", pollIntervalMs: 1 });
  const seen = record(client);
  client.start();
  await until(() => polled() === 4 && seen.filter(([t]) => t === "error").length === 2);
  client.stop();
  assert.deepEqual(
    seen.filter(([type]) => type !== "connection").map(([type, d]) => [type, d?.message ?? d?.surname ?? d]),
    [["error", "Card read data error"], ["data", "ИВАНОВ"], ["data", null], ["error", "Card read data error"]],
  );
});

test("REST: no service: one error per outage, a doubling back-off up to its limit", async () => {
  const down = { readers: new TypeError("fetch failed"), data: new TypeError("fetch failed") };
  const up = { readers: [200, JSON.stringify(SCANNER)], data: [404, "\n"] };
  const polled = scriptFetch([down, down, down, down, down, up, down]);
  const client = new TavroClient({ mode: "rest", pollIntervalMs: 1, initialRetryMs: 1, maxRetryMs: 4 });
  const seen = record(client);
  client.start();
  await until(() => polled() === 6 && client.state === "closed");
  client.stop();
  const retries = seen.filter(([t, d]) => t === "connection" && d.state === "closed").map(([, d]) => d.retryInMs);
  assert.deepEqual(retries, [1, 2, 4, 4, 4, 1]); // and from the start after a success
  const errors = seen.filter(([t]) => t === "error").map(([, d]) => d);
  assert.deepEqual(errors, [
    { kind: "connection", message: "cannot reach http://localhost:5000/: fetch failed" },
    { kind: "connection", message: "cannot reach http://localhost:5000/: fetch failed" },
  ]);
  // What the service showed is withdrawn when it goes away.
  assert.deepEqual(seen.filter(([t]) => t === "readers").map(([, d]) => d), [SCANNER, []]);
});

// A WebSocket whose server side the test plays.
class FakeSocket {
  static made = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    FakeSocket.made.push(this);
  }
  send(text) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
}

test("WebSocket: the announcement, the service's messages, a lost connection", async () => {
  globalThis.WebSocket = FakeSocket;
  FakeSocket.made = [];
  const client = new TavroClient({ url: "ws://localhost:5000/", initialRetryMs: 1 });
  const seen = record(client);
  client.start();
  const socket = FakeSocket.made[0];
  assert.equal(socket.url, "ws://localhost:5000/");
  socket.onopen();
  assert.deepEqual(socket.sent, ['{"type":"readers"}']);
  // As the service writes them: JSON and a line feed.
  socket.onmessage({ data: `${JSON.stringify({ type: "readers", data: SCANNER })}\n` });
  socket.onmessage({ data: `${JSON.stringify({ type: "data", data: POLICY })}\n` });
  socket.onmessage({ data: `${JSON.stringify({ type: "data", data: POLICY })}\n` });
  socket.onmessage({ data: "not json" });
  socket.onmessage({ data: '{"type":"data","data":[]}' });
  assert.deepEqual(client.data, POLICY);
  socket.onclose({ code: 1006 });
  assert.equal(client.state, "closed");
  await until(() => FakeSocket.made.length === 2);
  client.stop();
  assert.equal(FakeSocket.made[1].closed, true);
  assert.deepEqual(
    seen.map(([type, d]) => [type, d === null ? null : d.state ?? d.kind ?? d.surname ?? d.length]),
    [
      ["connection", "connecting"], ["connection", "open"], ["readers", 1], ["data", "ИВАНОВ"],
      ["error", "message"], ["error", "message"],
      ["error", "connection"], ["readers", 0], ["data", null], ["connection", "closed"],
      ["connection", "connecting"], ["connection", "stopped"],
    ],
  );
});

const CHROMIUM_AGENT =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";
const FIREFOX_AGENT = "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0";

// navigator.permissions knowing the permission under the names given, each
// with its state; the statuses made, by name, to change them as a person does.
class FakePermissionStatus extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
  }
  change(state) {
    this.state = state;
    this.dispatchEvent(new Event("change"));
  }
}
function scriptPermissions(known, userAgent = CHROMIUM_AGENT) {
  const statuses = {};
  const permissions = {
    query: async ({ name }) => {
      if (!(name in known)) {
        throw new TypeError(`'${name}' is not a valid enum value of type PermissionName.`);
      }
      statuses[name] ??= new FakePermissionStatus(known[name]);
      return statuses[name];
    },
  };
  Object.defineProperty(globalThis, "navigator", {
    configurable: true,
    value: known ? { permissions, userAgent } : { userAgent },
  });
  return statuses;
}
const noPermissionsApi = () => delete globalThis.navigator;

// The service cannot be reached: REST's fetch fails, WebSocket closes at once.
function unreachable(mode) {
  if (mode === "rest") {
    scriptFetch([{ readers: new TypeError("Failed to fetch"), data: new TypeError("Failed to fetch") }]);
    return;
  }
  globalThis.WebSocket = class extends FakeSocket {
    constructor(url) {
      super(url);
      setTimeout(() => this.onclose?.({ code: 1006 }));
    }
  };
}

const POLICY_TEXT = "Clinic IT can allow the site for everyone with the browser policy LoopbackNetworkAllowedForUrls " +
  "(older browsers: LocalNetworkAccessAllowedForUrls).";
const PROMPT_TEXT = "cannot reach http://localhost:5000/: the browser asks whether this site may reach apps and " +
  `services on this computer: choose Allow. ${POLICY_TEXT}`;
const DENIED_TEXT = "cannot reach http://localhost:5000/: the browser does not let this site reach apps and services " +
  `on this computer: allow it in the site's settings (the icon left of the address). ${POLICY_TEXT}`;
const FIREFOX_DENIED_TEXT = DENIED_TEXT.replace(POLICY_TEXT, "Clinic IT can allow the site for everyone with " +
  "the Firefox policy LocalNetworkAccess, its SkipDomains listing the site's domain name.");
const INSECURE_TEXT = "cannot reach http://localhost:5000/: the browser does not let a page that is not served over " +
  `HTTPS reach apps and services on this computer: open the system over HTTPS. ${POLICY_TEXT}`;

// The page's own address and whether it is a secure context, as a browser
// gives them.
function placePage(hostname, secure = true) {
  Object.defineProperty(globalThis, "location", { configurable: true, value: { hostname } });
  Object.defineProperty(globalThis, "isSecureContext", { configurable: true, value: secure });
}
const unplacePage = () => {
  delete globalThis.location;
  delete globalThis.isSecureContext;
};

test("an unreachable service is reported as the browser's refusal while the permission is not granted", async (t) => {
  const cases = [
    // A browser that asks holds the attempt; one that fails is the service's.
    { what: "may ask", known: { "loopback-network": "prompt" }, permission: "prompt", text: /^cannot reach / },
    { what: "denied", known: { "loopback-network": "denied" }, permission: "denied", text: DENIED_TEXT },
    { what: "denied in Firefox", known: { "loopback-network": "denied" }, agent: FIREFOX_AGENT, permission: "denied", text: FIREFOX_DENIED_TEXT },
    { what: "denied, under the older name", known: { "local-network-access": "denied" }, permission: "denied", text: DENIED_TEXT },
    { what: "denied to a plain http page", known: { "loopback-network": "denied" }, secure: false, permission: "denied", text: INSECURE_TEXT },
    { what: "granted", known: { "loopback-network": "granted" }, permission: "granted", text: /^cannot reach / },
    { what: "a browser that knows neither name", known: {}, permission: "unknown", text: /^cannot reach / },
    { what: "no Permissions API", known: null, permission: "unknown", text: /^cannot reach / },
    // Browsers say "prompt" to a page from this computer too, which never needs asking.
    { what: "a page from this computer", host: "127.0.0.1", known: { "loopback-network": "prompt" }, permission: "not-needed", text: /^cannot reach / },
    { what: "a page from localhost", host: "localhost", known: { "loopback-network": "denied" }, permission: "not-needed", text: /^cannot reach / },
  ];
  for (const mode of ["rest", "ws"]) {
    for (const { what, known, agent, host = "mis.clinic.test", secure = true, permission, text } of cases) {
      await t.test(`${mode}, ${what}`, async () => {
        scriptPermissions(known, agent);
        placePage(host, secure);
        t.after(noPermissionsApi);
        t.after(unplacePage);
        unreachable(mode);
        const client = new TavroClient({ mode, initialRetryMs: 1, maxRetryMs: 1 });
        const seen = record(client);
        client.start();
        await until(() => seen.filter(([type, d]) => type === "connection" && d.state === "closed").length >= 3);
        client.stop();
        assert.equal(client.permission, permission);
        const errors = seen.filter(([type]) => type === "error").map(([, d]) => d);
        assert.equal(errors.length, 1, JSON.stringify(errors)); // once per outage
        const [error] = errors;
        const url = mode === "ws" ? "ws://localhost:5000/" : "http://localhost:5000/";
        if (typeof text === "string") {
          assert.equal(error.message, text.replace("http://localhost:5000/", url));
        } else {
          assert.match(error.message, text);
        }
        if (permission === "denied") {
          assert.deepEqual({ ...error, message: "" }, { kind: "permission", state: permission, message: "" });
        } else {
          assert.deepEqual(Object.keys(error), ["kind", "message"]);
          assert.equal(error.kind, "connection");
        }
        const told = seen.filter(([type]) => type === "permission").map(([, d]) => d);
        assert.deepEqual(told, ["unknown", "not-needed"].includes(permission) ? [] : [permission]);
      });
    }
  }
});

test("a question from the browser is reported while it holds the attempt, and its answer at once", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async () => {
      const statuses = scriptPermissions({ "loopback-network": "prompt" });
      placePage("mis.clinic.test");
      t.after(noPermissionsApi);
      t.after(unplacePage);
      // The browser holds the attempt while it asks: nothing settles.
      globalThis.fetch = () => new Promise(() => {});
      FakeSocket.made = [];
      globalThis.WebSocket = FakeSocket;
      // The held request is given up after 2 s, so that no timer outlives the test by long.
      const client = new TavroClient({ mode, requestTimeoutMs: 2000 });
      const seen = record(client);
      client.start();
      await until(() => seen.some(([type]) => type === "error"));
      assert.equal(client.state, "connecting");
      const question = seen.find(([type]) => type === "error")[1];
      const url = mode === "ws" ? "ws://localhost:5000/" : "http://localhost:5000/";
      assert.deepEqual(question, { kind: "permission", state: "prompt", message: PROMPT_TEXT.replace("http://localhost:5000/", url) });
      // Told no: said at once, though the attempt has not ended.
      statuses["loopback-network"].change("denied");
      assert.deepEqual(
        seen.filter(([type]) => type === "error").map(([, d]) => d.state),
        ["prompt", "denied"],
      );
      assert.deepEqual(seen.filter(([type]) => type === "permission").map(([, d]) => d), ["prompt", "denied"]);
      client.stop();
    });
  }
});

test("a grant while the back-off runs connects at once", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async () => {
      const statuses = scriptPermissions({ "loopback-network": "denied" });
      placePage("mis.clinic.test");
      t.after(noPermissionsApi);
      t.after(unplacePage);
      unreachable(mode);
      // A back-off longer than the test: only the grant can end it.
      const client = new TavroClient({ mode, initialRetryMs: 3600000 });
      const seen = record(client);
      client.start();
      await until(() => client.state === "closed");
      assert.equal(seen.filter(([type]) => type === "error")[0][1].kind, "permission");
      // Allowed: the service answers now.
      scriptFetch([{ readers: [200, JSON.stringify(SCANNER)], data: [404, "\n"] }]);
      FakeSocket.made = [];
      globalThis.WebSocket = FakeSocket;
      statuses["loopback-network"].change("granted");
      if (mode === "ws") {
        assert.equal(FakeSocket.made.length, 1);
        FakeSocket.made[0].onopen();
      }
      await until(() => client.state === "open");
      client.stop();
      assert.equal(client.permission, "granted");
      assert.deepEqual(seen.filter(([type]) => type === "permission").map(([, d]) => d), ["denied", "granted"]);
    });
  }
});

test("a grant that comes before the refused attempt ends: no error, the next attempt at once", async () => {
  // As Chromium does it: the permission turns "denied", then "granted", and
  // only then does the refused WebSocket close.
  const statuses = scriptPermissions({ "loopback-network": "prompt" });
  placePage("mis.clinic.test");
  try {
    FakeSocket.made = [];
    globalThis.WebSocket = FakeSocket;
    const client = new TavroClient({ initialRetryMs: 3600000 });
    const seen = record(client);
    client.start();
    await until(() => FakeSocket.made.length === 1);
    statuses["loopback-network"].change("denied");
    statuses["loopback-network"].change("granted");
    FakeSocket.made[0].onclose({ code: 1006 });
    assert.equal(FakeSocket.made.length, 2);
    FakeSocket.made[1].onopen();
    client.stop();
    assert.deepEqual(seen.filter(([type]) => type === "error").map(([, d]) => [d.kind, d.state]), [["permission", "denied"]]);
    assert.ok(!seen.some(([type, d]) => type === "connection" && d.state === "closed"));
  } finally {
    noPermissionsApi();
    unplacePage();
  }
});

// The tests below run on node's fake clock: the question is told from a
// slow answer by what is held, never by how long the test waits.
const settle = async () => {
  for (let i = 0; i < 20; i++) {
    await new Promise((resolve) => setImmediate(resolve));
  }
};
function fakeClock(t) {
  mock.timers.enable({ apis: ["setTimeout"] });
  t.after(() => mock.timers.reset());
}
// A promise and the functions that settle it.
function held() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
// fetch whose answers the test gives: the root (what an attempt asks first)
// from `root()`, /readers and /data from `poll(path)`.
function handFetch({ root, poll }) {
  globalThis.fetch = (url) => {
    const path = new URL(url).pathname.slice(1);
    return path === "" ? root() : poll(path);
  };
}
const answer = (status, body) => ({ status, text: async () => body });
const onPage = (t, known, agent) => {
  const statuses = scriptPermissions(known, agent);
  placePage("mis.clinic.test");
  t.after(noPermissionsApi);
  t.after(unplacePage);
  return statuses;
};

test("a browser that says prompt but does not hold the attempt: nothing is reported", async (t) => {
  // Chromium 156 asks nothing of a page on the local network, and a page
  // from this computer is never asked, while both read "prompt"; Firefox
  // reads "prompt" for every page.
  for (const agent of [CHROMIUM_AGENT, FIREFOX_AGENT]) {
    for (const mode of ["rest", "ws"]) {
      await t.test(`${mode}, ${agent.slice(-12)}`, async (t) => {
        fakeClock(t);
        onPage(t, { "loopback-network": "prompt" }, agent);
        scriptFetch([{ readers: [200, JSON.stringify(SCANNER)], data: [404, "\n"] }]);
        FakeSocket.made = [];
        globalThis.WebSocket = FakeSocket;
        const client = new TavroClient({ mode, pollIntervalMs: 60000 });
        const seen = record(client);
        client.start();
        await settle();
        if (mode === "ws") {
          FakeSocket.made[0].onopen();
        }
        assert.equal(client.state, "open");
        // Far past the time the browser's question would be reported.
        mock.timers.tick(10000);
        await settle();
        client.stop();
        assert.deepEqual(seen.filter(([type]) => ["error", "withdrawn"].includes(type)), []);
      });
    }
  }
});

test("REST: a slow device read is not taken for the browser's question", async (t) => {
  // As a poll that reads a slow card: the service answers after 0.9 s, the
  // root at once. The page's permission reads "prompt", as an intranet page's
  // does in Chromium and every page's in Firefox.
  for (const agent of [CHROMIUM_AGENT, FIREFOX_AGENT]) {
    await t.test(agent.slice(-12), async (t) => {
      fakeClock(t);
      onPage(t, { "loopback-network": "prompt" }, agent);
      handFetch({
        root: async () => answer(0, ""),
        poll: (path) => new Promise((resolve) => {
          setTimeout(() => resolve(path === "readers" ? answer(200, JSON.stringify(SCANNER)) :
            answer(200, JSON.stringify(POLICY))), 900);
        }),
      });
      const client = new TavroClient({ mode: "rest", pollIntervalMs: 60000 });
      const seen = record(client);
      client.start();
      await settle();
      mock.timers.tick(800);
      await settle();
      assert.equal(client.state, "connecting");
      mock.timers.tick(100);
      await settle();
      client.stop();
      assert.equal(client.data.surname, "ИВАНОВ");
      assert.deepEqual(seen.filter(([type]) => ["error", "withdrawn"].includes(type)), []);
    });
  }
});

test("a question reported while the attempt is held is withdrawn when it has its answer", async (t) => {
  // The attempt goes through (allowed, or not a question after all), or
  // fails (refused, or the browser's own time for the question ran out).
  for (const mode of ["rest", "ws"]) {
    for (const through of [true, false]) {
      await t.test(`${mode}, ${through ? "goes through" : "fails"}`, async (t) => {
        fakeClock(t);
        onPage(t, { "loopback-network": "prompt" }, FIREFOX_AGENT);
        const root = held();
        handFetch({
          root: () => root.promise,
          poll: async (path) => (path === "readers" ? answer(200, JSON.stringify(SCANNER)) : answer(404, "\n")),
        });
        FakeSocket.made = [];
        globalThis.WebSocket = FakeSocket;
        const client = new TavroClient({ mode, pollIntervalMs: 60000, initialRetryMs: 60000 });
        const seen = record(client);
        client.start();
        await settle();
        mock.timers.tick(499);
        await settle();
        assert.deepEqual(seen.filter(([type]) => type === "error"), []);
        mock.timers.tick(1);
        const [question] = seen.filter(([type]) => type === "error").map(([, d]) => d);
        assert.deepEqual([question.kind, question.state], ["permission", "prompt"]);
        assert.match(question.message, /LocalNetworkAccess, its SkipDomains/);
        // Held past the time a request is given up: the person may take long.
        mock.timers.tick(20000);
        await settle();
        assert.equal(client.state, "connecting");
        if (mode === "ws" && through) {
          FakeSocket.made[0].onopen();
        } else if (mode === "ws") {
          FakeSocket.made[0].onclose({ code: 1006 });
        } else if (through) {
          root.resolve(answer(0, ""));
        } else {
          root.reject(new TypeError("NetworkError when attempting to fetch resource."));
        }
        await settle();
        client.stop();
        const after = seen.slice(seen.findIndex(([type]) => type === "error") + 1)
          .filter(([type, d]) => type !== "readers" && type !== "data" && d?.state !== "stopped")
          .map(([type, d]) => [type, d.kind ?? d.state]);
        assert.deepEqual(after, through ? [["withdrawn", "permission"], ["connection", "open"]]
          : [["withdrawn", "permission"], ["error", "connection"], ["connection", "closed"]]);
        assert.deepEqual(seen.find(([type]) => type === "withdrawn")[1], question);
      });
    }
  }
});

test("a grant during an attempt that goes through: the next outage is reported and backs off", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async (t) => {
      fakeClock(t);
      const statuses = onPage(t, { "loopback-network": "prompt" });
      const root = held();
      let up = true;
      handFetch({
        root: () => root.promise,
        poll: async (path) => {
          await root.promise; // held as well, by a browser that holds every request
          if (!up) {
            throw new TypeError("Failed to fetch");
          }
          return path === "readers" ? answer(200, JSON.stringify(SCANNER)) : answer(404, "\n");
        },
      });
      FakeSocket.made = [];
      globalThis.WebSocket = FakeSocket;
      const client = new TavroClient({ mode, pollIntervalMs: 1000, initialRetryMs: 60000, maxRetryMs: 60000 });
      const seen = record(client);
      client.start();
      await settle();
      // Allowed while the browser holds the attempt, which then goes on.
      statuses["loopback-network"].change("granted");
      if (mode === "ws") {
        FakeSocket.made[0].onopen();
      } else {
        root.resolve(answer(0, ""));
      }
      await settle();
      assert.equal(client.state, "open");
      // The service goes away.
      up = false;
      if (mode === "ws") {
        FakeSocket.made[0].onclose({ code: 1006 });
      } else {
        mock.timers.tick(1000);
      }
      await settle();
      client.stop();
      const afterOpen = seen.slice(seen.findIndex(([type, d]) => type === "connection" && d.state === "open") + 1)
        .filter(([type, d]) => type === "error" || (type === "connection" && d.state !== "open"))
        .map(([type, d]) => [type, d.kind ?? d.state, d.retryInMs]);
      assert.deepEqual(afterOpen.slice(0, 2), [["error", "connection", undefined], ["connection", "closed", 60000]]);
    });
  }
});

test("options are checked", () => {
  assert.throws(() => new TavroClient({ mode: "poll" }), /mode must be "ws" or "rest"/);
  assert.equal(new TavroClient({ mode: "rest" }).url, "http://localhost:5000/");
  assert.equal(new TavroClient().url, "ws://localhost:5000/");
});
