// Layout at the desktop's text scales 1, 1.5 and 2 (nothing overlaps, leaves the window or is
// cut), text contrast computed from the computed styles, focus rings, reduced motion and the
// sign of new activity below the fold. Screenshots of each state go to the artifacts folder.

import { test, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { pageSuite, registered, LOAD_TIME, ARTIFACTS_DIR } from "./harness.mjs";

const LAYOUT_PROBE = await fs.readFile(new URL("./layout_probe.js", import.meta.url), "utf8");

const env = pageSuite({ showScrollbars: true });
const SCALES = [1, 1.5, 2];

before(async () => {
  await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
});

const shot = (h, name) => h.page.screenshot({ path: path.join(ARTIFACTS_DIR, name), animations: "disabled" });

function ts(secondsAgo) {
  return new Date(LOAD_TIME - secondsAgo * 1000).toISOString().replace("Z", "+00:00");
}

const LONG_USER = "a-rather-long-user-name-that-does-not-fit";
const BUSY = {
  responses: {
    get_config: {
      result: registered({ username: LONG_USER, tool_auth_modes: { desktop_control: "pre_authorized" } }),
    },
    get_session_tools: { result: ["write_file"] },
    set_tool_auth_mode: { error: "write failed: No space left on device" },
  },
};

// The main screen with as much shown as one connection state allows: connected, a session
// tool, a failed save, the banner, failed and successful calls; or, not connected, the
// connection problem instead of the session tool.
async function busyMainScreen(h, { connected = true } = {}) {
  h.allowConsoleError(/^Failed to save auth mode:/);
  if (connected) {
    await h.emit("connection-status", "connected");
  } else {
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", {
      error: "registration request failed: connect: Connection refused",
      retry_in_ms: 16000,
    });
  }
  await h.click("#auth-shell_exec [data-mode=disabled]");
  await h.emit("tool-called", { tool: "write_file", summary: "~/notes/todo.txt", ok: true, ts: ts(75) });
  await h.emit("tool-called", {
    tool: "shell_exec",
    summary: "ls -la ~/Downloads",
    ok: false,
    error: "'shell_exec' is not enabled for this session. Ask the AI to call enable_tool first.",
    ts: ts(9),
  });
  await h.emit("tool-called", { tool: "screenshot", summary: "", ok: true, ts: ts(2) });
}

async function assertLaidOut(h, what) {
  assert.deepEqual(await h.page.evaluate(`(${LAYOUT_PROBE})()`), [], what);
  const doc = await h.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.equal(doc[0], doc[1], `${what}: the document does not scroll sideways`);
}

for (const scale of SCALES) {
  test(`text scale ${scale}: setup screen, before and after a failure`, async () => {
    await env.withPage({ textScale: scale, responses: { register_device: { error: "registration request failed: connect: Connection refused" } } }, async (h) => {
      assert.equal(await h.page.evaluate(() => innerWidth), Math.round(380 / scale), "the text scale applies");
      await shot(h, `scale-${scale}-setup.png`);
      await assertLaidOut(h, "setup");
      await h.click("#register-btn");
      await shot(h, `scale-${scale}-setup-failed.png`);
      assert.equal(await h.visible("#setup-hint"), true);
      await assertLaidOut(h, "setup, failed");
    });
  });

  for (const connected of [true, false]) {
    const state = connected ? "connected" : "disconnected";
    test(`text scale ${scale}: main screen, ${state}, with every state it can show`, async () => {
      await env.withPage({ ...BUSY, textScale: scale }, async (h) => {
        await busyMainScreen(h, { connected });
        await shot(h, `scale-${scale}-main-${state}-top.png`);
        const shown = connected ? ["#session-write_file"] : ["#connection-detail"];
        for (const id of [...shown, "#note-shell_exec", "#warning-banner"]) assert.equal(await h.visible(id), true, id);
        await assertLaidOut(h, "main, top");
        // The whole endpoint address is readable: every line of it inside the card.
        const address = await h.page.$eval("#endpoint-url", (el) => {
          const card = el.closest(".endpoint-card").getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(el);
          const inside = [...range.getClientRects()].every((r) => r.left >= card.left && r.right <= card.right);
          return [el.textContent, inside, getComputedStyle(el).textOverflow];
        });
        assert.deepEqual(address, [`https://${LONG_USER}.relay.test:8443/mcp`, true, "clip"]);
        await h.page.$eval(".app-main", (el) => {
          el.scrollTop = el.scrollHeight;
        });
        await shot(h, `scale-${scale}-main-${state}-bottom.png`);
        await assertLaidOut(h, "main, bottom");
      });
    });
  }
}

