// The authorisation controls of the sensitive tools, the warning banner and the consent flash.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { pageSuite, registered, ARTIFACTS_DIR } from "./harness.mjs";

const env = pageSuite();

const TOOLS = ["write_file", "shell_exec", "desktop_control"];
const CLASS_OF = { disabled: "active-disabled", require_enable: "active-require", pre_authorized: "active-preauth" };

function withModes(modes, extra = {}) {
  return { responses: { get_config: { result: registered({ tool_auth_modes: modes, ...extra }) } } };
}

// The mode whose button carries its tint, per tool; fails if a control shows more than one.
async function shownModes(h) {
  return h.page.evaluate((tools) => {
    const out = {};
    for (const tool of tools) {
      const active = [...document.querySelectorAll(`#auth-${tool} button`)].filter((b) => b.classList.length > 0);
      out[tool] = active.map((b) => `${b.dataset.mode}:${b.className}`).join(",");
    }
    return out;
  }, TOOLS);
}

function expectShown(modes) {
  return Object.fromEntries(Object.entries(modes).map(([tool, mode]) => [tool, `${mode}:${CLASS_OF[mode]}`]));
}

const confirmText = (name) =>
  `Set "${name}" to Always on?\n\n` +
  "The tool will be available to your AI immediately \u2014 without a per-session prompt.\n\n" +
  "Only do this if you fully trust your AI assistant and the sessions you run.";

test("stored modes are shown, and a missing entry shows Ask me", async () => {
  await env.withPage(withModes({ write_file: "disabled", desktop_control: "pre_authorized" }), async (h) => {
    assert.deepEqual(
      await shownModes(h),
      expectShown({ write_file: "disabled", shell_exec: "require_enable", desktop_control: "pre_authorized" })
    );
    assert.equal(await h.visible("#warning-banner"), true);
    assert.deepEqual(await h.classes("#warning-banner"), ["warning-banner", "visible"]);
  });
});

// The controls show the mode that applies, as the program resolves it: an older
// "enabled_tools" entry counts as Always on unless "tool_auth_modes" names the tool.
for (const [label, modes, legacy, shown, banner] of [
  ["a listed tool without a mode entry shows Always on", {}, ["shell_exec", "desktop_control"],
    { write_file: "require_enable", shell_exec: "pre_authorized", desktop_control: "pre_authorized" }, true],
  ["a mode entry overrides the list", { shell_exec: "disabled" }, ["shell_exec"],
    { write_file: "require_enable", shell_exec: "disabled", desktop_control: "require_enable" }, false],
  ["names outside the sensitive tools change nothing", {}, ["read_file", "Shell_exec", "shell_exec "],
    { write_file: "require_enable", shell_exec: "require_enable", desktop_control: "require_enable" }, false],
  ["an unknown mode text falls back to the list", { write_file: "always" }, ["write_file"],
    { write_file: "pre_authorized", shell_exec: "require_enable", desktop_control: "require_enable" }, true],
]) {
  test(`effective mode: ${label}`, async () => {
    await env.withPage(withModes(modes, { enabled_tools: legacy }), async (h) => {
      assert.deepEqual(await shownModes(h), expectShown(shown));
      assert.equal(await h.visible("#warning-banner"), banner);
    });
  });
}

test("choosing a mode for a listed tool saves an entry, which then applies", async () => {
  await env.withPage(withModes({}, { enabled_tools: ["write_file"] }), async (h) => {
    await h.setResponse("get_config", { result: registered({ tool_auth_modes: { write_file: "disabled" }, enabled_tools: ["write_file"] }) });
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.deepEqual((await h.invokes("set_tool_auth_mode")).map((c) => c.args), [{ tool: "write_file", mode: "disabled" }]);
    assert.equal((await shownModes(h)).write_file, "disabled:active-disabled");
    assert.equal(await h.visible("#warning-banner"), false);
  });
});

test("a configuration without tool_auth_modes shows Ask me everywhere", async () => {
  await env.withPage({ responses: { get_config: { result: { username: "alice", token: "t" } } } }, async (h) => {
    assert.deepEqual(
      await shownModes(h),
      expectShown({ write_file: "require_enable", shell_exec: "require_enable", desktop_control: "require_enable" })
    );
  });
});

