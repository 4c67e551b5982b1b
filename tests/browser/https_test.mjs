// The demo page over HTTPS, the service over WSS and HTTPS, with the
// certificate that tools/localhost-cert makes, trusted through Chromium's own
// NSS database and nothing else (no --ignore-certificate-errors): the page
// reads a scan over WSS, then, switched to REST on the page, over HTTPS. A
// browser whose database lacks the authority refuses the same page. The
// scanner service is enough here, so no root is needed.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { DemoStack, REPO } from "../../demo/stack.mjs";
import { BIN, launch, makeProfile, requireSetup, screenshot, waitForPage } from "./browser.mjs";

requireSetup();

test("demo page over HTTPS with a local certificate authority", async (t) => {
  const certs = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-certs-"));
  t.after(() => fs.rmSync(certs, { recursive: true, force: true }));
  const printed = execFileSync(path.join(REPO, "tools", "localhost-cert"), [certs], { encoding: "utf8" });
  assert.deepEqual(fs.readdirSync(certs).sort(), ["ca.pem", "localhost-key.pem", "localhost.pem"]);
  for (const command of ["update-ca-certificates", "certutil -d sql:", "certutil -addstore -f Root",
    "ImportEnterpriseRoots"]) {
    assert.ok(printed.includes(command), `tools/localhost-cert prints ${command}`);
  }

  const stack = await new DemoStack({
    bin: BIN,
    program: "scanner_console",
    modes: ["ws", "rest"],
    tls: { cert: path.join(certs, "localhost.pem"), key: path.join(certs, "localhost-key.pem") },
  }).start();
  t.after(() => stack.close());
  assert.match(stack.pageUrl("ws"), /^https:.*ws=wss%3A.*rest=https%3A/);

  await t.test("a browser that trusts the authority", async () => {
    const browser = await launch(makeProfile(path.join(certs, "ca.pem")));
    try {
      await browser.page.goto(stack.pageUrl("ws"));
      await waitForPage(browser, "the scanner over WSS",
        (s) => s.mode === "ws" && s.connection === "open" && s.readers.some((r) => r.name === "scanner"));
      await stack.scan();
      await waitForPage(browser, "the scan over WSS",
        (s) => s.device === "BARCODE_SCANNER" && s.surname === "ИВАНОВ" && s.policyNumber === "1234567890123456");
      await screenshot(browser.page, "demo-https");

      await browser.page.click("#mode-rest");
      await waitForPage(browser, "REST mode over HTTPS",
        (s) => s.mode === "rest" && s.connection === "open" && s.readers.some((r) => r.name === "scanner") &&
          s.error === "");
      assert.equal(new URL(browser.page.url()).searchParams.get("mode"), "rest");
    } finally {
      await browser.close();
    }
  });

  await t.test("a browser that does not", async () => {
    const browser = await launch(makeProfile());
    try {
      await assert.rejects(browser.page.goto(stack.pageUrl("ws")), /ERR_CERT_AUTHORITY_INVALID/);
    } finally {
      await browser.close();
    }
  });
});
