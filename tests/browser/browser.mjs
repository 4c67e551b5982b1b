// What the browser tests share: Debian's chromium driven by playwright-core
// and Debian's firefox-esr driven by puppeteer-core over WebDriver BiDi (both
// installed by `npm ci` into the build folder, never a browser download), a
// fresh profile per launch, waits on what the page shows, and screenshots in
// the build folder.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

export const ARTIFACTS = process.env.TAVRO_ARTIFACTS ?? os.tmpdir();
export const BIN = process.env.TAVRO_BIN;
const NODE_MODULES = process.env.TAVRO_NODE_MODULES;

// Long enough for the service's 3-second readers wait and push period and a
// reconnect back-off; a bound on hanging, not a timing assertion.
export const WAIT_MS = 30000;

export const CHROMIUM = "/usr/bin/chromium";
export const FIREFOX = "/usr/bin/firefox-esr";
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Ends the test as skipped (CTest's SKIP_RETURN_CODE) with the reason. */
export function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}

/** The build's programs, the modules and the browser `program` (Debian's package of that name). */
export function requireSetup(program = CHROMIUM) {
  if (!BIN || !NODE_MODULES) {
    throw new Error("TAVRO_BIN and TAVRO_NODE_MODULES are set by CTest (tests/browser/CMakeLists.txt)");
  }
  if (!fs.existsSync(program)) {
    throw new Error(`no ${program} (Debian package ${path.basename(program)})`);
  }
}

function nodeModule(name) {
  const require = createRequire(path.join(NODE_MODULES, "index.js"));
  return require(name);
}
const playwright = () => nodeModule("playwright-core");

/**
 * A new profile folder, with an NSS database trusting `ca` (a PEM file) when
 * given. Chromium on Linux keeps its certificate database at
 * $HOME/.pki/nssdb, so the browser gets this folder as its HOME too.
 */
export function makeProfile(ca = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-chromium-"));
  if (ca) {
    const db = `sql:${path.join(dir, ".pki", "nssdb")}`;
    fs.mkdirSync(path.join(dir, ".pki", "nssdb"), { recursive: true });
    execFileSync("certutil", ["-d", db, "-N", "--empty-password"]);
    execFileSync("certutil", ["-d", db, "-A", "-t", "C,,", "-n", "Tavro localhost CA", "-i", ca]);
  }
  return dir;
}

/**
 * Chromium with a profile of its own; returns {context, page, close}.
 * Options: args, further command-line flags; executablePath, a program that
 * starts Chromium with the arguments it is given.
 */
export async function launch(profile = makeProfile(), { args = [], executablePath = CHROMIUM } = {}) {
  const { chromium } = playwright();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: false,
    args: [...FLAGS, ...args],
    env: { ...process.env, HOME: profile },
    viewport: { width: 1100, height: 720 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLines = [];
  page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => consoleLines.push(`page error: ${error.message}`));
  return {
    context,
    page,
    consoleLines,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Firefox ESR, headless, with a fresh profile holding `prefs`; returns
 * {browser, page, consoleLines, close}. executablePath: a program that
 * starts Firefox with the arguments it is given. Certificates are not
 * checked (the pages' own authority is not in Firefox's store).
 */
export async function launchFirefox({ prefs = {}, executablePath = FIREFOX } = {}) {
  const browser = await nodeModule("puppeteer-core").launch({
    browser: "firefox",
    executablePath,
    headless: true,
    acceptInsecureCerts: true,
    extraPrefsFirefox: prefs,
  });
  const page = (await browser.pages())[0] ?? (await browser.newPage());
  const consoleLines = [];
  page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => consoleLines.push(`page error: ${error.message}`));
  return { browser, page, consoleLines, close: () => browser.close() };
}

/** What the page shows, for waits and failure messages. */
export async function pageState(page) {
  return page.evaluate(() => {
    // Only what a person sees counts: an element hidden by the page or its
    // style reads as empty.
    const shown = (id) => document.getElementById(id)?.checkVisibility() ?? false;
    const text = (id) => (shown(id) ? document.getElementById(id).textContent : "");
    return {
      connection: document.getElementById("connection")?.dataset.state,
      device: document.getElementById("patient")?.dataset.device,
      source: text("source"),
      surname: text("surname"),
      name: text("name"),
      policyNumber: text("policyNumber"),
      readers: [...document.querySelectorAll("#readers li")].map((li) => ({
        name: li.querySelector(".reader-name").textContent,
        card: li.dataset.card === "true",
      })),
      error: text("error-text"),
      errorKind: shown("error") ? document.getElementById("error").dataset.kind : "",
      permission: document.getElementById("permission")?.dataset.state,
      mode: document.querySelector('[data-mode][aria-checked="true"]')?.dataset.mode,
    };
  });
}

/**
 * Waits until `predicate(state)` holds for what the page shows; on time-out
 * fails naming `what`, with the page's last state, its console and a
 * screenshot.
 */
export async function waitForPage(browser, what, predicate, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let state;
  for (;;) {
    state = await pageState(browser.page);
    if (predicate(state)) {
      return state;
    }
    if (Date.now() > deadline) {
      const shot = await screenshot(browser.page, `failed-${process.pid}`);
      throw new Error(
        `the page did not show ${what}; it shows ${JSON.stringify(state)}\n` +
          `console:\n${browser.consoleLines.join("\n")}\nscreenshot: ${shot}`,
      );
    }
    // Polls the DOM; the page changes on its own (pushes, polls, back-off).
    await browser.page.waitForTimeout(100);
  }
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
