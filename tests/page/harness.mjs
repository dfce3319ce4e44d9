// Test harness for the window page: a loopback HTTP server that serves ui/ with the same
// Content-Security-Policy as the shell, Debian's Chromium driven by playwright-core, and a stub of
// the page bridge (window.__CORVANE__) that records every call and lets a test answer commands
// and emit events.

import { after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, "../../ui");
// Screenshots to look at: under the build's artifacts folder when CTest runs the tests.
export const ARTIFACTS_DIR = process.env.CORVANE_ARTIFACTS
  ? path.join(process.env.CORVANE_ARTIFACTS, "page")
  : path.join(here, "artifacts");

export const RELAY_HOST = "relay.test:8443";
export const CSP = "default-src 'self'";

// A fixed, paused fake clock: the page loads at exactly this instant.
export const LOAD_TIME = Date.UTC(2026, 5, 1, 12, 0, 0);

export const REGISTERED = Object.freeze({
  device_id: "0b7c8f8e-6f43-4d5e-9a43-2a1b7c9d0e11",
  username: "alice",
  token: "tok+/=en",
  plan: "free",
  tool_auth_modes: {},
  enabled_tools: [],
});

export function registered(overrides = {}) {
  return { ...structuredClone(REGISTERED), ...overrides };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

const BUILD_CONFIG = `window.CORVANE_BUILD = { relayHost: ${JSON.stringify(RELAY_HOST)}, version: "0.1.0" };\n`;

// Serves ui/ plus a test build-config.js on 127.0.0.1 at an ephemeral port. Every response
// carries the CSP header, so anything inline or external shows up as a violation.
export async function startServer() {
  const unexpected = [];
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    res.setHeader("Content-Security-Policy", CSP);
    res.setHeader("Cache-Control", "no-store");
    if (name === "build-config.js") {
      res.setHeader("Content-Type", TYPES[".js"]);
      res.end(BUILD_CONFIG);
      return;
    }
    if (name === "favicon.ico") {
      res.statusCode = 204; // requested by the browser itself, not by the page
      res.end();
      return;
    }
    if (!/^[a-z0-9_-]+\.(html|js|css)$/.test(name)) {
      unexpected.push(req.url);
      res.statusCode = 404;
      res.end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(UI_DIR, name));
      res.setHeader("Content-Type", TYPES[path.extname(name)]);
      res.end(body);
    } catch {
      unexpected.push(req.url);
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    unexpected,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// `showScrollbars` drops Playwright's --hide-scrollbars so screenshots show what a person sees.
export async function launchBrowser({ showScrollbars = false } = {}) {
  return chromium.launch({
    ignoreDefaultArgs: showScrollbars ? ["--hide-scrollbars"] : [],
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Playwright adds --no-sandbox itself unless chromiumSandbox is set; the sandbox cannot
    // start as root, so ask for it only when not root.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before main.js. `setup.responses` maps a command name to
//   {result: value} | {error: value} (rejects with the value) | {errorMessage: text}
//   (rejects with an Error) | {manual: true} (stays pending until the test settles it).
// `setup.manualListen` keeps every subscription pending the same way ("listen:<event>").
function installStub(setup) {
  const KNOWN = [
    "get_config",
    "get_config_problem",
    "register_device",
    "set_tool_auth_mode",
    "set_tool_enabled",
    "open_url",
    "end_session_tool",
    "get_session_tools",
    "retry_connection",
    "get_turned_off_tools",
    "allow_session_tool",
    "get_file_changed",
    "get_ai_clients",
    "remove_ai_client",
    "set_address_only",
  ];
  // What the program tells the page of the desktop before its script runs.
  if (setup.desktop) window.CORVANE_DESKTOP = Object.freeze(setup.desktop);
  const calls = [];
  const listeners = {};
  const pending = [];
  const clipboard = [];
  const violations = [];
  const responses = setup.responses || {};
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function answer(response, resolve, reject, pendingName) {
    if (response.manual) pending.push({ name: pendingName, resolve, reject });
    else if ("error" in response) reject(response.error);
    else if ("errorMessage" in response) reject(new Error(response.errorMessage));
    else resolve(copy(response.result));
  }

  window.__stub = {
    calls,
    clipboard,
    violations,
    setResponse(name, response) {
      responses[name] = response;
    },
    pendingNames() {
      return pending.map((p) => p.name);
    },
    // Settles the oldest pending call of that name (the newest with `newest`).
    settle(name, how, value, newest) {
      const i = newest ? pending.findLastIndex((p) => p.name === name) : pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error(`nothing pending for ${name}`);
      const [p] = pending.splice(i, 1);
      if (how === "resolve") p.resolve(name.startsWith("listen:") ? () => {} : copy(value));
      else if (how === "rejectError") p.reject(new Error(value));
      else p.reject(value);
    },
    emit(name, payload) {
      for (const handler of listeners[name] || []) handler(copy(payload));
    },
  };

  window.__CORVANE__ = {
    invoke(name, args) {
      calls.push({ kind: "invoke", name, args: copy(args) });
      return new Promise((resolve, reject) => {
        if (!KNOWN.includes(name)) {
          reject(`unknown command: ${name}`);
          return;
        }
        answer(responses[name] || { result: null }, resolve, reject, name);
      });
    },
    listen(name, handler) {
      calls.push({ kind: "listen", name });
      (listeners[name] ||= []).push(handler);
      return new Promise((resolve, reject) => {
        const unlisten = () => {
          listeners[name] = listeners[name].filter((h) => h !== handler);
        };
        if (setup.manualListen) pending.push({ name: `listen:${name}`, resolve, reject });
        else resolve(unlisten);
      });
    },
  };

  if (!setup.realClipboard) {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText(text) {
          clipboard.push(text);
          return setup.clipboardFails
            ? Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"))
            : Promise.resolve();
        },
      },
    });
  }
}

// One page in a fresh browser context. Collects console messages, page errors, CSP violations
// and dialogs; `check()` fails on anything the test did not declare as expected.
// `setup.textScale` is the desktop's text scale (GDK_DPI_SCALE) as WebKitGTK applies it in the
// real window: as a page zoom, so the 380 x 560 window lays the page out in 380/scale x
// 560/scale CSS pixels (innerWidth 190 at 2), each drawn with scale device pixels.
// `setup.reducedMotion` emulates prefers-reduced-motion: reduce, `setup.moreContrast`
// prefers-contrast: more; `setup.desktop` is what the program says of the desktop.
export class PageHarness {
  static async open(browser, server, setup = {}) {
    const scale = setup.textScale || 1;
    const window = setup.viewport || { width: 380, height: 560 };
    const context = await browser.newContext({
      viewport: { width: Math.round(window.width / scale), height: Math.round(window.height / scale) },
      deviceScaleFactor: (setup.deviceScaleFactor || 1) * scale,
      reducedMotion: setup.reducedMotion ? "reduce" : "no-preference",
      contrast: setup.moreContrast ? "more" : "no-preference",
    });
    if (setup.realClipboard) {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], {
        origin: new URL(server.url).origin,
      });
    }
    const page = await context.newPage();
    const h = new PageHarness(context, page, server);
    await page.addInitScript(installStub, setup);
    // The installed clock runs until it is paused: started an hour early, it cannot have passed
    // the load time by then, however long a loaded machine takes between the two calls.
    await page.clock.install({ time: LOAD_TIME - 3600 * 1000 });
    await page.clock.pauseAt(LOAD_TIME);
    await page.goto(server.url);
    if (setup.waitForBoot !== false) await h.settled();
    return h;
  }

  constructor(context, page, server) {
    this.context = context;
    this.page = page;
    this.server = server;
    this.console = [];
    this.pageErrors = [];
    this.dialogs = [];
    this.allowedConsole = [];
    this.dialogAnswer = "dismiss";
    this.requests = [];
    page.on("request", (req) => this.requests.push(req.url()));
    page.on("console", (msg) => this.console.push({ type: msg.type(), text: msg.text() }));
    page.on("pageerror", (err) => this.pageErrors.push(String(err)));
    page.on("dialog", async (dialog) => {
      this.dialogs.push({ type: dialog.type(), message: dialog.message() });
      if (this.dialogAnswer === "accept") await dialog.accept();
      else await dialog.dismiss();
    });
  }

  // Lets pending promise reactions run: two round trips through the page's task queue.
  async settled() {
    for (let i = 0; i < 3; i++) await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  calls() {
    return this.page.evaluate(() => window.__stub.calls);
  }

  async invokes(name) {
    return (await this.calls()).filter((c) => c.kind === "invoke" && (!name || c.name === name));
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
    await this.settled();
  }

  async settle(name, how, value) {
    await this.page.evaluate(([n, h, v]) => window.__stub.settle(n, h, v), [name, how, value]);
    await this.settled();
  }

  setResponse(name, response) {
    return this.page.evaluate(([n, s]) => window.__stub.setResponse(n, s), [name, response]);
  }

  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settled();
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settled();
  }

  text(selector) {
    return this.page.textContent(selector);
  }

  attr(selector, name) {
    return this.page.getAttribute(selector, name);
  }

  classes(selector) {
    return this.page.$eval(selector, (el) => [...el.classList]);
  }

  visible(selector) {
    return this.page.isVisible(selector);
  }

  consoleErrors() {
    return this.console.filter((m) => m.type === "error").map((m) => m.text);
  }

  allowConsoleError(pattern) {
    this.allowedConsole.push(pattern);
  }

  async check() {
    const violations = await this.page.evaluate(() => window.__stub.violations);
    assert.deepEqual(violations, [], "Content-Security-Policy violations");
    assert.deepEqual(this.pageErrors, [], "uncaught page errors");
    const stray = this.consoleErrors().filter((t) => !this.allowedConsole.some((p) => p.test(t)));
    assert.deepEqual(stray, [], "unexpected console errors");
    assert.deepEqual(this.server.unexpected, [], "requests for files the page does not have");
  }

  async close() {
    await this.context.close();
  }
}

// Shared browser and server for one test file; `withPage` opens a page, runs the body, checks
// the page stayed clean and closes it.
export function pageSuite(browserOptions) {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser(browserOptions);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.withPage = async (setup, body) => {
    const h = await PageHarness.open(env.browser, env.server, setup);
    try {
      await body(h);
      await h.check();
    } finally {
      await h.close();
    }
  };
  return env;
}
