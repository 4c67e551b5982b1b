// TavroClient under Node.js with a scripted fetch and WebSocket: how each
// answer of the service becomes events, that repeated answers make none, and
// the back-off between reconnects. The browser tests prove it against the
// real service; these pin down the cases a real service rarely produces.

import assert from "node:assert/strict";
import test from "node:test";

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
  for (const type of ["connection", "readers", "data", "error"]) {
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
// answer is [status, body] or an Error to throw.
function scriptFetch(polls) {
  let poll = -1;
  globalThis.fetch = async (url) => {
    const path = new URL(url).pathname.slice(1);
    if (path === "readers") {
      poll = Math.min(poll + 1, polls.length - 1);
    }
    const answer = polls[poll][path];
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

test("options are checked", () => {
  assert.throws(() => new TavroClient({ mode: "poll" }), /mode must be "ws" or "rest"/);
  assert.equal(new TavroClient({ mode: "rest" }).url, "http://localhost:5000/");
  assert.equal(new TavroClient().url, "ws://localhost:5000/");
});
