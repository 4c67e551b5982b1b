// A page of an information system on another computer, in Chromium, calling
// the service on localhost: Local Network Access. Chromium is told to take
// the page's address for a public or a local (intranet) one
// (--ip-address-space-overrides); the page is https://mis.clinic.test (a
// certificate of the test's own authority, trusted in the profile) or plain
// http://mis.clinic.test, the name mapped to 127.0.0.1. For both modes:
//   - no permission: the client reports kind "permission" with its state,
//     never "connection", and no data;
//   - permission granted before the page opens: a scan reaches the page;
//   - permission granted while the page runs: it connects at once, without
//     waiting out a back-off longer than the test;
//   - a managed policy naming the page's origin (each of the two names, in a
//     private mount namespace over /etc/chromium, as root): no permission
//     needed by an https page; a plain http page is refused all the same;
//   - a frame of the page's origin in another site's page, with and without
//     allow="local-network-access" (or "loopback-network");
//   - what this Chromium does with a local (intranet) origin: it asks nothing,
//     and a slow answer there (0.9 s, as a slow card's) is no question.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { DemoStack, freePort } from "../../demo/stack.mjs";
import { BIN, WAIT_MS, launch, makeProfile, requireSetup } from "./browser.mjs";
import {
  HOST, OTHER, errorsOf, hasScanner, isOpen, makeCertificates, serveSite, waitForEvents,
} from "./site.mjs";

requireSetup();

// A program that starts Chromium in a mount namespace of its own, with a
// copy of /etc/chromium holding `policy` as a managed policy, so that the
// machine's own policies are never touched.
function chromiumWithPolicy(dir, policy) {
  const etc = path.join(dir, "etc-chromium");
  fs.cpSync("/etc/chromium", etc, { recursive: true });
  fs.mkdirSync(path.join(etc, "policies", "managed"), { recursive: true });
  fs.writeFileSync(path.join(etc, "policies", "managed", "lna.json"), JSON.stringify(policy));
  const wrapper = path.join(dir, "chromium");
  fs.writeFileSync(wrapper,
    "#!/bin/sh\nexec unshare --mount sh -c 'mount --bind \"$0\" /etc/chromium && exec /usr/bin/chromium \"$@\"' " +
    `"${etc}" "$@"\n`, { mode: 0o755 });
  return wrapper;
}

