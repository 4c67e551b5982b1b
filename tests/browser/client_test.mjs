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

// With sessionPorts: each user's instance on its own port of a range. The
// services by port: "own" serves this user, "other" is another user's
// instance (REST 403, WebSocket handshake refused), "down" refuses the
// connection, "hang" never answers (as a browser holds a request while it
// asks; log.release() fails what it holds); a port not listed is down. Every
// request is logged as [port, path] (WebSocket: path "ws").
const OTHER_TEXT = "This service belongs to another user's session\n";
function fakeServices(services) {
  const log = [];
  const holds = [];
  // Not enumerable: the log compares as the plain list it is.
  Object.defineProperty(log, "release", { value: () => holds.splice(0).forEach((fail) => fail()) });
  const of = (url) => {
    const { port, pathname } = new URL(url);
    return [Number(port), services[port] ?? "down", pathname.slice(1)];
  };
  globalThis.fetch = async (url, { signal } = {}) => {
    const [port, service, path] = of(url);
    log.push([port, path || "/"]);
    if (service === "hang") {
      return new Promise((resolve, reject) => {
        signal?.addEventListener("abort", () => reject(Object.assign(new Error("aborted"), { name: "AbortError" })));
        holds.push(() => reject(new TypeError("Failed to fetch")));
      });
    }
    if (service === "down") {
      throw new TypeError("Failed to fetch");
    }
    if (path === "") {
      return answer(0, ""); // no-cors: only that it came
    }
    if (service === "other") {
      return answer(403, OTHER_TEXT);
    }
    return path === "readers" ? answer(200, JSON.stringify(SCANNER)) : answer(200, JSON.stringify(POLICY));
  };
  FakeSocket.made = [];
  globalThis.WebSocket = class extends FakeSocket {
    constructor(url) {
      super(url);
      const [port, service] = of(url);
      log.push([port, "ws"]);
      queueMicrotask(() => {
        if (this.closed) {
          return;
        }
        if (service === "own") {
          this.onopen?.();
          this.onmessage?.({ data: JSON.stringify({ type: "data", data: POLICY }) });
        } else if (service !== "hang") {
          this.onclose?.({ code: 1006 });
        } else {
          holds.push(() => this.onclose?.({ code: 1006 }));
        }
      });
    }
  };
  return log;
}
// sessionStorage as a browser gives it to one page session; `calls` logs
// every use.
function fakeStorage(t, broken = false) {
  const items = new Map();
  const calls = [];
  const storage = {
    getItem: (key) => (calls.push(["get", key]), items.has(key) ? items.get(key) : null),
    setItem: (key, value) => (calls.push(["set", key, value]), items.set(key, String(value))),
    removeItem: (key) => (calls.push(["remove", key]), items.delete(key)),
  };
  Object.defineProperty(globalThis, "sessionStorage", {
    configurable: true,
    get: () => {
      if (broken) {
        throw new DOMException("The document is sandboxed and lacks the 'allow-same-origin' flag.", "SecurityError");
      }
      return storage;
    },
  });
  t.after(() => delete globalThis.sessionStorage);
  return { items, calls };
}
const BASE = { rest: "http://localhost:5000/", ws: "ws://localhost:5000/" };
const KEY = (mode) => `tavro-client port ${BASE[mode]}`;
const portsTried = (log) => log.filter(([, path]) => path === "/" || path === "ws").map(([port]) => port);
const errorsOf = (seen) => seen.filter(([type]) => type === "error").map(([, d]) => d);
const NO_INSTANCE = {
  kind: "no-instance",
  message: "no instance of the service runs in your session: none of the ports 5000-5003 of localhost serves this user",
};

test("sessionPorts: the page's own instance is found on the third port", async (t) => {
  // Another user's instance on the first port; the second refuses, or never
  // answers and is passed over after a short time.
  for (const mode of ["rest", "ws"]) {
    for (const second of ["down", "hang", "other"]) {
      await t.test(`${mode}, second port ${second}`, async (t) => {
        fakeClock(t);
        const { items } = fakeStorage(t);
        const log = fakeServices({ 5000: "other", 5001: second, 5002: "own" });
        const client = new TavroClient({ mode, url: BASE[mode], sessionPorts: 4, pollIntervalMs: 60000 });
        const seen = record(client);
        client.start();
        await settle();
        mock.timers.tick(second === "hang" ? 2000 : 0);
        await settle();
        assert.equal(client.state, "open");
        assert.equal(client.url, BASE[mode].replace("5000", "5002"));
        assert.deepEqual(portsTried(log), [5000, 5001, 5002]);
        assert.deepEqual(client.data, POLICY);
        // Another user's refusal is not an error, and nothing of theirs is read.
        assert.deepEqual(errorsOf(seen), []);
        assert.deepEqual(seen.filter(([type]) => type === "data").map(([, d]) => d), [POLICY]);
        assert.equal(items.get(KEY(mode)), "5002");
        client.stop();
      });
    }
  }
});