// ---------- Contrast ----------

// WCAG contrast of every visible text against what is painted behind it, from computed styles:
// the text colour and the background colours of the element and its ancestors, each group's
// opacity applied as the browser composites it, over the opaque page background.
function contrastFailures(minimum) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, bottom) => {
    const a = top[3] + bottom[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map((i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a).concat(a);
  };
  const painted = (el, start) => {
    let colour = start;
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      colour = over(colour, parse(style.backgroundColor));
      colour = [colour[0], colour[1], colour[2], colour[3] * Number(style.opacity)];
    }
    return over(colour, [13, 17, 23, 1]);
  };
  const luminance = ([r, g, b]) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const failures = [];
  const screen = document.querySelector(".screen:not([hidden])");
  const walker = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    const el = node.parentElement;
    const text = node.textContent.trim();
    // A disabled control is exempt (WCAG 1.4.3); emoji draw in their own colours.
    if (!text || /^\p{Extended_Pictographic}\uFE0F?$/u.test(text)) continue;
    if (!el.checkVisibility({ visibilityProperty: true }) || el.closest(":disabled")) continue;
    const fg = luminance(painted(el, parse(getComputedStyle(el).color)));
    const bg = luminance(painted(el, [0, 0, 0, 0]));
    const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    if (ratio < minimum) failures.push(`${el.id || el.className}: "${text.slice(0, 30)}" ${ratio.toFixed(2)}:1`);
  }
  return failures;
}

test("every text on the setup screen has contrast of at least 4.5:1, the failure included", async () => {
  await env.withPage({ responses: { register_device: { error: "timed out" } } }, async (h) => {
    assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), []);
    await h.click("#register-btn");
    assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), []);
  });
});

test("every text on the main screen has contrast of at least 4.5:1 in every state", async () => {
  await env.withPage(BUSY, async (h) => {
    await busyMainScreen(h);
    h.dialogAnswer = "accept";
    await h.setResponse("set_tool_auth_mode", { result: null });
    await h.click("#auth-write_file [data-mode=require_enable]");
    await h.emit("tool-enabled", { tool: "shell_exec" }); // "✓ Active"
    assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), []);
    // Each mode's tint, and a button under the pointer.
    for (const mode of ["disabled", "pre_authorized"]) {
      await h.click(`#auth-write_file [data-mode=${mode}]`);
      assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), [], mode);
    }
    await h.page.hover("#auth-shell_exec [data-mode=pre_authorized]");
    await h.page.hover("#help-link");
    assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), [], "hovered");
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", { error: "connect: Connection refused", retry_in_ms: 4000 });
    assert.deepEqual(await h.page.evaluate(contrastFailures, 4.5), [], "connection problem");
  });
});

// High contrast: asked for by the desktop's media query or by a high-contrast GTK theme (which
// the program passes on); every text then reaches 7:1, nothing is dimmed.
for (const [how, setup] of [
  ["prefers-contrast: more", { moreContrast: true }],
  ["a high-contrast GTK theme", { desktop: { highContrast: true } }],
]) {
  test(`${how}: every text has contrast of at least 7:1, on both screens and in every state`, async () => {
    await env.withPage({ ...setup, responses: { register_device: { error: "connect: Connection refused" } } }, async (h) => {
      assert.equal(await h.page.evaluate(() => document.documentElement.classList.contains("high-contrast")), true);
      await h.click("#register-btn");
      assert.deepEqual(await h.page.evaluate(contrastFailures, 7), [], "setup, failed");
      await shot(h, `high-contrast-setup-failed${setup.desktop ? "-gtk" : ""}.png`);
    });
    await env.withPage({ ...BUSY, ...setup }, async (h) => {
      await busyMainScreen(h, { connected: false });
      await h.emit("tool-enabled", { tool: "shell_exec" });
      assert.deepEqual(await h.page.evaluate(contrastFailures, 7), [], "main");
      await shot(h, `high-contrast-main${setup.desktop ? "-gtk" : ""}.png`);
      await h.page.$eval(".app-main", (el) => {
        el.scrollTop = el.scrollHeight;
      });
      assert.deepEqual(await h.page.evaluate(contrastFailures, 7), [], "main, scrolled");
      await shot(h, `high-contrast-main-bottom${setup.desktop ? "-gtk" : ""}.png`);
      const ring = await h.page.evaluate(() => {
        const button = document.querySelector('#auth-desktop_control [data-mode="pre_authorized"]');
        button.focus({ focusVisible: true });
        const style = getComputedStyle(button);
        return [style.outlineStyle, style.outlineWidth, style.outlineColor];
      });
      assert.deepEqual(ring, ["solid", "3px", "rgb(255, 255, 255)"], "the active button's focus ring");
    });
  });
}

