// Failures to register or to connect, told as a person understands them: one sentence per
// cause naming the relay host and what to do, the technical text kept as it was (the setup
// line, or under "Details"), and "Try now" beside the countdown.

import { test, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { pageSuite, registered, RELAY_HOST, ARTIFACTS_DIR } from "./harness.mjs";

const env = pageSuite({ showScrollbars: true });

before(async () => {
  await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
});

const shot = (h, name) => h.page.screenshot({ path: path.join(ARTIFACTS_DIR, name), animations: "disabled" });

// The program's texts as its libraries word them, and the start of what the page makes of them.
const CAUSES = [
  ["resolve: Host not found (non-authoritative)", `This computer cannot find the relay ${RELAY_HOST}. Check that it is online`],
  ["connect: Connection refused", `The relay ${RELAY_HOST} is not accepting connections: it is not running, or a firewall blocks it.`],
  [
    "TLS handshake: certificate verify failed (SSL routines)",
    `The relay ${RELAY_HOST} could not prove who it is: its certificate was not accepted. Check that this computer's date and time are right; on a network whose proxy inspects secure connections`,
  ],
  ["TLS handshake: timed out", `The relay ${RELAY_HOST} did not answer in time.`],
  ["the relay did not answer within 30 seconds", `The relay ${RELAY_HOST} did not answer in time.`],
  [
    "the relay refused the registration: 429 Too Many Requests (try again in 60 s)",
    `The relay ${RELAY_HOST} has had too many requests from this network. Wait 60 s before trying again.`,
  ],
  ["the relay refused the registration: 429 Too Many Requests", "Wait a minute before trying again."],
  ["WebSocket handshake: the relay answered 401 Unauthorized", `The relay ${RELAY_HOST} did not accept this computer's credentials.`],
  ["the relay refused the registration: 503 Service Unavailable", `The relay ${RELAY_HOST} has a problem of its own right now.`],
  ["The relay closed the connection", `The connection to the relay ${RELAY_HOST} was cut.`],
  ["something no rule knows", `Something went wrong between this computer and the relay ${RELAY_HOST}. Check that this computer is online.`],
];

for (const [technical, sentence] of CAUSES) {
  test(`registration failing with "${technical}" says what it means and what to do`, async () => {
    await env.withPage({ responses: { register_device: { error: "registration request failed: " + technical } } }, async (h) => {
      await h.click("#register-btn");
      // The status line keeps its exact text.
      assert.equal(await h.text("#setup-status"), "Registration failed: registration request failed: " + technical);
      assert.equal(await h.visible("#setup-hint"), true);
      const hint = await h.text("#setup-hint");
      assert.ok(hint.includes(sentence), hint);
      assert.ok(hint.endsWith(" Then press Get started again."), hint);
    });
  });

  test(`connection-detail "${technical}" explains it and keeps the text under Details`, async () => {
    await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
      await h.emit("connection-status", "disconnected");
      await h.emit("connection-detail", { error: "Cannot connect to the relay: " + technical, retry_in_ms: 4000 });
      const cause = await h.text("#detail-cause");
      assert.ok(cause.includes(sentence), cause);
      assert.equal(await h.text("#detail-error"), "Cannot connect to the relay: " + technical);
      assert.equal(await h.visible("#detail-error"), false, "one click away");
      await h.click("#detail-more summary");
      assert.equal(await h.visible("#detail-error"), true);
    });
  });
}

test("the rules are tried in order: a timed-out handshake is not a certificate problem", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    await h.emit("connection-detail", { error: "Cannot connect to the relay: TLS handshake: timed out", retry_in_ms: 4000 });
    assert.doesNotMatch(await h.text("#detail-cause"), /certificate/);
  });
});

test("Try now sits beside the countdown, starts the next attempt and hides until the next wait", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", {
      error: "Cannot connect to the relay: TLS handshake: certificate verify failed (SSL routines)",
      retry_in_ms: 16000,
    });
    assert.equal(await h.visible("#retry-btn"), true);
    const [count, button] = await Promise.all(["#detail-retry", "#retry-btn"].map((s) => h.page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
    assert.ok(Math.abs(count.top + count.height / 2 - (button.top + button.height / 2)) < 4, "on the countdown's line");
    assert.ok(button.left >= count.right, "after the countdown");
    await shot(h, "state-connection-detail-cause.png");
    await h.click("#detail-more summary");
    await shot(h, "state-connection-detail-open.png");

    await h.click("#retry-btn");
    assert.equal((await h.invokes("retry_connection")).length, 1);
    assert.equal(await h.text("#detail-retry"), "Trying again now…");
    assert.equal(await h.visible("#retry-btn"), false);
    // The next failure brings a new wait, and the button with it.
    await h.emit("connection-status", "connecting");
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", { error: "Cannot connect to the relay: connect: Connection refused", retry_in_ms: 30000 });
    assert.equal(await h.text("#detail-retry"), "Next try in 30 s.");
    assert.equal(await h.visible("#retry-btn"), true);
  });
});

test("a failed Try now is written to the console and the countdown stays at trying", async () => {
  await env.withPage({ responses: { get_config: { result: registered() }, retry_connection: { error: "no connection task" } } }, async (h) => {
    h.allowConsoleError(/^Failed to try again:/);
    await h.emit("connection-detail", { error: "connect: Connection refused", retry_in_ms: 8000 });
    await h.click("#retry-btn");
    assert.equal(await h.text("#detail-retry"), "Trying again now…");
  });
});

test("setup failure screen with the cause", async () => {
  await env.withPage(
    { responses: { register_device: { error: "the relay refused the registration: 429 Too Many Requests (try again in 60 s)" } } },
    async (h) => {
      await h.click("#register-btn");
      await shot(h, "state-setup-rate-limited.png");
    }
  );
});