test("a page from another computer in Chromium: Local Network Access", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-lna-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const certs = makeCertificates(dir);
  const securePort = await freePort();
  const plainPort = await freePort();
  const sites = [serveSite({ port: securePort, tls: certs }), serveSite({ port: plainPort, tls: null })];
  t.after(() => sites.forEach((site) => site.close()));
  const origins = { https: `https://${HOST}:${securePort}`, http: `http://${HOST}:${plainPort}` };
  const stack = await new DemoStack({
    bin: BIN, program: "scanner_console", modes: ["ws", "rest"],
    allowedHosts: [`${HOST}:${securePort}`, `${HOST}:${plainPort}`],
  }).start();
  t.after(() => stack.close());

  // A browser that takes the sites' address for `space`; returns the browser.
  const open = async (space, { grant = null, executablePath } = {}) => {
    const args = [
      `--host-resolver-rules=MAP ${HOST} 127.0.0.1, MAP ${OTHER} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${securePort}=${space},127.0.0.1:${plainPort}=${space}`,
    ];
    const browser = await launch(makeProfile(certs.ca), { args, executablePath });
    if (grant) {
      await browser.context.grantPermissions(["local-network-access"], { origin: grant });
    }
    return browser;
  };
  const pageUrl = (origin, mode, retry = 500) =>
    `${origin}/?mode=${mode}&retry=${retry}&url=${encodeURIComponent(stack.serviceUrl(mode))}`;

  for (const mode of ["ws", "rest"]) {
    await t.test(`${mode}: a public page without the permission is told why`, async () => {
      for (const [scheme, state, text] of [
        ["https", "denied", "allow it in the site's settings"],
        ["http", "denied", "not served over HTTPS"],
      ]) {
        const browser = await open("public");
        try {
          await browser.page.goto(pageUrl(origins[scheme], mode));
          const seen = await waitForEvents(browser.page, `the ${scheme} page's refusal`,
            (s) => errorsOf(s).some((e) => e.kind === "permission") &&
              s.some(([type, d]) => type === "connection" && d.state === "closed"));
          // Headless Chromium answers the question itself, with no.
          const errors = errorsOf(seen);
          assert.deepEqual(errors.map((e) => [e.kind, e.state]).at(-1), ["permission", state], JSON.stringify(errors));
          assert.ok(errors.at(-1).message.includes(text), errors.at(-1).message);
          // Chromium turns the permission "denied" before it fails the
          // attempt; should the failure ever come first, the page says
          // "connection" once and then the refusal.
          const kinds = errors.map((e) => e.kind).join();
          assert.ok(["permission", "connection,permission"].includes(kinds), JSON.stringify(errors));
          assert.ok(!isOpen(seen) && !seen.some(([type, d]) => type === "data" && d !== null));
          assert.ok(browser.consoleLines.some((line) => /loopback|LOCAL_NETWORK_ACCESS/.test(line)),
            browser.consoleLines.join("\n"));
        } finally {
          await browser.close();
        }
      }
    });

    await t.test(`${mode}: granted before the page opens, a scan reaches it`, async () => {
      const browser = await open("public", { grant: origins.https });
      try {
        await browser.page.goto(pageUrl(origins.https, mode));
        await waitForEvents(browser.page, "the scanner", hasScanner);
        await stack.scan();
        const seen = await waitForEvents(browser.page, "the scan",
          (s) => s.some(([type, d]) => type === "data" && d?.policyNumber === "1234567890123456"));
        assert.deepEqual(errorsOf(seen), []);
        assert.equal(await browser.page.evaluate(() => window.tavro.permission()), "granted");
      } finally {
        await browser.close();
      }
    });

    await t.test(`${mode}: granted while the page runs, it connects at once`, async () => {
      const browser = await open("public");
      try {
        // A back-off far longer than the test's wait: only the grant connects.
        await browser.page.goto(pageUrl(origins.https, mode, 3600000));
        await waitForEvents(browser.page, "the refusal", (s) => errorsOf(s).some((e) => e.kind === "permission"));
        await browser.context.grantPermissions(["local-network-access"], { origin: origins.https });
        const seen = await waitForEvents(browser.page, "the connection after the grant", hasScanner);
        assert.deepEqual(seen.filter(([type]) => type === "permission").map(([, d]) => d).at(-1), "granted");
      } finally {
        await browser.close();
      }
    });

    await t.test(`${mode}: an intranet page is not asked by this Chromium`, async () => {
      for (const scheme of ["https", "http"]) {
        const browser = await open("local");
        try {
          await browser.page.goto(pageUrl(origins[scheme], mode));
          const seen = await waitForEvents(browser.page, `the ${scheme} intranet page connected`, hasScanner);
          assert.deepEqual(errorsOf(seen), []);
        } finally {
          await browser.close();
        }
      }
    });
  }

  // As a poll that reads a slow card: a stand-in for the REST service that
  // answers /readers and /data in 0.9 s, and anything else (the root, which
  // the client asks first) at once with the service's 404.
  await t.test("rest: an intranet page and a slow answer: no question is reported", async () => {
    const slow = http.createServer((request, response) => {
      if (request.url === "/readers" || request.url === "/data") {
        setTimeout(() => {
          response.writeHead(request.url === "/readers" ? 200 : 404, { "Access-Control-Allow-Origin": "*" });
          response.end(request.url === "/readers" ? JSON.stringify([{ name: "scanner", card: true }]) : "\n");
        }, 900);
        return;
      }
      response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end("404 page not found\n");
    });
    const port = await freePort();
    await new Promise((resolve) => slow.listen(port, "127.0.0.1", resolve));
    const browser = await open("local");
    try {
      const url = encodeURIComponent(`http://localhost:${port}/`);
      await browser.page.goto(`${origins.https}/?mode=rest&url=${url}`);
      const seen = await waitForEvents(browser.page, "the slow service's scanner", hasScanner);
      // The permission reads "prompt" though nothing is asked.
      assert.deepEqual(seen.filter(([type]) => type === "permission").map(([, d]) => d), ["prompt"]);
      assert.deepEqual(seen.filter(([type]) => type === "error" || type === "withdrawn"), []);
    } finally {
      await browser.close();
      slow.close();
    }
  });

  const asRoot = { skip: process.getuid() !== 0 && "needs root for a mount namespace" };
  await t.test("a managed policy allows an https site with no permission", asRoot, async () => {
    for (const name of ["LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"]) {
      const executablePath = chromiumWithPolicy(fs.mkdtempSync(path.join(dir, "policy-")), { [name]: [origins.https] });
      const browser = await open("public", { executablePath });
      try {
        for (const mode of ["ws", "rest"]) {
          await browser.page.goto(pageUrl(origins.https, mode));
          const seen = await waitForEvents(browser.page, `${name}, ${mode}`, hasScanner);
          assert.deepEqual(errorsOf(seen), [], `${name}, ${mode}`);
          assert.equal(await browser.page.evaluate(() => window.tavro.permission()), "granted");
        }
      } finally {
        await browser.close();
      }
    }
  });

  await t.test("a managed policy does not let a plain http site through", asRoot, async () => {
    for (const name of ["LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"]) {
      const executablePath = chromiumWithPolicy(fs.mkdtempSync(path.join(dir, "policy-")), { [name]: [origins.http] });
      const browser = await open("public", { executablePath });
      try {
        for (const mode of ["ws", "rest"]) {
          await browser.page.goto(pageUrl(origins.http, mode));
          const seen = await waitForEvents(browser.page, `${name}, ${mode}: the refusal`,
            (s) => errorsOf(s).length > 0);
          console.log(`policy ${name}, http, ${mode}: ${JSON.stringify(errorsOf(seen))}`);
          assert.deepEqual(errorsOf(seen).map((e) => [e.kind, e.state]), [["permission", "denied"]]);
          assert.ok(!isOpen(seen));
        }
      } finally {
        await browser.close();
      }
    }
  });

  // The permission is the top-level site's: a frame from another site gets
  // it through the page that embeds it, and its own grant does nothing.
  await t.test("a frame has the permission of the page that embeds it", async () => {
    const embedder = `https://${OTHER}:${securePort}`;
    for (const granted of [embedder, origins.https]) {
      for (const allow of ["", "local-network-access", "loopback-network"]) {
        const browser = await open("public", { grant: granted });
        try {
          const src = encodeURIComponent(pageUrl(origins.https, "rest"));
          await browser.page.goto(`${embedder}/embed?allow=${allow}&src=${src}`);
          const frame = browser.page.frames().find((f) => f.url().startsWith(origins.https));
          const deadline = Date.now() + WAIT_MS;
          let seen = [];
          while (!isOpen(seen) && errorsOf(seen).length === 0) {
            assert.ok(Date.now() < deadline, `the frame reported nothing (granted ${granted}, allow "${allow}")`);
            await browser.page.waitForTimeout(100);
            seen = await frame.evaluate(() => window.tavro?.events ?? []);
          }
          const what = `granted ${granted}, allow "${allow}": ${JSON.stringify(errorsOf(seen))}`;
          if (granted === embedder) {
            assert.ok(isOpen(seen), what);
          } else {
            assert.deepEqual(errorsOf(seen).map((e) => [e.kind, e.state]), [["permission", "denied"]], what);
          }
        } finally {
          await browser.close();
        }
      }
    }
  });
});
