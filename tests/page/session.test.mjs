// One control per sensitive tool shows the mode that applies, the consent the AI recorded for
// the current connection ("On for this session", with "Turn off"), and a choice that could not
// be saved, and a tool the user turned off until they allow it again. Also the connection
// problem line ("connection-detail").

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { pageSuite, registered, ARTIFACTS_DIR } from "./harness.mjs";

const env = pageSuite();
const shot = async (h, name) => {
  await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
  await h.page.screenshot({ path: path.join(ARTIFACTS_DIR, name), animations: "disabled" });
};
const TOOLS = ["write_file", "shell_exec", "desktop_control"];

function setup(modes = {}, extra = {}) {
  return { responses: { get_config: { result: registered({ tool_auth_modes: modes }) }, ...extra } };
}

const activeMode = (h, tool) =>
  h.page.$eval(`#auth-${tool}`, (el) =>
    [...el.querySelectorAll("button")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.mode).join(",")
  );

// Which tools show "On for this session".
const sessionShown = (h) =>
  h.page.evaluate((tools) => tools.filter((t) => !document.getElementById(`session-${t}`).hidden), TOOLS);

const note = async (h, tool) => ((await h.visible(`#note-${tool}`)) ? h.text(`#note-${tool}`) : null);

// ---------- Failed save ----------

for (const [label, stored, chosen, confirm] of [
  ["Off over Always on", "pre_authorized", "disabled", false],
  ["Always on over Ask me", "require_enable", "pre_authorized", true],
  ["Ask me over Off", "disabled", "require_enable", false],
]) {
  test(`a failed save (${label}) says so and shows the mode the file holds`, async () => {
    await env.withPage(
      setup({ shell_exec: stored }, { set_tool_auth_mode: { error: "write failed: No space left on device" } }),
      async (h) => {
        h.allowConsoleError(/^Failed to save auth mode:/);
        if (confirm) h.dialogAnswer = "accept";
        await h.click(`#auth-shell_exec [data-mode=${chosen}]`);
        assert.equal(await activeMode(h, "shell_exec"), stored);
        assert.equal(await h.visible("#warning-banner"), stored === "pre_authorized");
        assert.equal(
          await note(h, "shell_exec"),
          "Your choice could not be saved: write failed: No space left on device. The saved setting is shown."
        );
        assert.equal(await h.attr("#note-shell_exec", "role"), "alert");
        assert.deepEqual((await h.invokes()).map((c) => c.name), ["get_config", "get_session_tools", "get_turned_off_tools", "get_file_changed", "get_ai_clients", "set_tool_auth_mode", "get_config"]);
        assert.deepEqual(h.consoleErrors(), ["Failed to save auth mode: write failed: No space left on device"]);
        // The other controls are untouched.
        assert.equal(await note(h, "write_file"), null);
      }
    );
  });
}

test("after a failed save the mode is read again: a change the file did take is shown", async () => {
  await env.withPage(setup({ write_file: "require_enable" }, { set_tool_auth_mode: { error: "rename failed" } }), async (h) => {
    h.allowConsoleError(/^Failed to save auth mode:/);
    await h.setResponse("get_config", { result: registered({ tool_auth_modes: { write_file: "disabled" } }) });
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.equal(await activeMode(h, "write_file"), "disabled");
    assert.equal(await note(h, "write_file"), "Your choice could not be saved: rename failed. It applies until Corvane restarts.");
  });
});

test("when the reread fails too, the control shows the last mode read", async () => {
  await env.withPage(setup({ desktop_control: "disabled" }, { set_tool_auth_mode: { error: "disk full" } }), async (h) => {
    h.allowConsoleError(/^Failed to save auth mode:/);
    await h.setResponse("get_config", { error: "bridge gone" });
    await h.click("#auth-desktop_control [data-mode=require_enable]");
    assert.equal(await activeMode(h, "desktop_control"), "disabled");
    assert.notEqual(await note(h, "desktop_control"), null);
  });
});