test("sessionPorts: no port serves this user: one clear error, and the search again with back-off", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async (t) => {
      fakeClock(t);
      const { items } = fakeStorage(t);
      const services = { 5000: "other", 5001: "down", 5002: "other", 5003: "other", 5004: "own" };
      const log = fakeServices(services);
      const client = new TavroClient({ mode, url: BASE[mode], sessionPorts: 4, initialRetryMs: 1000, maxRetryMs: 4000 });
      const seen = record(client);
      client.start();
      await settle();
      for (const wait of [1000, 2000, 4000, 4000]) {
        mock.timers.tick(wait);
        await settle();
      }
      const retries = seen.filter(([type, d]) => type === "connection" && d.state === "closed").map(([, d]) => d.retryInMs);
      assert.deepEqual(retries, [1000, 2000, 4000, 4000, 4000]);
      // Each search tries the range in order, and never the port past it.
      assert.deepEqual(portsTried(log), Array(5).fill([5000, 5001, 5002, 5003]).flat());
      assert.deepEqual(errorsOf(seen), [NO_INSTANCE]);
      assert.equal(client.data, null);
      assert.equal(items.has(KEY(mode)), false);
      // This user's instance starts: found at the next search, the error gone with the outage.
      services[5002] = "own";
      mock.timers.tick(4000);
      await settle();
      assert.equal(client.state, "open");
      assert.equal(items.get(KEY(mode)), "5002");
      client.stop();
    });
  }
});

test("sessionPorts: the browser's question holds only the first port; the search goes on after its answer", async (t) => {
  // Firefox reads "prompt" for every page, so a later port that is slow to
  // answer must not be taken for the question.
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async (t) => {
      fakeClock(t);
      fakeStorage(t);
      onPage(t, { "loopback-network": "prompt" }, FIREFOX_AGENT);
      const services = { 5000: "hang", 5001: "hang", 5002: "own" };
      const log = fakeServices(services);
      const client = new TavroClient({ mode, url: BASE[mode], sessionPorts: 4, requestTimeoutMs: 10000 });
      const seen = record(client);
      client.start();
      await settle();
      // Asked; held past the request time-out while the person thinks.
      mock.timers.tick(30000);
      await settle();
      assert.deepEqual(portsTried(log), [5000]);
      assert.deepEqual(errorsOf(seen).map(({ kind, state }) => [kind, state]), [["permission", "prompt"]]);
      // Answered; the port held is another user's, which refuses.
      services[5000] = "other";
      log.release();
      await settle();
      assert.deepEqual(seen.filter(([type]) => type === "withdrawn").map(([, d]) => d.state), ["prompt"]);
      assert.deepEqual(portsTried(log), [5000, 5001]);
      mock.timers.tick(1999);
      await settle();
      assert.deepEqual(portsTried(log), [5000, 5001]);
      mock.timers.tick(1);
      await settle();
      assert.equal(client.state, "open");
      assert.deepEqual(portsTried(log), [5000, 5001, 5002]);
      assert.equal(errorsOf(seen).length, 1);
      client.stop();
    });
  }
});

test("sessionPorts: a permission that turns prompt during the search makes no question of a slow port", async (t) => {
  fakeClock(t);
  fakeStorage(t);
  const statuses = onPage(t, { "loopback-network": "granted" });
  const log = fakeServices({ 5000: "other", 5001: "hang", 5002: "own" });
  const client = new TavroClient({ mode: "ws", sessionPorts: 4 });
  const seen = record(client);
  client.start();
  await settle();
  assert.deepEqual(portsTried(log), [5000, 5001]);
  statuses["loopback-network"].change("prompt");
  mock.timers.tick(2000);
  await settle();
  assert.equal(client.state, "open");
  assert.deepEqual(errorsOf(seen), []);
  client.stop();
});

test("sessionPorts: a browser that refuses the page is reported as such, not as no instance", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async (t) => {
      fakeClock(t);
      fakeStorage(t);
      onPage(t, { "loopback-network": "denied" });
      const log = fakeServices({});
      const client = new TavroClient({ mode, url: BASE[mode], sessionPorts: 4, initialRetryMs: 60000 });
      const seen = record(client);
      client.start();
      await settle();
      client.stop();
      assert.deepEqual(portsTried(log), [5000]);
      assert.deepEqual(errorsOf(seen).map(({ kind, state }) => [kind, state]), [["permission", "denied"]]);
    });
  }
});

