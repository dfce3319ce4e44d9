// Boot sequence, first screen and the static texts of both screens.

import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, registered, RELAY_HOST } from "./harness.mjs";

const env = pageSuite();

test("boot runs get_config, then one subscription at a time", async () => {
  await env.withPage(
    { responses: { get_config: { manual: true } }, manualListen: true },
    async (h) => {
      const names = async () => (await h.calls()).map((c) => `${c.kind}:${c.name}`);
      assert.deepEqual(await names(), ["invoke:get_config"]);
      assert.deepEqual((await h.invokes("get_config"))[0].args, {});

      await h.settle("get_config", "resolve", registered());
      const first = ["invoke:get_config", "listen:connection-status"];
      assert.deepEqual(await names(), first);
      assert.equal(await h.visible("#main-screen"), true, "screen decided before subscribing");

      const later = ["tool-enabled", "tool-disabled", "connection-detail", "tool-turned-off", "tool-allowed", "tool-called"];
      let previous = "connection-status";
      for (let i = 0; i < later.length; i++) {
        await h.settle(`listen:${previous}`, "resolve");
        assert.deepEqual(await names(), [...first, ...later.slice(0, i + 1).map((n) => `listen:${n}`)]);
        previous = later[i];
      }
      // Last, once every subscription stands: the tools already on for this session, then those
      // the user turned off.
      await h.settle("listen:tool-called", "resolve");
      assert.deepEqual(await names(), [...first, ...later.map((n) => `listen:${n}`), "invoke:get_session_tools", "invoke:get_turned_off_tools", "invoke:get_file_changed", "listen:ai-clients-changed"]);
      // Then the AI clients allowed, once their subscription stands.
      await h.settle("listen:ai-clients-changed", "resolve");
      assert.deepEqual((await names()).slice(-1), ["invoke:get_ai_clients"]);
    }
  );
});

test("a rejected get_config is logged and stops the boot", async () => {
  await env.withPage({ responses: { get_config: { error: "bridge unavailable" } } }, async (h) => {
    h.allowConsoleError(/bridge unavailable/);
    assert.deepEqual(await h.calls(), [{ kind: "invoke", name: "get_config", args: {} }]);
    const errors = h.consoleErrors();
    assert.equal(errors.length, 1);
    assert.match(errors[0], /bridge unavailable/);
    assert.equal(await h.visible("#setup-screen"), true);
    assert.equal(await h.visible("#main-screen"), false);
  });
});

test("a failed subscription is logged and the later ones are not made", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } }, manualListen: true }, async (h) => {
    h.allowConsoleError(/no such event/);
    await h.settle("listen:connection-status", "reject", "no such event");
    const listens = (await h.calls()).filter((c) => c.kind === "listen").map((c) => c.name);
    assert.deepEqual(listens, ["connection-status"]);
    assert.match(h.consoleErrors().join("\n"), /no such event/);
    assert.equal(await h.visible("#main-screen"), true, "the page keeps the screen it had");
  });
});

test("neither screen is shown while get_config is pending, so a registered user never sees setup", async () => {
  await env.withPage({ responses: { get_config: { manual: true } } }, async (h) => {
    const seen = () => h.page.evaluate(() => window.__setupSeen);
    await h.page.evaluate(() => {
      window.__setupSeen = !document.getElementById("setup-screen").hidden;
      new MutationObserver(() => {
        if (!document.getElementById("setup-screen").hidden) window.__setupSeen = true;
      }).observe(document.body, { attributes: true, subtree: true, attributeFilter: ["hidden"] });
    });
    assert.equal(await h.visible("#setup-screen"), false);
    assert.equal(await h.visible("#main-screen"), false);
    assert.equal(await h.page.$eval("body", (b) => getComputedStyle(b).backgroundColor), "rgb(13, 17, 23)");
    await h.settle("get_config", "resolve", registered());
    assert.equal(await h.visible("#main-screen"), true);
    assert.equal(await seen(), false);
  });
});

test("the root carries the dark background and colour scheme from the first frame", async () => {
  await env.withPage({ responses: { get_config: { manual: true } } }, async (h) => {
    const root = await h.page.evaluate(() => [
      getComputedStyle(document.documentElement).backgroundColor,
      document.querySelector('meta[name="color-scheme"]')?.content,
    ]);
    assert.deepEqual(root, ["rgb(13, 17, 23)", "dark"]);
  });
});

for (const [label, cfg] of [
  ["no configuration (null)", null],
  ["an empty user name", registered({ username: "" })],
  ["a user name that is not a string", registered({ username: 42 })],
]) {
  test(`${label} shows the setup screen`, async () => {
    await env.withPage({ responses: { get_config: { result: cfg } } }, async (h) => {
      assert.equal(await h.visible("#setup-screen"), true);
      assert.equal(await h.visible("#main-screen"), false);
      const listens = (await h.calls()).filter((c) => c.kind === "listen").map((c) => c.name);
      assert.deepEqual(listens, ["connection-status", "tool-enabled", "tool-disabled", "connection-detail", "tool-turned-off", "tool-allowed", "tool-called", "ai-clients-changed"]);
      assert.deepEqual((await h.invokes()).map((c) => c.name), ["get_config", "get_config_problem"], "no session to ask about");
    });
  });
}