test("the next successful save removes the note", async () => {
  await env.withPage(setup({}, { set_tool_auth_mode: { error: "disk full" } }), async (h) => {
    h.allowConsoleError(/^Failed to save auth mode:/);
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.notEqual(await note(h, "write_file"), null);
    await h.setResponse("set_tool_auth_mode", { result: null });
    await h.setResponse("get_config", { result: registered({ tool_auth_modes: { write_file: "disabled" } }) });
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.equal(await note(h, "write_file"), null);
    assert.equal(await activeMode(h, "write_file"), "disabled");
  });
});

// ---------- On for this session ----------

test("a reloaded page shows the tools the program reports on for this session", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["write_file", "read_file", 7, "bogus", "desktop_control"] } }), async (h) => {
    assert.deepEqual(await sessionShown(h), ["write_file", "desktop_control"]);
    assert.equal(await h.text("#session-write_file .session-text"), "On for this session");
    assert.equal(await h.text("#session-write_file button"), "Turn off");
    assert.equal(await h.attr("#session-write_file button", "aria-label"), "Turn off Write files for this session");
    // The mode does not change: consent belongs to the connection, the mode to the file.
    assert.equal(await activeMode(h, "write_file"), "require_enable");
  });
});

for (const [label, response] of [
  ["null", { result: null }],
  ["an object", { result: { write_file: true } }],
  ["a rejection", { error: "unknown command: get_session_tools" }],
]) {
  test(`get_session_tools answering ${label} shows no session state and the boot goes on`, async () => {
    await env.withPage(setup({}, { get_session_tools: response }), async (h) => {
      h.allowConsoleError(/^Failed to read the tools on for this session:/);
      assert.deepEqual(await sessionShown(h), []);
      const listens = (await h.calls()).filter((c) => c.kind === "listen").map((c) => c.name);
      assert.equal(listens.length, 8);
      assert.equal((await h.invokes("get_turned_off_tools")).length, 1);
    });
  });
}

test("tool-enabled marks the tool on for this session, lasting past the 3 s flash", async () => {
  await env.withPage(setup(), async (h) => {
    await h.emit("connection-status", "connected");
    await h.emit("tool-enabled", { tool: "shell_exec" });
    assert.deepEqual(await sessionShown(h), ["shell_exec"]);
    await h.advance(60000);
    assert.equal(await h.text("#auth-shell_exec [data-mode=require_enable]"), "Ask me");
    assert.deepEqual(await sessionShown(h), ["shell_exec"]);
  });
});

test("Turn off calls end_session_tool for that tool and clears the state", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["write_file", "shell_exec"] }, end_session_tool: { manual: true } }), async (h) => {
    await h.click("#session-shell_exec button");
    assert.deepEqual((await h.invokes("end_session_tool")).map((c) => c.args), [{ tool: "shell_exec" }]);
    assert.deepEqual(await sessionShown(h), ["write_file", "shell_exec"], "until the program answers");
    await h.settle("end_session_tool", "resolve", null);
    assert.deepEqual(await sessionShown(h), ["write_file"]);
    // The program's own event for it changes nothing more.
    await h.emit("tool-disabled", { tool: "shell_exec" });
    assert.deepEqual(await sessionShown(h), ["write_file"]);
  });
});

// ---------- Turned off by the user, until allowed again ----------

const turnedOffShown = (h) =>
  h.page.$$eval(".tool-turned-off", (els) => els.filter((e) => !e.hidden).map((e) => e.id.replace("off-", "")));
const focusedIn = (h) => h.page.evaluate(() => document.activeElement.closest("[id]")?.id);

// The program's events may come before its answer, or after it.
for (const eventsFirst of [false, true]) {
  test(`Turn off says the tool is off for the AI and hands the focus to Allow again${eventsFirst ? " (events first)" : ""}`, async () => {
    await env.withPage(setup({}, { get_session_tools: { result: ["shell_exec"] }, end_session_tool: { manual: true } }), async (h) => {
      await h.page.focus("#session-shell_exec button");
      await h.page.keyboard.press("Enter");
      await h.settled();
      if (eventsFirst) {
        await h.emit("tool-disabled", { tool: "shell_exec" });
        await h.emit("tool-turned-off", { tool: "shell_exec" });
      }
      await h.settle("end_session_tool", "resolve", null);
      assert.deepEqual(await sessionShown(h), []);
      assert.deepEqual(await turnedOffShown(h), ["shell_exec"]);
      assert.equal(await h.text("#off-shell_exec .session-text"), "Turned off by you: the AI cannot turn it on");
      assert.equal(await h.attr("#off-shell_exec button", "aria-label"), "Allow Run commands again");
      assert.equal(await focusedIn(h), "off-shell_exec");
      await shot(h, "state-turned-off.png");
    });
  });
}