test("sessionPorts: the own instance lost and found again on another port", async (t) => {
  // Its port then refuses, or is taken by another user's instance.
  for (const mode of ["rest", "ws"]) {
    for (const then of ["down", "other"]) {
      await t.test(`${mode}, its port then ${then}`, async (t) => {
        fakeClock(t);
        const { items } = fakeStorage(t);
        const services = { 5000: "other", 5001: "own" };
        const log = fakeServices(services);
        const client = new TavroClient({
          mode, url: BASE[mode], sessionPorts: 4, pollIntervalMs: 1000, initialRetryMs: 500,
        });
        const seen = record(client);
        client.start();
        await settle();
        assert.equal(client.url, BASE[mode].replace("5000", "5001"));
        assert.equal(items.get(KEY(mode)), "5001");
        log.length = 0;
        // Restarted on another port; the old one is no longer ours.
        services[5001] = then;
        services[5003] = "own";
        if (mode === "ws") {
          FakeSocket.made.at(-1).onclose({ code: 1006 });
        } else {
          mock.timers.tick(1000);
        }
        await settle();
        // Nothing of the lost one is shown meanwhile, nor another user's.
        assert.equal(client.state, "closed");
        assert.equal(client.data, null);
        assert.equal(items.has(KEY(mode)), false);
        mock.timers.tick(500);
        await settle();
        assert.equal(client.state, "open");
        assert.equal(client.url, BASE[mode].replace("5000", "5003"));
        assert.deepEqual(client.data, POLICY);
        assert.equal(items.get(KEY(mode)), "5003");
        assert.deepEqual(portsTried(log), [5000, 5001, 5002, 5003]);
        assert.deepEqual(errorsOf(seen), []);
        client.stop();
      });
    }
  }
});

test("sessionPorts: a new client of the same page session tries the remembered port first", async (t) => {
  for (const mode of ["rest", "ws"]) {
    await t.test(mode, async (t) => {
      fakeClock(t);
      const { items } = fakeStorage(t);
      const services = { 5000: "other", 5002: "own" };
      const log = fakeServices(services);
      const options = { mode, url: BASE[mode], sessionPorts: 4, pollIntervalMs: 60000 };
      const first = new TavroClient(options);
      first.start();
      await settle();
      first.stop();
      assert.deepEqual(portsTried(log), [5000, 5001, 5002]);
      log.length = 0;
      const second = new TavroClient(options);
      second.start();
      await settle();
      assert.equal(second.state, "open");
      assert.deepEqual(portsTried(log), [5002]);
      second.stop();
      // Remembered, but gone: the range from its start, the remembered not twice.
      services[5002] = "down";
      services[5003] = "own";
      log.length = 0;
      const third = new TavroClient(options);
      third.start();
      await settle();
      assert.deepEqual(portsTried(log), [5002, 5000, 5001, 5003]);
      assert.equal(items.get(KEY(mode)), "5003");
      third.stop();
    });
  }
});

test("sessionPorts: where the page may not use storage, the search still works", async (t) => {
  fakeClock(t);
  fakeStorage(t, true);
  const log = fakeServices({ 5000: "other", 5001: "own" });
  const client = new TavroClient({ mode: "ws", sessionPorts: true });
  client.start();
  await settle();
  assert.equal(client.state, "open");
  assert.deepEqual(portsTried(log), [5000, 5001]);
  client.stop();
});

test("one named port: no search, the same requests as ever, nothing stored", async (t) => {
  // Without sessionPorts, or with 1 or false. A port not its own is reported as
  // the service answers it, and a port down as a connection error.
  for (const mode of ["rest", "ws"]) {
    for (const sessionPorts of [undefined, 1, false]) {
      await t.test(`${mode}, sessionPorts ${sessionPorts}`, async (t) => {
        fakeClock(t);
        const { calls } = fakeStorage(t);
        const log = fakeServices({ 5000: "down", 5001: "own" });
        const client = new TavroClient({ mode, url: BASE[mode], sessionPorts, initialRetryMs: 1000, pollIntervalMs: 60000 });
        const seen = record(client);
        client.start();
        await settle();
        mock.timers.tick(1000);
        await settle();
        client.stop();
        assert.deepEqual(log, mode === "rest" ? [[5000, "/"], [5000, "/"]] : [[5000, "ws"], [5000, "ws"]]);
        assert.deepEqual(errorsOf(seen).map(({ kind }) => kind), ["connection"]);
        assert.deepEqual(calls, []);
      });
    }
  }
  await t.test("rest, another user's instance on it", async (t) => {
    fakeClock(t);
    const log = fakeServices({ 5000: "other" });
    const client = new TavroClient({ mode: "rest", pollIntervalMs: 60000 });
    const seen = record(client);
    client.start();
    await settle();
    client.stop();
    assert.deepEqual(log, [[5000, "/"], [5000, "readers"], [5000, "data"]]);
    assert.deepEqual(errorsOf(seen).map(({ kind, status }) => [kind, status]), [["service", 403], ["service", 403]]);
  });
});

test("sessionPorts is checked", () => {
  for (const bad of [0, -1, 2.5, "32", null]) {
    assert.throws(() => new TavroClient({ sessionPorts: bad }), /sessionPorts must be true or a whole number/);
  }
});