test("a registered configuration shows the main screen with the endpoint", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    assert.equal(await h.visible("#setup-screen"), false);
    assert.equal(await h.visible("#main-screen"), true);
    assert.equal(await h.text("#endpoint-url"), `https://alice.${RELAY_HOST}/mcp`);
    assert.equal(await h.attr("#endpoint-url", "title"), `https://alice.${RELAY_HOST}/mcp`);
    assert.equal(await h.text("#status-text"), "Connecting…");
    assert.deepEqual(await h.classes("#status-dot"), ["status-dot"]);
  });
});

test("the setup screen has its exact texts", async () => {
  await env.withPage({}, async (h) => {
    const texts = await h.page.$$eval("#setup-screen > *", (els) => els.map((e) => e.textContent));
    assert.deepEqual(texts, [
      "🔗",
      "Connect your computer",
      "Corvane lets your AI assistant access tools on this computer \u2014 read files, take screenshots, and more \u2014 from anywhere.",
      "Get started",
      "",
      "Check that this computer is online, then press Get started again.",
    ]);
    assert.equal(await h.visible("#setup-hint"), false);
    assert.equal(await h.page.title(), "Corvane");
    assert.equal(await h.attr("html", "lang"), "en");
    assert.equal(await h.page.$eval("#register-btn", (b) => b.disabled), false);
  });
});

test("the main screen has its exact texts", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    const $text = (sel) => h.page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(await $text(".app-title"), ["🔗 Corvane"]);
    assert.deepEqual(await $text(".endpoint-label"), ["Your MCP endpoint"]);
    assert.deepEqual(await $text("#copy-btn"), ["Copy"]);
    assert.deepEqual(await $text(".section-title"), ["Tools", "AI clients allowed", "Recent activity"]);
    assert.deepEqual(await $text("#tool-list .tool-name"), [
      "Screenshot safe",
      "Read files safe",
      "Write files sensitive",
      "Run commands sensitive",
      "Control mouse & keyboard sensitive",
    ]);
    assert.deepEqual(await $text("#tool-list .risk-low"), ["safe", "safe"]);
    assert.deepEqual(await $text("#tool-list .risk-high"), ["sensitive", "sensitive", "sensitive"]);
    assert.deepEqual(await $text("#tool-list .tool-desc"), [
      "Capture what's on your screen",
      "Read file contents from your computer",
      "Create or modify files on your computer.",
      "Execute shell commands on your computer.",
      "Move the mouse and type on your keyboard.",
    ]);
    for (const id of ["auth-write_file", "auth-shell_exec", "auth-desktop_control"]) {
      assert.deepEqual(await $text(`#${id} button`), ["Off", "Ask me", "Always on"], id);
    }
    for (const id of ["tool-screenshot", "tool-read_file"]) {
      const box = await h.page.$eval(`#${id}`, (el) => [el.type, el.checked, el.disabled]);
      assert.deepEqual(box, ["checkbox", true, true], id);
    }
    const banner = await h.page.$eval("#warning-banner", (el) => [el.textContent, el.querySelector("strong").textContent]);
    assert.deepEqual(banner, [
      "\u26a0\ufe0f One or more tools are set to Always on. They'll be available to your AI without a per-session prompt.",
      "Always on",
    ]);
    assert.deepEqual(await $text("#activity-empty"), ["No activity yet this session."]);
    assert.deepEqual(await $text(".app-footer button"), ["Account & billing", "Help"]);
    assert.deepEqual(await $text("#version-label"), ["v0.1.0"]);
    assert.equal(await h.visible("#activity-empty"), true);
    assert.equal(await h.visible("#warning-banner"), false);
  });
});

test("the page loads nothing but its own files and leaves no CSP violation", async () => {
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    const origin = new URL(env.server.url).origin;
    const foreign = h.requests.filter((u) => !u.startsWith(origin + "/"));
    assert.deepEqual(foreign, []);
    const paths = h.requests.map((u) => new URL(u).pathname).filter((p) => p !== "/favicon.ico");
    assert.deepEqual(paths.sort(), ["/build-config.js", "/index.html", "/main.js", "/style.css"]);
    const inline = await h.page.evaluate(() => ({
      styleAttrs: document.querySelectorAll("[style]").length,
      handlers: [...document.querySelectorAll("*")].filter((el) =>
        [...el.attributes].some((a) => a.name.startsWith("on"))
      ).length,
      inlineScripts: [...document.scripts].filter((s) => !s.src).length,
      styleElements: document.querySelectorAll("style").length,
    }));
    assert.deepEqual(inline, { styleAttrs: 0, handlers: 0, inlineScripts: 0, styleElements: 0 });
  });
});