test("Allow again lets the AI ask again: the line goes, the focus moves to the mode", async () => {
  await env.withPage(setup({}, { get_turned_off_tools: { result: ["write_file", "nonsense"] }, allow_session_tool: { manual: true } }), async (h) => {
    assert.deepEqual(await turnedOffShown(h), ["write_file"], "known at load");
    await h.page.focus("#off-write_file button");
    await h.page.keyboard.press("Enter");
    await h.settled();
    assert.deepEqual((await h.invokes("allow_session_tool")).map((c) => c.args), [{ tool: "write_file" }]);
    assert.deepEqual(await turnedOffShown(h), ["write_file"], "until the program answers");
    await h.settle("allow_session_tool", "resolve", null);
    assert.deepEqual(await turnedOffShown(h), []);
    assert.deepEqual(await h.page.evaluate(() => [document.activeElement.closest(".auth-control")?.id, document.activeElement.dataset.mode]), ["auth-write_file", "require_enable"]);
    // The AI then asks and turns it on: the session line, not the turned-off one.
    await h.emit("tool-enabled", { tool: "write_file" });
    assert.deepEqual(await sessionShown(h), ["write_file"]);
  });
});

test("a failed Allow again says so and keeps the line", async () => {
  await env.withPage(setup({}, { get_turned_off_tools: { result: ["desktop_control"] }, allow_session_tool: { error: "unknown tool" } }), async (h) => {
    h.allowConsoleError(/^Failed to allow the tool again:/);
    await h.click("#off-desktop_control button");
    assert.deepEqual(await turnedOffShown(h), ["desktop_control"]);
    assert.equal(await h.text("#note-desktop_control"), "Could not allow it again: unknown tool");
  });
});

test("turned off outlasts the connection; tool-allowed and the modes show it as the program does", async () => {
  await env.withPage(setup(), async (h) => {
    await h.emit("tool-turned-off", { tool: "write_file" });
    await h.emit("tool-turned-off", { tool: "no_such_tool" });
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-status", "connected");
    assert.deepEqual(await turnedOffShown(h), ["write_file"], "kept across a reconnection");
    // Only while Ask me applies: Off says it already, Always on allows it whatever.
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.deepEqual(await turnedOffShown(h), []);
    await h.click("#auth-write_file [data-mode=require_enable]");
    assert.deepEqual(await turnedOffShown(h), ["write_file"]);
    await h.emit("tool-allowed", { tool: "write_file" });
    assert.deepEqual(await turnedOffShown(h), []);
  });
});

test("a session line hidden while the focus is elsewhere takes nothing", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["shell_exec"] } }), async (h) => {
    await h.page.focus("#copy-btn");
    await h.emit("tool-disabled", { tool: "shell_exec" });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), "copy-btn");
  });
});

test("a failed Turn off says so and keeps the state", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["write_file"] }, end_session_tool: { error: "not connected" } }), async (h) => {
    h.allowConsoleError(/^Failed to turn off the session tool:/);
    await h.click("#session-write_file button");
    assert.deepEqual(await sessionShown(h), ["write_file"]);
    assert.equal(await note(h, "write_file"), "Could not turn it off: not connected");
  });
});

test("tool-disabled from the program clears the state; malformed payloads are ignored", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["write_file", "desktop_control"] } }), async (h) => {
    for (const payload of [null, {}, { tool: 3 }, "write_file", { tool: "read_file" }]) await h.emit("tool-disabled", payload);
    assert.deepEqual(await sessionShown(h), ["write_file", "desktop_control"]);
    await h.emit("tool-disabled", { tool: "desktop_control" });
    assert.deepEqual(await sessionShown(h), ["write_file"]);
  });
});

