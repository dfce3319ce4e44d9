// Corvane window page.
//
// The page talks to the program only through the bridge the desktop shell defines before this
// script runs: window.__CORVANE__.invoke(name, args) returns a promise of the command's parsed
// JSON result (rejected with the program's error string), and .listen(name, handler) subscribes
// to an event. Events are not queued: one emitted before its subscription is never seen.
//
// Everything received from the program is inserted with textContent, never as markup.

"use strict";

const SENSITIVE_TOOLS = ["write_file", "shell_exec", "desktop_control"];

const MODE_CLASS = {
  disabled: "active-disabled",
  require_enable: "active-require",
  pre_authorized: "active-preauth",
};

const MAX_LOG_ENTRIES = 20;

// Names shown in the "Always on" confirmation; any other tool is named as it is.
const TOOL_LABELS = {
  write_file: "Write files",
  shell_exec: "Run commands",
  desktop_control: "Control mouse & keyboard",
};

const STATUS_TEXT = {
  connected: "Connected",
  connecting: "Connecting…",
  disconnected: "Disconnected",
};

const REGISTERED_DELAY_MS = 800;
const COPIED_MS = 2000;
const CONSENT_FLASH_MS = 3000;
const TIME_REFRESH_MS = 30000;

// Generated at build time (build-config.js): the relay host every address is built from.
const BUILD = window.CORVANE_BUILD || {};
const RELAY_HOST = typeof BUILD.relayHost === "string" ? BUILD.relayHost : "";

// The last AppConfig received from get_config or register_device, or null.
let config = null;

// At most MAX_LOG_ENTRIES entries {tool, summary, ok, ts}, oldest first.
const activityLog = [];

const $ = (id) => document.getElementById(id);

// ---------- Bridge ----------

function invoke(name, args) {
  return window.__CORVANE__.invoke(name, args || {});
}

function listen(name, handler) {
  return window.__CORVANE__.listen(name, handler);
}

// ---------- Addresses ----------

function endpointUrl(username) {
  return "https://" + username + "." + RELAY_HOST + "/mcp";
}

function accountUrl(token) {
  // The token goes in exactly as stored: the relay's account page expects it unencoded.
  return "https://" + RELAY_HOST + "/account?token=" + token;
}

function websiteUrl() {
  return "https://" + RELAY_HOST;
}

function configUsername() {
  return config && typeof config.username === "string" ? config.username : "";
}

function configToken() {
  return config && typeof config.token === "string" ? config.token : "";
}

// ---------- Screens ----------

function showScreen(main) {
  $("setup-screen").hidden = main;
  $("main-screen").hidden = !main;
}

function showMainScreen() {
  showScreen(true);
  setEndpoint(configUsername());
  loadToolStates();
}

// ---------- Boot ----------

// Steps 1 to 4 of the boot: configuration, first screen, status and consent subscriptions.
async function init() {
  config = await invoke("get_config");
  if (configUsername() !== "") {
    showMainScreen();
  } else {
    showScreen(false);
  }
  await listen("connection-status", setStatus);
  await listen("tool-enabled", flashConsent);
}

// ---------- Setup ----------

