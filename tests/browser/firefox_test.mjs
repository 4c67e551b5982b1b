// The client in Debian's Firefox ESR (puppeteer-core over WebDriver BiDi)
// against the scanner service in both modes, on a page of an information
// system on another computer: https://mis.clinic.test, the name mapped to
// 127.0.0.1 (network.dns.localDomains) and its address taken for a public
// one (network.lna.address_space.public.override). What this Firefox does,
// and the client must say:
//   - REST: the fetch is held while Firefox asks (headless, nobody answers):
//     reported as the question; withdrawn when Firefox gives up asking
//     (network.lna.prompt.timeout, shortened here), which fails the request;
//   - WebSocket: goes through without a question, a scan reaches the page;
//   - the permission reads "prompt" all the while, also for the WebSocket
//     it lets through, so "prompt" alone is never taken for a question;
//   - the enterprise policy LocalNetworkAccess with SkipDomains naming the
//     page's host (policies.json written into a private mount namespace, as
//     root): both modes work and nothing is reported;
//   - a page from this computer (http://127.0.0.1): not asked, both modes.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { DemoStack, freePort } from "../../demo/stack.mjs";
import { BIN, FIREFOX, launchFirefox, requireSetup } from "./browser.mjs";
import { HOST, errorsOf, hasScanner, isOpen, makeCertificates, serveSite, waitForEvents } from "./site.mjs";

requireSetup(FIREFOX);

const SCAN_NUMBER = "1234567890123456";
const hasScan = (seen) => seen.some(([type, d]) => type === "data" && d?.policyNumber === SCAN_NUMBER);
const withdrawnOf = (seen) => seen.filter(([type]) => type === "withdrawn").map(([, d]) => d);
const permissionsOf = (seen) => seen.filter(([type]) => type === "permission").map(([, d]) => d);

// Where this Firefox reads policies.json: /etc/firefox/policies when that
// file is there (it then wins), else the installation's distribution folder.
const SYSTEM_POLICIES = "/etc/firefox/policies";
const distributionFolder = () => path.join(fs.realpathSync(path.dirname(fs.realpathSync(FIREFOX))), "distribution");

// A program that starts Firefox in a mount namespace of its own, where
// `policies` is the policies.json it reads: a folder of the test's is bound
// over the distribution folder (and an empty one over /etc/firefox/policies
// should the machine have one), so the machine's own files are never touched.
function firefoxWithPolicies(dir, policies) {
  const distribution = path.join(dir, "distribution");
  const original = fs.realpathSync(distributionFolder());
  fs.cpSync(original, distribution, { recursive: true });
  fs.writeFileSync(path.join(distribution, "policies.json"), JSON.stringify({ policies }));
  const mounts = [`mount --bind "${distribution}" "${original}"`];
  if (fs.existsSync(path.join(SYSTEM_POLICIES, "policies.json"))) {
    fs.mkdirSync(path.join(dir, "empty"));
    mounts.push(`mount --bind "${path.join(dir, "empty")}" ${SYSTEM_POLICIES}`);
  }
  const wrapper = path.join(dir, "firefox");
  fs.writeFileSync(wrapper,
    `#!/bin/sh\nexec unshare --mount sh -c '${mounts.join(" && ")} && exec ${FIREFOX} "$@"' firefox "$@"\n`,
    { mode: 0o755 });
  return wrapper;
}