for (const [tool, name] of [
  ["write_file", "Write files"],
  ["shell_exec", "Run commands"],
  ["desktop_control", "Control mouse & keyboard"],
]) {
  test(`Always on for ${tool} asks first; Cancel changes and calls nothing`, async () => {
    await env.withPage(withModes({ [tool]: "disabled" }), async (h) => {
      const before = await shownModes(h);
      await h.click(`#auth-${tool} [data-mode=pre_authorized]`);
      assert.deepEqual(h.dialogs, [{ type: "confirm", message: confirmText(name) }]);
      assert.deepEqual(await shownModes(h), before);
      assert.equal(await h.visible("#warning-banner"), false);
      assert.deepEqual((await h.invokes()).map((c) => c.name), ["get_config", "get_session_tools", "get_turned_off_tools", "get_file_changed", "get_ai_clients"]);
    });
  });
}

test("Always on accepted: shown at once, banner on, then saved and the configuration reread", async () => {
  await env.withPage(
    { ...withModes({}), responses: { get_config: { result: registered() }, set_tool_auth_mode: { manual: true } } },
    async (h) => {
      h.dialogAnswer = "accept";
      await h.click("#auth-shell_exec [data-mode=pre_authorized]");
      assert.equal(h.dialogs.length, 1);
      // Shown before the program has answered.
      assert.equal((await shownModes(h)).shell_exec, "pre_authorized:active-preauth");
      assert.equal(await h.visible("#warning-banner"), true);
      assert.deepEqual((await h.invokes()).map((c) => c.name), ["get_config", "get_session_tools", "get_turned_off_tools", "get_file_changed", "get_ai_clients", "set_tool_auth_mode"]);
      assert.deepEqual((await h.invokes("set_tool_auth_mode"))[0].args, { tool: "shell_exec", mode: "pre_authorized" });

      await h.setResponse("get_config", { result: registered({ token: "" }) });
      await h.settle("set_tool_auth_mode", "resolve", null);
      assert.deepEqual((await h.invokes()).map((c) => c.name), [
        "get_config",
        "get_session_tools",
        "get_turned_off_tools",
        "get_file_changed",
        "get_ai_clients",
        "set_tool_auth_mode",
        "get_config",
      ]);

      // The reread configuration is kept: it has no token, so the account link does nothing.
      await h.page.$eval("#account-link", (b) => b.click());
      await h.settled();
      assert.deepEqual(await h.invokes("open_account_page"), []);
    }
  );
});

for (const mode of ["disabled", "require_enable"]) {
  test(`choosing ${mode} never asks and saves at once`, async () => {
    await env.withPage(withModes({ write_file: "pre_authorized" }), async (h) => {
      assert.equal(await h.visible("#warning-banner"), true);
      await h.click(`#auth-write_file [data-mode=${mode}]`);
      assert.deepEqual(h.dialogs, []);
      assert.equal((await shownModes(h)).write_file, `${mode}:${CLASS_OF[mode]}`);
      assert.equal(await h.visible("#warning-banner"), false);
      assert.deepEqual((await h.invokes("set_tool_auth_mode")).map((c) => c.args), [{ tool: "write_file", mode }]);
    });
  });
}

test("clicking the active Always on asks again and saves again", async () => {
  await env.withPage(withModes({ desktop_control: "pre_authorized" }), async (h) => {
    h.dialogAnswer = "accept";
    await h.click("#auth-desktop_control [data-mode=pre_authorized]");
    assert.equal(h.dialogs.length, 1);
    assert.deepEqual((await h.invokes("set_tool_auth_mode")).map((c) => c.args), [
      { tool: "desktop_control", mode: "pre_authorized" },
    ]);
  });
});

test("a failing get_config after a successful save is logged and the control keeps the saved choice", async () => {
  await env.withPage({ responses: { get_config: { result: registered() }, set_tool_auth_mode: { result: null } } }, async (h) => {
    h.allowConsoleError(/^Failed to save auth mode:/);
    await h.setResponse("get_config", { error: "disk full" });
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.deepEqual(h.consoleErrors(), ["Failed to save auth mode: disk full"]);
    assert.equal((await shownModes(h)).write_file, "disabled:active-disabled");
    assert.equal(await h.visible("#note-write_file"), false);
  });
});