function errorMessage(err) {
  if (err !== null && err !== undefined && err.message !== undefined) {
    return String(err.message);
  }
  return String(err);
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function register() {
  const button = $("register-btn");
  const status = $("setup-status");
  button.disabled = true;
  status.textContent = "Registering your device…";

  let registered;
  try {
    registered = await invoke("register_device");
  } catch (err) {
    status.textContent = "Registration failed: " + errorMessage(err);
    button.disabled = false;
    return;
  }

  // The button stays disabled: the setup screen is left for good.
  config = registered;
  status.textContent = "Connected! Setting up…";
  await delay(REGISTERED_DELAY_MS);
  showMainScreen();
}

// ---------- Status and endpoint ----------

function setStatus(state) {
  const text = String(state);
  $("status-dot").className = "status-dot " + text;
  $("status-text").textContent = Object.hasOwn(STATUS_TEXT, text) ? STATUS_TEXT[text] : text;
}

function setEndpoint(username) {
  const address = $("endpoint-url");
  address.textContent = username ? endpointUrl(username) : "—";
  // The line may be cut with an ellipsis; the tooltip shows the whole address.
  address.title = username ? endpointUrl(username) : "";
}

async function copyEndpoint() {
  const username = configUsername();
  if (username === "") return;
  try {
    await navigator.clipboard.writeText(endpointUrl(username));
  } catch (err) {
    return; // A failed clipboard write changes nothing visible.
  }
  const button = $("copy-btn");
  button.textContent = "Copied!";
  // Each copy schedules its own reset, so the label never sticks at "Copied!".
  setTimeout(() => {
    button.textContent = "Copy";
  }, COPIED_MS);
}

// ---------- Tool authorisation ----------

function authControl(tool) {
  return $("auth-" + tool);
}

function loadToolStates() {
  const modes = config && typeof config.tool_auth_modes === "object" && config.tool_auth_modes;
  for (const tool of SENSITIVE_TOOLS) {
    // Only "tool_auth_modes" counts here; a tool without an entry shows "Ask me".
    const stored = modes && Object.hasOwn(modes, tool) ? modes[tool] : undefined;
    applyAuthMode(tool, typeof stored === "string" ? stored : "require_enable");
  }
  updateWarningBanner();
}

function applyAuthMode(tool, mode) {
  const control = authControl(tool);
  if (!control) return;
  for (const button of control.querySelectorAll("button")) {
    const active = button.dataset.mode === mode;
    button.classList.remove(...Object.values(MODE_CLASS));
    if (active) button.classList.add(MODE_CLASS[mode]);
    button.setAttribute("aria-pressed", active ? "true" : "false");
  }
}

function confirmAlwaysOn(tool) {
  const name = Object.hasOwn(TOOL_LABELS, tool) ? TOOL_LABELS[tool] : tool;
  return window.confirm(
    'Set "' + name + '" to Always on?\n\n' +
      "The tool will be available to your AI immediately — without a per-session prompt.\n\n" +
      "Only do this if you fully trust your AI assistant and the sessions you run."
  );
}

async function setAuthMode(tool, mode) {
  if (mode === "pre_authorized" && !confirmAlwaysOn(tool)) return;

  // Shown before the program answers; a failed save is logged, not reverted.
  applyAuthMode(tool, mode);
  updateWarningBanner();
  try {
    await invoke("set_tool_auth_mode", { tool, mode });
    config = await invoke("get_config");
  } catch (err) {
    console.error("Failed to save auth mode:", err);
  }
}

function updateWarningBanner() {
  const anyAlwaysOn = SENSITIVE_TOOLS.some((tool) => {
    const control = authControl(tool);
    const button = control && control.querySelector('button[data-mode="pre_authorized"]');
    return button !== null && button.classList.contains(MODE_CLASS.pre_authorized);
  });
  $("warning-banner").classList.toggle("visible", anyAlwaysOn);
}

// "tool-enabled": the AI recorded consent for this connection. The mode itself is unchanged.
function flashConsent(payload) {
  const tool = payload && payload.tool;
  if (typeof tool !== "string") return;
  const control = authControl(tool);
  const button = control && control.querySelector('button[data-mode="require_enable"]');
  if (!button) return;
  button.textContent = "✓ Active";
  setTimeout(() => {
    button.textContent = "Ask me";
  }, CONSENT_FLASH_MS);
}

// ---------- Activity log ----------

async function initActivityLog() {
  await listen("tool-called", addActivity);
}

function addActivity(payload) {
  if (payload === null || typeof payload !== "object") return;
  activityLog.push({
    tool: String(payload.tool ?? ""),
    summary: payload.summary == null ? "" : String(payload.summary),
    ok: payload.ok !== false,
    ts: String(payload.ts ?? ""),
  });
  if (activityLog.length > MAX_LOG_ENTRIES) {
    activityLog.splice(0, activityLog.length - MAX_LOG_ENTRIES);
  }
  renderActivityLog();
}

function renderActivityLog() {
  const log = $("activity-log");
  const empty = $("activity-empty");
  for (const row of log.querySelectorAll(".activity-item")) row.remove();
  if (activityLog.length === 0) {
    empty.hidden = false;
    return;
  }
  empty.hidden = true;

  for (let i = activityLog.length - 1; i >= 0; i--) {
    const entry = activityLog[i];
    const row = document.createElement("div");
    row.className = entry.ok ? "activity-item" : "activity-item activity-error";
    row.dataset.ts = entry.ts;
    row.append(
      cell("activity-tool", entry.tool),
      cell("activity-summary", entry.summary),
      cell("activity-time", formatRelativeTime(entry.ts))
    );
    log.append(row);
  }
}

function cell(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

function refreshActivityTimes() {
  for (const row of document.querySelectorAll("#activity-log .activity-item")) {
    row.querySelector(".activity-time").textContent = formatRelativeTime(row.dataset.ts);
  }
}

// RFC 3339 with any number of fraction digits (the program writes 0, 3, 6 or 9). Parsed here
// because Date.parse is only specified for exactly three fraction digits.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

function parseTimestamp(ts) {
  const m = RFC3339.exec(ts);
  if (!m) return Date.parse(ts);
  const [, year, month, day, hour, minute, second, fraction, zone] = m;
  // Kept as a fraction of a millisecond: 59.999999 s must still read "59s".
  const millis = fraction ? Number("0." + fraction) * 1000 : 0;
  let time = Date.UTC(+year, +month - 1, +day, +hour, +minute, +second) + millis;
  if (zone !== "Z" && zone !== "z") {
    const sign = zone[0] === "-" ? -1 : 1;
    time -= sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60000;
  }
  return time;
}

function formatRelativeTime(ts) {
  const time = parseTimestamp(ts);
  if (Number.isNaN(time)) return "";
  const d = Math.floor((Date.now() - time) / 1000);
  if (d < 5) return "now"; // also a time stamp in the future
  if (d < 60) return d + "s";
  if (d < 3600) return Math.floor(d / 60) + "m";
  return Math.floor(d / 3600) + "h";
}

// ---------- Footer links ----------

function openUrl(url) {
  // A failure to open shows nothing.
  invoke("open_url", { url }).catch(() => {});
}

function openAccountPage() {
  const token = configToken();
  if (token === "") return;
  openUrl(accountUrl(token));
}

function openWebsite() {
  openUrl(websiteUrl());
}

// ---------- Wiring and start ----------

function wireControls() {
  $("register-btn").addEventListener("click", register);
  $("copy-btn").addEventListener("click", copyEndpoint);
  $("account-link").addEventListener("click", openAccountPage);
  $("help-link").addEventListener("click", openWebsite);
  for (const control of document.querySelectorAll(".auth-control")) {
    for (const button of control.querySelectorAll("button")) {
      button.addEventListener("click", () => setAuthMode(control.dataset.tool, button.dataset.mode));
    }
  }
  if (typeof BUILD.version === "string" && BUILD.version !== "") {
    $("version-label").textContent = "v" + BUILD.version;
  }
}

async function boot() {
  try {
    await init();
    await initActivityLog();
  } catch (err) {
    console.error("Corvane page failed to start:", err);
  }
}

wireControls();
// Runs for the page's whole life, from load, whichever screen is shown.
setInterval(refreshActivityTimes, TIME_REFRESH_MS);
boot();
