// ./run.sh --demo: the demo page against mix_console with a virtual card and
// a simulated barcode scanner, and a prompt to scan or swap cards. Ctrl+C (or
// "quit", or the end of the input) stops everything it started.
//
//   node demo/demo.mjs --bin build/bin
//
// Needs root: the virtual card reader is a pcscd of the demo's own in a
// private mount namespace, which leaves the machine's pcscd alone.

import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { DemoStack, CARD_DIR, SAMPLE_SCAN, pcscdUnavailable } from "./stack.mjs";

const args = process.argv.slice(2);
let bin = "build/bin";
let verbose = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--bin" && i + 1 < args.length) {
    bin = args[++i];
  } else if (args[i] === "--verbose") {
    verbose = true;
  } else {
    console.error("usage: node demo/demo.mjs [--bin FOLDER] [--verbose]");
    process.exit(2);
  }
}

const why = pcscdUnavailable();
if (why) {
  console.error(`The demo cannot start: ${why}. Run it as root (sudo ./run.sh --demo).`);
  process.exit(1);
}

const cards = fs.readdirSync(CARD_DIR).filter((f) => f.endsWith(".card")).map((f) => f.slice(0, -5)).sort();
const cardName = (word) => cards.find((c) => c === word || c.endsWith(`_${word}`));

const dim = (text) => (process.stdout.isTTY ? `\x1b[2m${text}\x1b[0m` : text);
const bold = (text) => (process.stdout.isTTY ? `\x1b[1m${text}\x1b[0m` : text);

// The services' own log lines matter (errors, refused scans), but not their
// banner and configuration at every start; the tools' chatter and all the
// rest only with --verbose.
const routine = /^mix_console\[\w+\]: (\S+ \S+ (Application|Config):|(Server|Device|Log) config:)/;
const log = (line) => {
  if (verbose || (line.startsWith("mix_console") && !routine.test(line))) {
    console.log(dim(`  | ${line}`));
  }
};

const stack = new DemoStack({ bin, log });
let stopping = null;
async function stop(code = 0) {
  stopping ??= (async () => {
    console.log("\nStopping the demo…");
    await stack.close();
    console.log("Stopped everything the demo started.");
    process.exit(code);
  })();
  return stopping;
}
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => stop(0));
}
// However this process ends, no child outlives it (they also have a
// parent-death signal) and the temporary folder goes.
process.on("exit", () => stack.killNow());

console.log("Starting a private pcscd with a virtual card reader, the scanner simulator and the service…");
try {
  await stack.start();
} catch (error) {
  console.error(`The demo could not start: ${error.message}`);
  await stack.close();
  process.exit(1);
}

const HELP = `
  ${bold("scan")}                 scan the sample OMS20 policy (${SAMPLE_SCAN.split(" ")[2].replaceAll("|", " ")}):
                       shown for 5 seconds, then the card again
  ${bold("scan enp NUMBER")}      scan an ENP barcode, e.g. scan enp 9876543210987654
  ${bold("scan oms20 ...")}       any scanner_sim command: oms10|oms20 NUMBER NAME GENDER BIRTH EXPIRY
  ${bold("card NAME")}            swap the card in the first reader: ${cards.map((c) => c.split("_").pop()).join(", ")}
  ${bold("remove")}               take the card out
  ${bold("restart")}              restart the services: the page shows the lost connection and reconnects
  ${bold("help")}, ${bold("quit")} (or Ctrl+C)`;

console.log(`
${bold("The demo is running.")} Open in a browser on this computer:

    ${bold(stack.pageUrl("ws"))}

  WebSocket service  ${stack.serviceUrl("ws")}   (mix_console, "use_ws": true)
  REST service       ${stack.serviceUrl("rest")}   (mix_console, "use_ws": false)
  The switch on the page chooses between them. The first virtual reader holds
  the MHI card of ИВАНОВА АННА СЕРГЕЕВНА (tests/data/cards/mhi_ivanova.card).

Type a command:${HELP}
`);

let current = "mhi_ivanova";
const commands = {
  async scan(rest) {
    await stack.scan(rest.length ? rest.join(" ") : SAMPLE_SCAN);
    return "scanned";
  },
  async card([word]) {
    const name = word && cardName(word);
    if (!name) {
      return `which card? ${cards.join(", ")}`;
    }
    if (current) {
      await stack.removeCard();
    }
    await stack.insertCard(name);
    current = name;
    return `${path.join("tests/data/cards", `${name}.card`)} is in the reader`;
  },
  async insert(words) {
    return commands.card(words);
  },
  async remove() {
    if (!current) {
      return "the reader is empty";
    }
    await stack.removeCard();
    current = null;
    return "the reader is empty";
  },
  async restart() {
    for (const mode of stack.modes) {
      await stack.stopService(mode);
    }
    for (const mode of stack.modes) {
      await stack.startService(mode);
    }
    return "the services run again";
  },
  help: async () => HELP.slice(1),
  quit: async () => stop(0),
  exit: async () => stop(0),
};

const prompt = readline.createInterface({ input: process.stdin, output: process.stdout, prompt: "demo> " });
prompt.on("SIGINT", () => stop(0));
prompt.prompt();
for await (const line of prompt) {
  const [word, ...rest] = line.trim().split(/\s+/);
  if (word) {
    const command = commands[word.toLowerCase()];
    try {
      console.log(command ? await command(rest) : `unknown command "${word}"; type help`);
    } catch (error) {
      console.log(`error: ${error.message}`);
    }
  }
  prompt.prompt();
}
// The end of the input (Ctrl+D, or a pipe that ran dry) after its last command.
await stop(0);
