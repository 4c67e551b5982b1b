// The demo page: one TavroClient at a time, in the mode the switch shows.
// Where the services are comes from the query string (?mode=ws&ws=URL&rest=URL,
// as ./run.sh --demo writes it); without it, a service on localhost:5000.

import { TavroClient } from "../clients/js/tavro-client.js";

const params = new URLSearchParams(location.search);
const secure = location.protocol === "https:";
const urls = {
  ws: params.get("ws") ?? `${secure ? "wss" : "ws"}://localhost:5000/`,
  rest: params.get("rest") ?? `${secure ? "https" : "http"}://localhost:5000/`,
};
const $ = (id) => document.getElementById(id);

const GENDERS = { 0: "not stated", 1: "male", 2: "female" };
const SOURCES = { CARD_READER: "Card reader", BARCODE_SCANNER: "Barcode scanner" };
const ERROR_KINDS = {
  connection: "No connection:",
  permission: "The browser keeps this page from the service:",
  device: "Device error:",
  service: "Service answer:",
  message: "Unexpected message:",
};
const FIELDS = ["surname", "name", "patronymic", "policyNumber", "policyType", "birthDate",
  "policyIssueDate", "insuranceAccountNumber"];

let client = null;

function start(mode) {
  client?.stop();
  for (const button of document.querySelectorAll("[data-mode]")) {
    button.setAttribute("aria-checked", String(button.dataset.mode === mode));
  }
  $("service-url").textContent = urls[mode];
  $("empty-hint").textContent = mode === "ws"
    ? "Insert a policy card or scan a barcode. In WebSocket mode the service sends each new record; it does not say when a card is taken out."
    : "Insert a policy card or scan a barcode. The page asks the service every second.";
  showError(null);
  showReaders([]);
  showData(null);
  params.set("mode", mode);
  history.replaceState(null, "", `?${params}`);

  client = new TavroClient({ mode, url: urls[mode] });
  client.on("connection", showConnection);
  showPermission(client.permission);
  client.on("permission", (state) => {
    showPermission(state);
    log(`access to this computer: ${state}`);
  });
  client.on("readers", (readers) => {
    showReaders(readers);
    log(`devices: ${readers.map((r) => r.name).join(", ") || "none"}`);
  });
  client.on("data", (record) => {
    showData(record);
    if (record) {
      showError(null);
      log(`${SOURCES[record.device] ?? record.device}: ${record.surname} ${record.name}`.trim());
    } else {
      log("no policy");
    }
  });
  client.on("error", (error) => {
    showError(error);
    log(`${error.kind} error: ${error.message}`);
  });
  // The browser's question, once the attempt it held has its answer.
  client.on("withdrawn", (error) => {
    if ($("error").dataset.kind === error.kind) {
      showError(null);
    }
    log(`${error.kind} error withdrawn`);
  });
  client.start();
  log(`${mode === "ws" ? "WebSocket" : "REST"} mode, ${urls[mode]}`);
}

function showConnection({ state, retryInMs }) {
  const texts = {
    stopped: "Not connected",
    connecting: "Connecting…",
    open: "Connected",
    closed: `Service unreachable · retry in ${Math.ceil(retryInMs / 1000)} s`,
  };
  $("connection").dataset.state = state;
  $("connection-text").textContent = texts[state];
  if (state === "open") {
    // A fresh connection: what failed before no longer stands.
    if (["connection", "permission"].includes($("error").dataset.kind)) {
      showError(null);
    }
  }
}

// The browser's Local Network Access permission: a page on another site
// needs it to reach the service; a page from this computer, like this demo
// served by ./run.sh --demo, is not asked.
function showPermission(state) {
  const texts = {
    granted: "Access to this computer: allowed",
    prompt: "Access to this computer: the browser is asking",
    denied: "Access to this computer: blocked",
    unknown: "Access to this computer: not told",
    "not-needed": "Access to this computer: not needed by a page from it",
  };
  $("permission").dataset.state = state;
  $("permission-text").textContent = texts[state] ?? state;
}

function showReaders(readers) {
  const list = $("readers");
  list.replaceChildren(
    ...readers.map(({ name, card }) => {
      const item = document.createElement("li");
      item.dataset.card = String(card);
      const label = document.createElement("span");
      label.className = "reader-name";
      label.textContent = name;
      const state = document.createElement("span");
      state.className = `badge ${card ? "ok" : "idle"}`;
      state.textContent = name === "scanner" ? "ready" : card ? "card in" : "empty";
      item.append(label, state);
      return item;
    }),
  );
  $("no-readers").hidden = readers.length > 0;
}

function showData(record) {
  $("patient").dataset.device = record?.device ?? "";
  $("record").hidden = !record;
  $("empty").hidden = Boolean(record);
  const source = $("source");
  source.hidden = !record;
  if (!record) {
    for (const field of [...FIELDS, "gender"]) {
      $(field).textContent = "";
    }
    return;
  }
  for (const field of FIELDS) {
    $(field).textContent = record[field] || "—";
  }
  $("gender").textContent = GENDERS[record.gender] ?? String(record.gender);
  source.textContent = record.device === "CARD_READER"
    ? `${SOURCES.CARD_READER} · ${record.card}`
    : SOURCES[record.device] ?? record.device;
  source.className = `badge ${record.device === "BARCODE_SCANNER" ? "scan" : "ok"}`;
}

function showError(error) {
  const box = $("error");
  box.hidden = !error;
  box.dataset.kind = error?.kind ?? "";
  $("error-kind").textContent = error ? ERROR_KINDS[error.kind] ?? error.kind : "";
  $("error-text").textContent = error?.message ?? "";
}

function log(text) {
  const item = document.createElement("li");
  const time = document.createElement("time");
  time.textContent = new Date().toLocaleTimeString([], { hour12: false });
  item.append(time, ` ${text}`);
  const list = $("log");
  list.prepend(item);
  while (list.children.length > 8) {
    list.lastElementChild.remove();
  }
}

for (const button of document.querySelectorAll("[data-mode]")) {
  button.addEventListener("click", () => start(button.dataset.mode));
}
start(params.get("mode") === "rest" ? "rest" : "ws");
