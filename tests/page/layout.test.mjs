// Layout at the window's size, 380 x 560 CSS pixels. Screenshots go to artifacts/ to be looked at.

import { test, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { pageSuite, registered, LOAD_TIME, ARTIFACTS_DIR } from "./harness.mjs";

const env = pageSuite({ showScrollbars: true });
const WIDTH = 380;
const HEIGHT = 560;

before(async () => {
  await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
});

const shot = (h, name) => h.page.screenshot({ path: path.join(ARTIFACTS_DIR, name), animations: "disabled" });

function ts(secondsAgo) {
  return new Date(LOAD_TIME - secondsAgo * 1000).toISOString().replace("Z", "+00:00");
}

const SAMPLE_CALLS = [
  { tool: "screenshot", summary: "", ok: true, ts: ts(2) },
  { tool: "read_file", summary: "/home/alice/projects/corvane/README.md", ok: true, ts: ts(75) },
  { tool: "shell_exec", summary: "ls -la ~/Downloads", ok: false, error: "refused", ts: ts(400) },
  { tool: "write_file", summary: "/home/alice/notes/todo.txt", ok: true, ts: ts(7300) },
];

// Elements of the visible screen that stick out of the window to the right or left.
const overflowing = (h) =>
  h.page.evaluate((width) => {
    const screen = document.querySelector(".screen:not([hidden])");
    return [...screen.querySelectorAll("*")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.left < 0 || r.right > width + 0.5);
      })
      .map((el) => el.id || el.className || el.tagName);
  }, WIDTH);

const rect = (h, selector) => h.page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());

test("setup screen fits without a scrollbar", async () => {
  await env.withPage({}, async (h) => {
    const doc = await h.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.deepEqual(doc, [WIDTH, HEIGHT]);
    assert.deepEqual(await overflowing(h), []);
    const icon = await rect(h, ".setup-icon");
    const status = await rect(h, "#setup-status");
    assert.ok(icon.top > 0 && status.bottom < HEIGHT, "content is inside the window");
    assert.ok(Math.abs(icon.top - (HEIGHT - status.bottom)) < 2, "content is centred vertically");
    await shot(h, "setup.png");

    await h.setResponse("register_device", { error: "could not reach the relay at relay.test:8443 (connection refused)" });
    await h.click("#register-btn");
    assert.deepEqual(
      await h.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]),
      [WIDTH, HEIGHT]
    );
    await shot(h, "setup-failed.png");
  });
});

test("a very long registration error scrolls the setup screen instead of cutting it", async () => {
  await env.withPage({ responses: { register_device: { error: "refused: ".repeat(120) } } }, async (h) => {
    await h.click("#register-btn");
    const screen = await h.page.$eval("#setup-screen", (el) => [el.scrollHeight > el.clientHeight, el.scrollTop]);
    assert.deepEqual(screen, [true, 0]);
    assert.ok((await rect(h, ".setup-icon")).top >= 0, "the icon is not pushed above the top");
    assert.deepEqual(await overflowing(h), []);
  });
});

test("main screen, connected, with a few entries", async () => {
  await env.withPage(
    { responses: { get_config: { result: registered({ tool_auth_modes: { write_file: "disabled" } }) } } },
    async (h) => {
      await h.emit("connection-status", "connected");
      for (const call of SAMPLE_CALLS) await h.emit("tool-called", call);
      await h.page.$eval("#status-dot", (el) => el.getAnimations().forEach((a) => a.finish()));
      assert.deepEqual(await overflowing(h), []);
      assert.equal((await rect(h, ".app-header")).top, 0);
      assert.equal((await rect(h, ".app-footer")).bottom, HEIGHT);
      await shot(h, "main-connected.png");
    }
  );
});

test("main screen with 20 entries and the banner: the main area scrolls, header and footer stay", async () => {
  await env.withPage(
    {
      responses: {
        get_config: {
          result: registered({
            username: "a-rather-long-user-name-that-does-not-fit",
            tool_auth_modes: { shell_exec: "pre_authorized", desktop_control: "disabled" },
          }),
        },
      },
    },
    async (h) => {
      await h.emit("connection-status", "connecting");
      for (let i = 0; i < 20; i++) {
        const call = SAMPLE_CALLS[i % SAMPLE_CALLS.length];
        await h.emit("tool-called", { ...call, summary: `${call.summary} #${i + 1}`.trim(), ts: ts(20 - i) });
      }
      await h.emit("tool-enabled", { tool: "write_file" });
      assert.equal(await h.page.$$eval(".activity-item", (els) => els.length), 20);
      assert.equal(await h.visible("#warning-banner"), true);
      assert.deepEqual(await overflowing(h), []);

      const url = await h.page.$eval("#endpoint-url", (el) => [el.scrollWidth <= el.clientWidth, el.getClientRects().length > 0, el.textContent]);
      assert.deepEqual(url, [true, true, "https://a-rather-long-user-name-that-does-not-fit.relay.test:8443/mcp"], "a long address wraps, whole");

      const doc = await h.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
      assert.deepEqual(doc, [WIDTH, HEIGHT], "the document itself never scrolls");
      const main = await h.page.$eval(".app-main", (el) => [el.scrollHeight > el.clientHeight, getComputedStyle(el).overflowY]);
      assert.deepEqual(main, [true, "auto"]);
      assert.equal((await rect(h, ".app-header")).top, 0);
      assert.equal((await rect(h, ".app-footer")).bottom, HEIGHT);
      await shot(h, "main-20-top.png");

      await h.page.$eval("#warning-banner", (el) => el.scrollIntoView({ block: "center" }));
      await shot(h, "main-20-banner.png");

      await h.page.$eval(".app-main", (el) => {
        el.scrollTop = el.scrollHeight;
      });
      const area = await rect(h, ".app-main");
      const last = await rect(h, ".activity-item:last-child");
      assert.ok(last.bottom <= area.bottom && last.top >= area.top, "the oldest entry can be scrolled into view");
      assert.equal((await rect(h, ".app-footer")).bottom, HEIGHT);
      await shot(h, "main-20-bottom.png");
    }
  );
});
