// Connection status, the endpoint address with its Copy button, and the footer links.

import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, registered, RELAY_HOST } from "./harness.mjs";

const env = pageSuite();
const REGISTERED_SETUP = { responses: { get_config: { result: registered() } } };

// The colour changes fade on the animation timeline, which the fake clock does not drive:
// finish the transitions, then read the final values.
const dotStyle = (h, property) =>
  h.page.$eval(
    "#status-dot",
    (el, prop) => {
      for (const a of el.getAnimations()) if (a instanceof CSSTransition) a.finish();
      return getComputedStyle(el)[prop];
    },
    property
  );
const dotColour = (h) => dotStyle(h, "backgroundColor");

test("connection states set the dot class, the colour and the text", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    const muted = await dotColour(h);
    assert.equal(muted, "rgb(139, 148, 158)");

    for (const [state, text, colour] of [
      ["connected", "Connected", "rgb(63, 185, 80)"],
      ["connecting", "Connecting…", "rgb(210, 153, 34)"],
      ["disconnected", "Disconnected", "rgb(248, 81, 73)"],
      ["reauthorising", "reauthorising", muted],
    ]) {
      await h.emit("connection-status", state);
      assert.equal(await h.text("#status-text"), text, state);
      assert.deepEqual(await h.classes("#status-dot"), ["status-dot", state], state);
      assert.equal(await dotColour(h), colour, state);
    }
  });
});

test("the connected dot glows and the connecting dot pulses once a second", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.emit("connection-status", "connected");
    assert.equal(await dotStyle(h, "boxShadow"), "rgb(63, 185, 80) 0px 0px 6px 0px");
    await h.emit("connection-status", "connecting");
    const animation = await h.page.$eval("#status-dot", (el) => {
      const s = getComputedStyle(el);
      return [s.animationDuration, s.animationTimingFunction, s.animationIterationCount];
    });
    assert.deepEqual(animation, ["1s", "ease-in-out", "infinite"]);
  });
});

test("a status event also arrives while the setup screen is shown", async () => {
  await env.withPage({}, async (h) => {
    await h.emit("connection-status", "connected");
    assert.equal(await h.text("#status-text"), "Connected");
  });
});

test("Copy writes the endpoint address and reads Copied! for 2000 ms", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.click("#copy-btn");
    assert.deepEqual(await h.page.evaluate(() => window.__stub.clipboard), [`https://alice.${RELAY_HOST}/mcp`]);
    assert.equal(await h.text("#copy-btn"), "Copied!");
    await h.advance(1999);
    assert.equal(await h.text("#copy-btn"), "Copied!");
    await h.advance(1);
    assert.equal(await h.text("#copy-btn"), "Copy");
  });
});

test("two copies within 2 s end at Copy at most 2 s after the second", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.click("#copy-btn");
    await h.advance(1500);
    await h.click("#copy-btn");
    assert.equal(await h.text("#copy-btn"), "Copied!");
    await h.advance(2000);
    assert.equal(await h.text("#copy-btn"), "Copy");
    await h.advance(10000);
    assert.equal(await h.text("#copy-btn"), "Copy");
    assert.equal((await h.page.evaluate(() => window.__stub.clipboard)).length, 2);
  });
});

test("Copy reaches the real clipboard", async () => {
  await env.withPage({ ...REGISTERED_SETUP, realClipboard: true }, async (h) => {
    await h.page.bringToFront();
    await h.click("#copy-btn");
    await h.page.waitForFunction(() => document.getElementById("copy-btn").textContent === "Copied!");
    assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), `https://alice.${RELAY_HOST}/mcp`);
  });
});

test("a failed clipboard write changes nothing visible", async () => {
  await env.withPage({ ...REGISTERED_SETUP, clipboardFails: true }, async (h) => {
    await h.click("#copy-btn");
    assert.equal((await h.page.evaluate(() => window.__stub.clipboard)).length, 1);
    assert.equal(await h.text("#copy-btn"), "Copy");
  });
});

test("Copy does nothing without a user name", async () => {
  await env.withPage({}, async (h) => {
    await h.page.$eval("#copy-btn", (b) => b.click()); // hidden on the setup screen
    await h.settled();
    assert.deepEqual(await h.page.evaluate(() => window.__stub.clipboard), []);
    assert.equal(await h.text("#copy-btn"), "Copy");
  });
});

test("Account & billing asks the core for the link and never hands it the token", async () => {
  await env.withPage(
    { responses: { get_config: { result: registered({ token: "a+b/c=d&e%20" }) } } },
    async (h) => {
      await h.click("#account-link");
      assert.deepEqual((await h.invokes("open_account_page")).map((c) => c.args), [{}]);
      assert.deepEqual(await h.invokes("open_url"), []);
      for (const call of await h.invokes()) assert.doesNotMatch(JSON.stringify(call.args ?? {}), /a\+b/);
    }
  );
});

for (const [label, setup] of [
  ["before any configuration", {}],
  ["with an empty token", { responses: { get_config: { result: registered({ token: "" }) } } }],
  ["with no token key", { responses: { get_config: { result: { username: "alice" } } } }],
]) {
  test(`Account & billing does nothing ${label}, Help still opens the help site`, async () => {
    await env.withPage(setup, async (h) => {
      await h.page.$eval("#account-link", (b) => b.click());
      await h.page.$eval("#help-link", (b) => b.click());
      await h.settled();
      assert.deepEqual(await h.invokes("open_account_page"), []);
      assert.deepEqual((await h.invokes("open_url")).map((c) => c.args), [{ url: `https://${RELAY_HOST}` }]);
    });
  });
}

test("a failing open_url or open_account_page shows nothing and logs nothing", async () => {
  await env.withPage(
    {
      responses: {
        get_config: { result: registered() },
        open_url: { error: "no opener" },
        open_account_page: { error: "Corvane is not connected to the relay" },
      },
    },
    async (h) => {
      const before = await h.page.content();
      await h.click("#help-link");
      await h.click("#account-link");
      assert.equal((await h.invokes("open_url")).length, 1);
      assert.equal((await h.invokes("open_account_page")).length, 1);
      assert.equal(await h.page.content(), before);
      assert.deepEqual(h.consoleErrors(), []);
    }
  );
});
