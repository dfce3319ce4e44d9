// The setup screen: registering this computer.

import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, registered, RELAY_HOST } from "./harness.mjs";

const env = pageSuite();

const buttonDisabled = (h) => h.page.$eval("#register-btn", (b) => b.disabled);

test("a successful registration shows the main screen 800 ms later", async () => {
  await env.withPage({ responses: { register_device: { manual: true } } }, async (h) => {
    await h.click("#register-btn");
    assert.equal(await buttonDisabled(h), true);
    assert.equal(await h.text("#setup-status"), "Registering your device…");
    assert.equal((await h.invokes("register_device")).length, 1);

    await h.settle(
      "register_device",
      "resolve",
      registered({ username: "bob", tool_auth_modes: { shell_exec: "pre_authorized" } })
    );
    assert.equal(await h.text("#setup-status"), "Connected! Setting up…");
    assert.equal(await buttonDisabled(h), true);

    await h.advance(799);
    assert.equal(await h.visible("#setup-screen"), true);
    assert.equal(await h.visible("#main-screen"), false);

    await h.advance(1);
    assert.equal(await h.visible("#setup-screen"), false);
    assert.equal(await h.visible("#main-screen"), true);
    assert.equal(await h.text("#endpoint-url"), `https://bob.${RELAY_HOST}/mcp`);
    assert.deepEqual(await h.classes("#auth-shell_exec [data-mode=pre_authorized]"), ["active-preauth"]);
    assert.equal(await h.visible("#warning-banner"), true);
    assert.equal(await buttonDisabled(h), true);

    // The registered configuration is the one used afterwards: it has a token, so the
    // account link asks the core.
    await h.click("#account-link");
    assert.deepEqual((await h.invokes("open_account_page")).map((c) => c.args), [{}]);
  });
});

for (const [label, how, value, shown] of [
  ["a plain string error", "reject", "relay answered 503", "Registration failed: relay answered 503"],
  ["an Error object", "rejectError", "network down", "Registration failed: network down"],
  ["an object with a message", "reject", { message: "refused" }, "Registration failed: refused"],
]) {
  test(`a failed registration with ${label} shows the reason and enables the button`, async () => {
    await env.withPage({ responses: { register_device: { manual: true } } }, async (h) => {
      await h.click("#register-btn");
      await h.settle("register_device", how, value);
      assert.equal(await h.text("#setup-status"), shown);
      assert.equal(await buttonDisabled(h), false);
      await h.advance(5000);
      assert.equal(await h.visible("#setup-screen"), true);
      assert.equal(await h.visible("#main-screen"), false);
    });
  });
}

test("after a failure the button registers again", async () => {
  await env.withPage({ responses: { register_device: { error: "timed out" } } }, async (h) => {
    await h.click("#register-btn");
    assert.equal(await h.text("#setup-status"), "Registration failed: timed out");
    await h.setResponse("register_device", { result: registered() });
    await h.click("#register-btn");
    assert.equal(await h.text("#setup-status"), "Connected! Setting up…");
    await h.advance(800);
    assert.equal(await h.visible("#main-screen"), true);
    assert.equal((await h.invokes("register_device")).length, 2);
  });
});

test("the status line is empty before registering", async () => {
  await env.withPage({}, async (h) => {
    assert.equal(await h.text("#setup-status"), "");
    const height = await h.page.$eval("#setup-status", (el) => el.getBoundingClientRect().height);
    assert.ok(height >= 15, `status line keeps one line of height (${height}px)`);
  });
});

test("a settings file that could not be used is named on the setup screen with what is wrong", async () => {
  const problem = "/home/u/.corvane/app-config.json: field `plan` must be a string";
  await env.withPage({ responses: { get_config_problem: { result: problem } } }, async (h) => {
    assert.equal(await h.visible("#setup-screen"), true);
    assert.equal(await h.text("#setup-status"), "Your settings could not be used: " + problem);
    // Registering replaces the line with its own progress.
    await h.setResponse("register_device", { manual: true });
    await h.click("#register-btn");
    assert.equal(await h.text("#setup-status"), "Registering your device…");
  });
});

test("a registration refused because the settings cannot be saved does not blame the network", async () => {
  const refusal = "Corvane cannot save its settings: failed to write /home/u/.corvane/app-config.json: Not a directory (os error 20)";
  await env.withPage({ responses: { register_device: { error: refusal } } }, async (h) => {
    await h.click("#register-btn");
    assert.equal(await h.text("#setup-status"), "Registration failed: " + refusal);
    assert.equal(
      await h.text("#setup-hint"),
      "Nothing was registered: Corvane cannot keep its settings on this computer. Make the place named above writable. Then press Get started again."
    );
  });
});