for (const state of ["connecting", "disconnected", "reauthorising"]) {
  test(`leaving connected (${state}) ends every session state`, async () => {
    await env.withPage(setup({}, { get_session_tools: { result: ["write_file", "shell_exec"] } }), async (h) => {
      await h.emit("connection-status", "connected");
      assert.deepEqual(await sessionShown(h), ["write_file", "shell_exec"]);
      await h.emit("connection-status", state);
      assert.deepEqual(await sessionShown(h), []);
      await h.emit("connection-status", "connected");
      assert.deepEqual(await sessionShown(h), [], "a new connection starts without consent");
    });
  });
}

test("the session line shows only while Ask me applies, and returns with it", async () => {
  await env.withPage(setup({}, { get_session_tools: { result: ["write_file"] } }), async (h) => {
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.deepEqual(await sessionShown(h), []);
    h.dialogAnswer = "accept";
    await h.click("#auth-write_file [data-mode=pre_authorized]");
    assert.deepEqual(await sessionShown(h), []);
    await h.click("#auth-write_file [data-mode=require_enable]");
    assert.deepEqual(await sessionShown(h), ["write_file"]);
  });
});

test("a session tool under a legacy Always on shows Always on, without the session line", async () => {
  await env.withPage(
    {
      responses: {
        get_config: { result: registered({ enabled_tools: ["shell_exec"] }) },
        get_session_tools: { result: ["shell_exec"] },
      },
    },
    async (h) => {
      assert.equal(await activeMode(h, "shell_exec"), "pre_authorized");
      assert.deepEqual(await sessionShown(h), []);
      assert.equal(await h.visible("#warning-banner"), true);
    }
  );
});

// ---------- Connection detail ----------

test("connection-detail shows what happened and counts down to the next try", async () => {
  await env.withPage(setup(), async (h) => {
    assert.equal(await h.visible("#connection-detail"), false);
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", { error: "connect: Connection refused", retry_in_ms: 8000 });
    assert.equal(await h.visible("#connection-detail"), true);
    assert.equal(await h.text("#detail-error"), "connect: Connection refused");
    assert.equal(await h.text("#detail-retry"), "Next try in 8 s.");
    await h.advance(1000);
    assert.equal(await h.text("#detail-retry"), "Next try in 7 s.");
    await h.advance(6999);
    assert.equal(await h.text("#detail-retry"), "Next try in 1 s.");
    await h.advance(1);
    assert.equal(await h.text("#detail-retry"), "Trying again now…");
    await h.emit("connection-status", "connecting");
    assert.equal(await h.visible("#connection-detail"), true, "kept while trying");
    await h.emit("connection-status", "connected");
    assert.equal(await h.visible("#connection-detail"), false);
  });
});

for (const [retry, shown] of [
  [1500, "Next try in 2 s."],
  [30000, "Next try in 30 s."],
  [0, "Trying again now…"],
  [-5, "Trying again now…"],
  ["soon", "Trying again now…"],
  [undefined, "Trying again now…"],
]) {
  test(`retry_in_ms ${JSON.stringify(retry)} reads "${shown}"`, async () => {
    await env.withPage(setup(), async (h) => {
      await h.emit("connection-detail", { error: "timed out", retry_in_ms: retry });
      assert.equal(await h.text("#detail-retry"), shown);
    });
  });
}

test("a newer connection-detail replaces the older one and its countdown", async () => {
  await env.withPage(setup(), async (h) => {
    await h.emit("connection-detail", { error: "first", retry_in_ms: 2000 });
    await h.emit("connection-detail", { error: "<b>second</b>", retry_in_ms: 16000 });
    await h.advance(3000);
    assert.equal(await h.text("#detail-error"), "<b>second</b>");
    assert.equal(await h.text("#detail-retry"), "Next try in 13 s.");
    assert.equal(await h.page.$$eval("#connection-detail b", (els) => els.length), 0);
  });
});

test("consent recorded while get_session_tools is pending is kept with its answer", async () => {
  await env.withPage(setup({}, { get_session_tools: { manual: true } }), async (h) => {
    await h.emit("tool-enabled", { tool: "desktop_control" });
    await h.settle("get_session_tools", "resolve", ["write_file"]);
    assert.deepEqual(await sessionShown(h), ["write_file", "desktop_control"]);
  });
});