test("without either, the page keeps its own colours", async () => {
  await env.withPage({ desktop: { highContrast: false } }, async (h) => {
    assert.equal(await h.page.evaluate(() => document.documentElement.classList.contains("high-contrast")), false);
  });
});

test("the mode buttons' text is larger than 0.7rem", async () => {
  await env.withPage(BUSY, async (h) => {
    const sizes = await h.page.$$eval(".auth-control button", (els) => els.map((e) => parseFloat(getComputedStyle(e).fontSize)));
    const rem = await h.page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
    assert.ok(sizes.every((px) => px > 0.7 * rem), sizes.join(", "));
  });
});

test("the measure catches low contrast: the former version label, times and failed rows", async () => {
  await env.withPage(BUSY, async (h) => {
    await busyMainScreen(h);
    await h.page.evaluate(() => {
      document.getElementById("version-label").style.color = "#30363d";
      document.querySelector(".activity-time").style.opacity = "0.6";
      document.querySelector(".activity-error").style.opacity = "0.5";
    });
    const failures = await h.page.evaluate(contrastFailures, 4.5);
    assert.equal(failures.filter((f) => f.startsWith("version-label") && f.endsWith(" 1.55:1")).length, 1, failures.join("\n"));
    assert.ok(failures.some((f) => f.startsWith("activity-time")), failures.join("\n"));
    assert.ok(failures.some((f) => f.startsWith("activity-failure")), failures.join("\n"));
  });
});

// ---------- Focus ----------

const focusRing = () => {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const s = getComputedStyle(e);
  return {
    name: e.id || `${e.closest("[id]").id} ${e.textContent}`,
    ring: [s.outlineStyle, parseFloat(s.outlineWidth) >= 2, s.outlineColor],
  };
};
const RING = ["solid", true, "rgb(88, 166, 255)"];

test("keyboard focus reaches every control and each shows a focus ring", async () => {
  await env.withPage(BUSY, async (h) => {
    await busyMainScreen(h);
    const expected = await h.page.$$eval("#main-screen button:not(#activity-notice)", (els) =>
      els.filter((e) => e.checkVisibility() && !e.disabled).map((e) => e.id || `${e.closest("[id]").id} ${e.textContent}`)
    );
    // Tab goes round from wherever focus is, through the document's end and back to its start.
    const reached = [];
    for (let i = 0; i < 3 * expected.length && reached.length < expected.length; i++) {
      await h.page.keyboard.press("Tab");
      const focus = await h.page.evaluate(focusRing);
      if (focus === null) continue;
      assert.deepEqual(focus.ring, RING, focus.name);
      // The new-activity sign may be reached too, before tabbing scrolls the log into view.
      if (focus.name !== "activity-notice" && !reached.includes(focus.name)) reached.push(focus.name);
    }
    assert.deepEqual([...reached].sort(), [...expected].sort());

    // The new-activity sign, which goes away once the row is in view (as tabbing scrolls).
    await h.page.$eval(".app-main", (el) => {
      el.scrollTop = 0;
    });
    await h.emit("tool-called", { tool: "read_file", summary: "/etc/hostname", ok: true, ts: ts(1) });
    await h.page.focus("#activity-notice");
    assert.deepEqual(await h.page.evaluate(focusRing), { name: "activity-notice", ring: RING });
  });
});

test("keyboard focus on the setup screen shows a focus ring", async () => {
  await env.withPage({}, async (h) => {
    await h.page.keyboard.press("Tab");
    assert.deepEqual(await h.page.evaluate(focusRing), { name: "register-btn", ring: RING });
  });
});

// ---------- Motion ----------

for (const [reducedMotion, animations] of [
  [false, ["pulse"]],
  [true, []],
]) {
  test(`the connecting dot ${reducedMotion ? "stays still under" : "pulses without"} prefers-reduced-motion`, async () => {
    await env.withPage({ responses: { get_config: { result: registered() } }, reducedMotion }, async (h) => {
      await h.emit("connection-status", "connecting");
      const running = await h.page.$eval("#status-dot", (el) => {
        for (const a of el.getAnimations()) if (a instanceof CSSTransition) a.finish();
        return el.getAnimations().map((a) => a.animationName);
      });
      assert.deepEqual(running, animations);
      assert.equal(await h.page.$eval("#status-dot", (el) => getComputedStyle(el).backgroundColor), "rgb(210, 153, 34)");
    });
  });
}