test("the banner stays while any control shows Always on", async () => {
  await env.withPage(withModes({ write_file: "pre_authorized", shell_exec: "pre_authorized" }), async (h) => {
    await h.click("#auth-write_file [data-mode=disabled]");
    assert.equal(await h.visible("#warning-banner"), true);
    await h.click("#auth-shell_exec [data-mode=require_enable]");
    assert.equal(await h.visible("#warning-banner"), false);
    h.dialogAnswer = "accept";
    await h.click("#auth-desktop_control [data-mode=pre_authorized]");
    assert.equal(await h.visible("#warning-banner"), true);
  });
});

test("consent flash shows ✓ Active for 3000 ms without changing the mode", async () => {
  await env.withPage(withModes({ write_file: "pre_authorized" }), async (h) => {
    const before = await shownModes(h);
    await h.emit("tool-enabled", { tool: "write_file" });
    assert.equal(await h.text("#auth-write_file [data-mode=require_enable]"), "✓ Active");
    assert.deepEqual(await shownModes(h), before);
    assert.equal(await h.visible("#warning-banner"), true);
    await h.advance(2999);
    assert.equal(await h.text("#auth-write_file [data-mode=require_enable]"), "✓ Active");
    await h.advance(1);
    assert.equal(await h.text("#auth-write_file [data-mode=require_enable]"), "Ask me");
    assert.deepEqual(await shownModes(h), before);
  });
});

test("consent for an unknown tool or a malformed payload is ignored", async () => {
  await env.withPage(withModes({}), async (h) => {
    const snapshot = () => h.page.$eval("#tool-list", (el) => el.innerHTML);
    const before = await snapshot();
    for (const payload of [{ tool: "read_file" }, { tool: "screenshot" }, { tool: "nonexistent" }, {}, null, "write_file"]) {
      await h.emit("tool-enabled", payload);
    }
    assert.equal(await snapshot(), before);
  });
});

// The banner sits below the tools; its short form in the header is seen without scrolling, at
// every text scale, and names what is Always on.
for (const scale of [1, 1.5, 2]) {
  test(`text scale ${scale}: Always on is named in the header, in view without scrolling`, async () => {
    const setup = withModes({ write_file: "pre_authorized", desktop_control: "pre_authorized" });
    await env.withPage({ ...setup, textScale: scale }, async (h) => {
      assert.equal(await h.text("#always-on-note"), "⚠️ Always on: Write files, Control mouse & keyboard");
      const inView = await h.page.$eval("#always-on-note", (el) => {
        const r = el.getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
      });
      assert.equal(inView, true);
      assert.equal(await h.page.$eval(".app-main", (el) => el.scrollTop), 0);
      await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
      await h.page.screenshot({ path: path.join(ARTIFACTS_DIR, `scale-${scale}-always-on-note.png`), animations: "disabled" });
      // Leaving Always on takes it away with the banner; choosing it again brings it back.
      await h.click("#auth-write_file [data-mode=require_enable]");
      await h.click("#auth-desktop_control [data-mode=disabled]");
      assert.equal(await h.visible("#always-on-note"), false);
      assert.equal(await h.visible("#warning-banner"), false);
      h.dialogAnswer = "accept";
      await h.click("#auth-shell_exec [data-mode=pre_authorized]");
      assert.equal(await h.text("#always-on-note"), "⚠️ Always on: Run commands");
      assert.equal(await h.visible("#warning-banner"), true);
    });
  });
}

test("a settings file changed by another program is shown, and looked at again on focus", async () => {
  await env.withPage({ responses: { get_config: { result: registered() }, get_file_changed: { result: true } } }, async (h) => {
    assert.equal(await h.visible("#file-changed-banner"), true);
    assert.equal(
      await h.text("#file-changed-banner"),
      "⚠️ Another program changed Corvane's settings file since Corvane saved it. The choices shown here apply until Corvane restarts; after that, the file's."
    );
    await h.setResponse("get_file_changed", { result: false });
    await h.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await h.page.waitForFunction(() => !document.getElementById("file-changed-banner").classList.contains("visible"));
  });
});

test("an unchanged settings file shows no banner", async () => {
  await env.withPage({ responses: { get_config: { result: registered() }, get_file_changed: { result: false } } }, async (h) => {
    assert.equal(await h.visible("#file-changed-banner"), false);
  });
});