test("the client in Firefox ESR: Local Network Access", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-firefox-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const certs = makeCertificates(dir);
  const securePort = await freePort();
  const loopbackPort = await freePort();
  const sites = [serveSite({ port: securePort, tls: certs }), serveSite({ port: loopbackPort, tls: null })];
  t.after(() => sites.forEach((site) => site.close()));
  const origins = { public: `https://${HOST}:${securePort}`, loopback: `http://127.0.0.1:${loopbackPort}` };
  const stack = await new DemoStack({
    bin: BIN, program: "scanner_console", modes: ["ws", "rest"],
    allowedHosts: [`${HOST}:${securePort}`, `127.0.0.1:${loopbackPort}`],
  }).start();
  t.after(() => stack.close());

  const open = (prefs = {}, executablePath = undefined) => launchFirefox({
    executablePath,
    prefs: {
      "network.dns.localDomains": HOST,
      "network.lna.address_space.public.override": `127.0.0.1:${securePort}`,
      ...prefs,
    },
  });
  const pageUrl = (origin, mode) =>
    `${origin}/?mode=${mode}&retry=500&url=${encodeURIComponent(stack.serviceUrl(mode))}`;
  const permission = (browser) => browser.page.evaluate(() => window.tavro.permission());

  await t.test("rest: held while Firefox asks, reported as the question, withdrawn when it gives up", async () => {
    // Firefox's own time for the question, shortened from five minutes.
    const browser = await open({ "network.lna.prompt.timeout": 3000 });
    try {
      await browser.page.goto(pageUrl(origins.public, "rest"));
      let seen = await waitForEvents(browser.page, "the question", (s) => errorsOf(s).length > 0);
      assert.deepEqual(errorsOf(seen).map((e) => [e.kind, e.state]), [["permission", "prompt"]]);
      assert.match(errorsOf(seen)[0].message, /Firefox policy LocalNetworkAccess, its SkipDomains/);
      assert.equal(await permission(browser), "prompt");
      seen = await waitForEvents(browser.page, "the question withdrawn", (s) => withdrawnOf(s).length > 0);
      assert.deepEqual(withdrawnOf(seen), [errorsOf(seen)[0]]);
      // Refused in the end: the failure follows, and no data ever came.
      seen = await waitForEvents(browser.page, "the failure", (s) => errorsOf(s).length > 1);
      assert.deepEqual(errorsOf(seen).map((e) => e.kind).slice(0, 2), ["permission", "connection"]);
      assert.ok(!isOpen(seen) && !seen.some(([type, d]) => type === "data" && d !== null), JSON.stringify(seen));
    } finally {
      await browser.close();
    }
  });

  await t.test("ws: the WebSocket goes through unasked, and a scan arrives", async () => {
    const browser = await open();
    try {
      await browser.page.goto(pageUrl(origins.public, "ws"));
      await waitForEvents(browser.page, "the scanner", hasScanner);
      await stack.scan();
      const seen = await waitForEvents(browser.page, "the scan", hasScan);
      assert.deepEqual(errorsOf(seen), []);
      // "prompt" for a page Firefox lets through: no question was reported.
      assert.deepEqual(permissionsOf(seen), ["prompt"]);
    } finally {
      await browser.close();
    }
  });

  await t.test("a page from this computer is not asked", async () => {
    const browser = await open();
    try {
      for (const mode of ["rest", "ws"]) {
        await browser.page.goto(pageUrl(origins.loopback, mode));
        const seen = await waitForEvents(browser.page, `the scanner, ${mode}`, hasScanner);
        assert.deepEqual(errorsOf(seen), [], mode);
        assert.equal(await permission(browser), "not-needed");
      }
    } finally {
      await browser.close();
    }
  });

  const asRoot = { skip: process.getuid() !== 0 && "needs root for a mount namespace" };
  await t.test("the policy LocalNetworkAccess with SkipDomains lets the page through", asRoot, async () => {
    for (const skip of [HOST, "*.clinic.test"]) {
      const wrapper = firefoxWithPolicies(fs.mkdtempSync(path.join(dir, "policy-")),
        { LocalNetworkAccess: { SkipDomains: [skip] } });
      const browser = await open({}, wrapper);
      try {
        for (const mode of ["rest", "ws"]) {
          await browser.page.goto(pageUrl(origins.public, mode));
          await waitForEvents(browser.page, `the scanner, ${skip}, ${mode}`, hasScanner);
          await stack.scan();
          const seen = await waitForEvents(browser.page, `the scan, ${skip}, ${mode}`, hasScan);
          assert.deepEqual(errorsOf(seen), [], `${skip}, ${mode}`);
          assert.deepEqual(withdrawnOf(seen), [], `${skip}, ${mode}`);
        }
      } finally {
        await browser.close();
      }
    }
  });
});
