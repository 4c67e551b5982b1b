// The demo page in headless Chromium against the real mix_console, in the
// mode named on the command line ("ws" or "rest"), with a private pcscd, the
// virtual MHI card and the scanner simulator (demo/stack.mjs, as
// ./run.sh --demo runs them):
//   the card's holder is shown; a scanned barcode takes over, then the card
//   comes back; (REST) taking the card out clears the record and shows the
//   device's error; a restarted service is reconnected to, and what it reads
//   then (another card, put in while it was down) is shown.

import assert from "node:assert/strict";
import test from "node:test";

import { DemoStack, pcscdUnavailable, READER_NAMES } from "../../demo/stack.mjs";
import { BIN, launch, requireSetup, screenshot, skip, waitForPage } from "./browser.mjs";

const mode = process.argv[2];
if (!["ws", "rest"].includes(mode)) {
  throw new Error(`usage: demo_test.mjs ws|rest, not ${mode}`);
}
const why = pcscdUnavailable();
if (why) {
  skip(why);
}
requireSetup();

const CARD = "Card reader · MHICard";
const IVANOVA = { surname: "ИВАНОВА", name: "АННА", policyNumber: "7701234567891234", device: "CARD_READER", source: CARD };
const SCANNED = {
  surname: "ИВАНОВ", name: "ИВАН", policyNumber: "1234567890123456", device: "BARCODE_SCANNER",
  source: "Barcode scanner",
};
const SEMYONOV = { surname: "СЕМЁНОВ", name: "ПЁТР", policyNumber: "5098799789000154", device: "CARD_READER", source: CARD };

const shows = (who) => (state) =>
  state.connection === "open" &&
  state.device === who.device &&
  state.source === who.source &&
  state.surname === who.surname &&
  state.name === who.name &&
  state.policyNumber === who.policyNumber;

test(`demo page, ${mode} mode`, async (t) => {
  const stack = await new DemoStack({ bin: BIN, modes: [mode] }).start();
  t.after(() => stack.close());
  const browser = await launch();
  t.after(() => browser.close());

  await browser.page.goto(stack.pageUrl(mode));
  const first = await waitForPage(browser, "the card's holder", shows(IVANOVA));
  assert.equal(first.mode, mode);
  assert.equal(first.error, "");
  // A page from this computer needs no permission to reach it.
  assert.equal(first.permission, "not-needed");
  assert.deepEqual(first.readers, [
    { name: READER_NAMES[0], card: true },
    { name: READER_NAMES[1], card: false },
    { name: "scanner", card: true },
  ]);
  await screenshot(browser.page, `demo-${mode}`);

  // The scan wins while it is fresh (5 s), then the card is read again.
  await stack.scan();
  await waitForPage(browser, "the scanned policy", shows(SCANNED));
  await waitForPage(browser, "the card again after the scan", shows(IVANOVA));

  if (mode === "rest") {
    await stack.removeCard();
    await waitForPage(
      browser,
      "no record and the device's error once the card is out",
      (s) => s.connection === "open" && s.surname === "" && s.source === "" && s.error === "Card read data error" &&
        s.readers[0]?.card === false,
    );
    await screenshot(browser.page, `demo-${mode}-card-out`);
    await stack.insertCard("mhi_ivanova");
    const back = await waitForPage(browser, "the card put back", shows(IVANOVA));
    assert.equal(back.error, "");
  }

  // The service goes away: the page withdraws the record and retries; a
  // card swapped meanwhile is what it shows once the service is back.
  await stack.stopService(mode);
  await waitForPage(
    browser,
    "the lost connection",
    (s) => s.connection === "closed" && s.surname === "" && s.source === "" && s.readers.length === 0 &&
      s.error.startsWith("cannot reach "),
  );
  await screenshot(browser.page, `demo-${mode}-service-down`);
  await stack.removeCard();
  await stack.insertCard("mhi_semyonov");
  await stack.startService(mode);
  const after = await waitForPage(browser, "the new card after the restart", shows(SEMYONOV));
  assert.equal(after.error, "");
  assert.deepEqual(browser.consoleLines.filter((line) => line.startsWith("page error")), []);
});