// ---------- New activity below the fold ----------

const newestRowInView = (h) =>
  h.page.evaluate(() => {
    const area = document.querySelector(".app-main").getBoundingClientRect();
    const row = document.querySelector("#activity-list .activity-item").getBoundingClientRect();
    return row.top >= area.top && row.bottom <= area.bottom;
  });

for (const scale of SCALES) {
  test(`text scale ${scale}: a new entry out of view brings up a sign, which leads to it`, async () => {
    await env.withPage({ ...BUSY, textScale: scale }, async (h) => {
      await busyMainScreen(h);
      await h.page.$eval(".app-main", (el) => {
        el.scrollTop = 0;
      });
      await h.emit("tool-called", { tool: "read_file", summary: "/etc/hostname", ok: true, ts: ts(0) });
      assert.equal(await newestRowInView(h), false, "the log is below the fold");
      assert.equal(await h.visible("#activity-notice"), true);
      const sign = await h.page.$eval("#activity-notice", (el) => {
        const r = el.getBoundingClientRect();
        return [el.textContent, r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth];
      });
      assert.deepEqual(sign, ["New activity ↓", true]);
      // At every scroll position of the main area, nothing but the sign itself is under it.
      const covered = await h.page.evaluate(() => {
        const area = document.querySelector(".app-main");
        const notice = document.getElementById("activity-notice");
        const found = [];
        for (let top = 0; ; top += 8) {
          area.scrollTop = top;
          const r = notice.getBoundingClientRect();
          for (let x = r.left + 1; x < r.right; x += 6) {
            for (const y of [r.top + 1, r.top + r.height / 2, r.bottom - 1]) {
              for (const el of document.elementsFromPoint(x, y)) {
                if (el === notice || el.contains(notice)) continue;
                found.push(`${el.tagName}.${el.className} at scroll ${area.scrollTop}`);
              }
            }
          }
          if (area.scrollTop + area.clientHeight >= area.scrollHeight) break;
        }
        area.scrollTop = 0;
        return [...new Set(found)];
      });
      assert.deepEqual(covered, [], "the sign covers nothing");
      await shot(h, `scale-${scale}-new-activity.png`);
      await h.click("#activity-notice");
      assert.equal(await newestRowInView(h), true);
      assert.equal(await h.visible("#activity-notice"), false);
    });
  });
}

test("scrolling to the new row removes the sign; a row arriving in view shows none", async () => {
  await env.withPage({ ...BUSY, textScale: 1.5 }, async (h) => {
    await busyMainScreen(h);
    await h.page.$eval(".app-main", (el) => {
      el.scrollTop = 0;
    });
    await h.emit("tool-called", { tool: "read_file", summary: "a", ok: true, ts: ts(0) });
    assert.equal(await h.visible("#activity-notice"), true);
    await h.page.$eval("#activity-title", (el) => el.scrollIntoView());
    await h.page.waitForFunction(() => document.getElementById("activity-notice").hidden);
    await h.emit("tool-called", { tool: "read_file", summary: "b", ok: true, ts: ts(0) });
    assert.equal(await h.visible("#activity-notice"), false);
  });
});

// ---------- Screenshots of each state ----------

test("screenshots: setup, main, session on, failed save, connection problem", async () => {
  await env.withPage({}, async (h) => {
    await shot(h, "state-setup.png");
  });
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    await h.emit("connection-status", "connected");
    await h.page.$eval("#status-dot", (el) => el.getAnimations().forEach((a) => a.finish()));
    await shot(h, "state-main.png");
    await h.emit("tool-enabled", { tool: "shell_exec" });
    await h.advance(3000);
    await h.page.$eval("#session-shell_exec", (el) => el.scrollIntoView({ block: "center" }));
    await shot(h, "state-session-enabled.png");
  });
  await env.withPage(
    { responses: { get_config: { result: registered({ tool_auth_modes: { write_file: "pre_authorized" } }) }, set_tool_auth_mode: { error: "write failed: No space left on device" } } },
    async (h) => {
      h.allowConsoleError(/^Failed to save auth mode:/);
      await h.click("#auth-write_file [data-mode=disabled]");
      await shot(h, "state-failed-save.png");
    }
  );
  await env.withPage({ responses: { get_config: { result: registered() } } }, async (h) => {
    await h.emit("connection-status", "disconnected");
    await h.emit("connection-detail", { error: "connect: Connection refused", retry_in_ms: 8000 });
    await shot(h, "state-connection-detail.png");
  });
});
