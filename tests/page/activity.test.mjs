// The activity log: entries from "tool-called", newest first, at most 20, with relative times.

import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, registered, LOAD_TIME } from "./harness.mjs";

const env = pageSuite();
const REGISTERED_SETUP = { responses: { get_config: { result: registered() } } };

// RFC 3339 as the program writes it: fraction of 0, 3, 6 or 9 digits, offset +00:00.
function rfc3339(ms, fraction = "") {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, "") + fraction + "+00:00";
}

function called(tool, summary, ts, ok = true) {
  return ok ? { tool, summary, ok, ts } : { tool, summary, ok, error: "refused", ts };
}

const rows = (h) =>
  h.page.$$eval("#activity-log .activity-item", (items) =>
    items.map((el) => ({
      tool: el.querySelector(".activity-tool").textContent,
      summary: el.querySelector(".activity-summary").textContent,
      time: el.querySelector(".activity-time").textContent,
      failed: el.classList.contains("activity-error"),
    }))
  );

test("relative times at the boundaries", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    const cases = [
      [0, "now"],
      [4, "now"],
      [5, "5s"],
      [59, "59s"],
      [60, "1m"],
      [3599, "59m"],
      [3600, "1h"],
      [90000, "25h"],
      [-120, "now"], // a time stamp in the future
    ];
    for (const [age] of cases) await h.emit("tool-called", called("read_file", `${age}`, rfc3339(LOAD_TIME - age * 1000)));
    const shown = Object.fromEntries((await rows(h)).map((r) => [r.summary, r.time]));
    assert.deepEqual(shown, Object.fromEntries(cases.map(([age, text]) => [`${age}`, text])));
  });
});

test("fractions of 3, 6 and 9 digits and other offsets are read", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    const base = LOAD_TIME - 60000;
    const cases = [
      ["plain", rfc3339(base), "1m"],
      ["millis", rfc3339(base, ".250"), "59s"], // 59.75 s, rounded down
      ["micros", rfc3339(base, ".000001"), "59s"],
      ["nanos", rfc3339(base - 1000, ".999999999"), "1m"],
      ["zulu", new Date(base).toISOString(), "1m"],
      ["offset", "2026-06-01T13:59:00+02:00", "1m"],
      ["garbage", "yesterday-ish", ""],
    ];
    for (const [name, ts] of cases) await h.emit("tool-called", called("read_file", name, ts));
    const shown = Object.fromEntries((await rows(h)).map((r) => [r.summary, r.time]));
    assert.deepEqual(shown, Object.fromEntries(cases.map(([name, , text]) => [name, text])));
  });
});

test("times are refreshed every 30 s counted from page load", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.advance(10000);
    await h.emit("tool-called", called("screenshot", "", rfc3339(LOAD_TIME + 10000)));
    assert.equal((await rows(h))[0].time, "now");

    await h.advance(19999); // 29.999 s after load: no refresh yet
    assert.equal((await rows(h))[0].time, "now");
    await h.advance(1); // 30 s after load
    assert.equal((await rows(h))[0].time, "20s");
    await h.advance(30000);
    assert.equal((await rows(h))[0].time, "50s");
    await h.advance(30000);
    assert.equal((await rows(h))[0].time, "1m");
  });
});

test("the log keeps the newest 20 entries, newest first", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    for (let i = 1; i <= 21; i++) {
      await h.emit("tool-called", called(`tool_${i}`, `call ${i}`, rfc3339(LOAD_TIME)));
    }
    const shown = await rows(h);
    assert.equal(shown.length, 20);
    assert.deepEqual(
      shown.map((r) => r.tool),
      Array.from({ length: 20 }, (_, i) => `tool_${21 - i}`)
    );
    assert.equal(await h.visible("#activity-empty"), false);
  });
});

test("the empty notice shows until the first entry", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    assert.equal(await h.visible("#activity-empty"), true);
    assert.deepEqual(await rows(h), []);
    await h.emit("tool-called", called("screenshot", "", rfc3339(LOAD_TIME)));
    assert.equal(await h.visible("#activity-empty"), false);
    assert.equal((await rows(h)).length, 1);
  });
});

test("markup in payloads is shown literally", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.emit("tool-called", called("<i>tool</i>", "<b>x</b> & <img src=x>", rfc3339(LOAD_TIME)));
    assert.deepEqual(await rows(h), [{ tool: "<i>tool</i>", summary: "<b>x</b> & <img src=x>", time: "now", failed: false }]);
    const elements = await h.page.$$eval("#activity-log b, #activity-log i, #activity-log img", (els) => els.length);
    assert.equal(elements, 0);
  });
});

test("a failed call says why, in colours that keep 4.5:1, and its tool name takes the warning colour", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.emit("tool-called", called("shell_exec", "rm -rf /tmp/x", rfc3339(LOAD_TIME), false));
    await h.emit("tool-called", called("read_file", "/etc/hostname", rfc3339(LOAD_TIME)));
    assert.deepEqual(
      (await rows(h)).map((r) => [r.tool, r.failed]),
      [
        ["read_file", false],
        ["shell_exec", true],
      ]
    );
    const style = await h.page.$$eval("#activity-log .activity-item", (items) =>
      items.map((el) => [
        getComputedStyle(el).opacity,
        getComputedStyle(el.querySelector(".activity-tool")).color,
        el.querySelector(".activity-failure")?.textContent ?? null,
      ])
    );
    assert.deepEqual(style, [
      ["1", "rgb(88, 166, 255)", null],
      ["1", "rgb(240, 136, 62)", "Failed: refused"],
    ]);
  });
});

test("a failure payload's error text is shown as text; one without a summary shows an empty one", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.emit("tool-called", { tool: "screenshot", ok: false, error: "<i>no display</i>", ts: rfc3339(LOAD_TIME) });
    await h.emit("tool-called", { tool: "screenshot", ok: false, ts: rfc3339(LOAD_TIME) });
    assert.deepEqual((await rows(h)).map((r) => [r.summary, r.failed]), [["", true], ["", true]]);
    assert.deepEqual(await h.page.$$eval(".activity-failure", (els) => els.map((e) => e.textContent)), [
      "Failed: no reason given",
      "Failed: <i>no display</i>",
    ]);
    assert.equal(await h.page.$$eval("#activity-log i", (els) => els.length), 0);
  });
});

test("rows are added one at a time: a new entry leaves the existing row elements in place", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    await h.emit("tool-called", called("screenshot", "first", rfc3339(LOAD_TIME)));
    await h.page.evaluate(() => {
      window.__firstRow = document.querySelector("#activity-log .activity-item");
    });
    await h.emit("tool-called", called("read_file", "second", rfc3339(LOAD_TIME)));
    const same = await h.page.evaluate(() => document.querySelectorAll("#activity-log .activity-item")[1] === window.__firstRow);
    assert.equal(same, true);
  });
});

test("the log fills while the setup screen is shown", async () => {
  await env.withPage({}, async (h) => {
    await h.emit("tool-called", called("screenshot", "", rfc3339(LOAD_TIME)));
    assert.equal((await rows(h)).length, 1);
  });
});

test("a failed or refused call's row says what was asked, a successful one what was done", async () => {
  await env.withPage(REGISTERED_SETUP, async (h) => {
    const cases = [
      // [tool, the program's summary, shown when it failed, shown when it succeeded]
      ["write_file", "wrote ~/hello.txt", "write ~/hello.txt"],
      ["screenshot", "captured screen", "capture the screen"],
      ["get_screen_info", "queried screen info", "query screen info"],
      ["mouse_move", "moved to (10, -3)", "move to (10, -3)"],
      ["keyboard_type", 'typed "wrote it"', 'type "wrote it"'],
      ["enable_tool", "enabled shell_exec", "enable shell_exec"],
      ["disable_tool", "disabled shell_exec", "disable shell_exec"],
      ["read_file", "read ~/notes", "read ~/notes"],
      ["shell_exec", "$ echo wrote", "$ echo wrote"],
      ["mouse_click", "left click", "left click"],
      // Another tool's wording is not rewritten, nor a summary the program did not word so.
      ["some_tool", "wrote x", "wrote x"],
      ["write_file", "?", "?"],
    ];
    // Within the log's 20 rows: each failed, then the ones whose wording changes succeeded.
    const changed = cases.filter(([, summary, asked]) => summary !== asked);
    for (const [tool, summary] of cases) await h.emit("tool-called", called(tool, summary, rfc3339(LOAD_TIME), false));
    for (const [tool, summary] of changed) await h.emit("tool-called", called(tool, summary, rfc3339(LOAD_TIME), true));
    const shown = (await rows(h)).reverse();
    const titles = (await h.page.$$eval("#activity-log .activity-item", (items) => items.map((el) => el.title))).reverse();
    cases.forEach(([tool, , asked], i) => {
      assert.deepEqual([shown[i].summary, titles[i]], [asked, asked], `${tool} failed`);
    });
    changed.forEach(([tool, summary], i) => {
      assert.equal(shown[cases.length + i].summary, summary, `${tool} succeeded`);
    });
  });
});
