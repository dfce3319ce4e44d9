// Corvane window page.
//
// The page talks to the program only through the bridge the desktop shell defines before this
// script runs: window.__CORVANE__.invoke(name, args) returns a promise of the command's parsed
// JSON result (rejected with the program's error string), and .listen(name, handler) subscribes
// to an event. Events are not queued: one emitted before its subscription is never seen.
//
// Everything received from the program is inserted with textContent, never as markup.
//
// Each sensitive tool's control shows three things at once: the mode that applies (as the
// program resolves it from the configuration, a legacy "enabled_tools" entry included), whether
// the AI has turned the tool on for the current connection ("On for this session", with "Turn
// off"), and, after a failed save, that the choice was not saved and whether it applies anyway.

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

const MODES = Object.keys(MODE_CLASS);

const REGISTERED_DELAY_MS = 800;
const RETRY_TICK_MS = 1000;
const COPIED_MS = 2000;
const CONSENT_FLASH_MS = 3000;
const TIME_REFRESH_MS = 30000;

// Generated at build time (build-config.js): the relay host every address is built from.
const BUILD = window.CORVANE_BUILD || {};
const RELAY_HOST = typeof BUILD.relayHost === "string" ? BUILD.relayHost : "";

// Set by the program before this script runs: what it knows of the desktop (a high-contrast
// GTK theme).
const DESKTOP = window.CORVANE_DESKTOP || {};

// The last AppConfig received from get_config or register_device, or null.
let config = null;

// At most MAX_LOG_ENTRIES entries {tool, summary, ok, error, ts}, oldest first.
const activityLog = [];

// Sensitive tools the AI turned on for the current relay connection.
const sessionTools = new Set();

// Sensitive tools the user turned off with "Turn off": the AI cannot turn them on again, on
// this connection or a later one, until the user allows it ("Allow again") or Corvane restarts.
const turnedOffTools = new Set();

// The tool whose mode button was given the focus when its session line was hidden, or null.
let parkedFocus = null;

// The last "connection-detail": its text, and when the next attempt is (page clock, ms).
let retryAt = null;
let retryTimer = null;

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

// The boot up to the activity log: configuration, first screen, then the status, consent and
// connection subscriptions. Neither screen is shown until get_config has answered; if it
// fails, the setup screen is. The subscriptions follow get_config at once: the first status
// arrives about 500 ms after the program starts and an event is never replayed.
async function init() {
  try {
    config = await invoke("get_config");
  } catch (err) {
    showScreen(false);
    throw err;
  }
  if (configUsername() !== "") {
    showMainScreen();
  } else {
    showScreen(false);
    // Not awaited: the subscriptions below must follow get_config at once.
    showConfigProblem();
  }
  await listen("connection-status", setStatus);
  await listen("tool-enabled", toolEnabled);
  await listen("tool-disabled", toolDisabled);
  await listen("connection-detail", setConnectionDetail);
  await listen("tool-turned-off", (payload) => setTurnedOff(payload, true));
  await listen("tool-allowed", (payload) => setTurnedOff(payload, false));
}

// Last in the boot: a reloaded page asks which tools are on for the current connection (after
// subscribing, so that no change is missed meanwhile; the answer is added to what the events
// brought). A failure leaves the session state as the events made it.
async function loadSessionTools() {
  if (configUsername() === "") return;
  await loadToolSet("get_session_tools", sessionTools, "Failed to read the tools on for this session:");
  // Then the tools the user turned off, which last beyond a connection.
  await loadToolSet("get_turned_off_tools", turnedOffTools, "Failed to read the tools turned off:");
  renderSessionTools();
}

// Adds the authorisation names a command answers with to set; a failure is logged.
async function loadToolSet(command, set, failure) {
  let tools;
  try {
    tools = await invoke(command);
  } catch (err) {
    console.error(failure, err);
    return;
  }
  if (Array.isArray(tools)) {
    for (const tool of tools) if (typeof tool === "string" && authControl(tool)) set.add(tool);
  }
}

// ---------- Setup ----------

// A settings file that was there at start but could not be used: the setup screen says what is
// wrong with it and where, instead of looking like a first run.
async function showConfigProblem() {
  let problem;
  try {
    problem = await invoke("get_config_problem");
  } catch (err) {
    return;
  }
  if (typeof problem !== "string" || problem === "") return;
  const status = $("setup-status");
  if (status.textContent !== "") return;  // a registration has started meanwhile
  status.textContent = "Your settings could not be used: " + problem;
  status.classList.add("failed");
}


function errorMessage(err) {
  if (err !== null && err !== undefined && err.message !== undefined) {
    return String(err.message);
  }
  return String(err);
}

// A registration refused because the settings could not be saved here never reached the
// network: the hint to check the connection would mislead.
const SAVE_PROBLEM_PREFIX = "Corvane cannot save its settings: ";

// What a failure to register or to connect means for the person at the screen, and what to
// do, from the technical text (kept as it is, under "Details"). The first rule that matches
// wins: a time-out during the TLS handshake is a time-out, not a certificate problem.
const FAILURE_CAUSES = [
  {
    // Refused before the relay was asked: the network is not to blame.
    match: new RegExp("^" + SAVE_PROBLEM_PREFIX),
    text: () => "Nothing was registered: Corvane cannot keep its settings on this computer. Make the place named above writable.",
  },
  {
    match: /timed out|did not answer within/i,
    text: (host) => "The relay " + host + " did not answer in time. Check this computer's network connection, or try again later.",
  },
  {
    match: /resolve|host not found|name or service not known|name resolution/i,
    text: (host) => "This computer cannot find the relay " + host + ". Check that it is online and that its network can look up names.",
  },
  {
    match: /connection refused/i,
    text: (host) => "The relay " + host + " is not accepting connections: it is not running, or a firewall blocks it. Check that the relay is started, or try again later.",
  },
  {
    match: /certificate|verify failed|TLS handshake|SSL routines/i,
    text: (host) =>
      "The relay " + host + " could not prove who it is: its certificate was not accepted. Check that this computer's date and time are right; on a network whose proxy inspects secure connections, ask its administrator.",
  },
  {
    match: /\b429\b|too many requests/i,
    text: (host, wait) =>
      "The relay " + host + " has had too many requests from this network. " +
      (wait === null ? "Wait a minute before trying again." : "Wait " + wait + " s before trying again."),
  },
  {
    match: /\b40[13]\b|unauthori[sz]ed|forbidden/i,
    text: (host) => "The relay " + host + " did not accept this computer's credentials. If this keeps happening, the relay may no longer know this computer.",
  },
  {
    match: /\b5\d\d\b|service unavailable|internal server error|bad gateway/i,
    text: (host) => "The relay " + host + " has a problem of its own right now. Try again in a few minutes.",
  },
  {
    match: /closed the connection|connection to the relay ended|lost the connection|reset by peer|broken pipe|end of stream/i,
    text: (host) => "The connection to the relay " + host + " was cut. Corvane connects again by itself.",
  },
];

function explainFailure(technical) {
  const host = RELAY_HOST;
  const waited = /try again in (\d+) s\b/.exec(technical);
  const wait = waited ? Number(waited[1]) : null;
  for (const cause of FAILURE_CAUSES) if (cause.match.test(technical)) return cause.text(host, wait);
  return "Something went wrong between this computer and the relay " + host + ". Check that this computer is online.";
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function register() {
  const button = $("register-btn");
  const status = $("setup-status");
  button.disabled = true;
  status.textContent = "Registering your device…";
  status.classList.remove("failed");
  $("setup-hint").hidden = true;

  let registered;
  try {
    registered = await invoke("register_device");
  } catch (err) {
    const message = errorMessage(err);
    status.textContent = "Registration failed: " + message;
    status.classList.add("failed");
    $("setup-hint").textContent = explainFailure(message) + " Then press Get started again.";
    $("setup-hint").hidden = false;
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
  if (text === "connected") {
    clearConnectionDetail();
    // Not awaited: the list follows when the relay answers.
    loadClients();
  } else {
    // Only a live connection can ask the relay, and a later one may reach another relay.
    $("clients-section").hidden = true;
    // Consent lasts for one connection: once it is no longer connected, it is gone.
    sessionTools.clear();
    renderSessionTools();
  }
}

// "connection-detail" {error, retry_in_ms}: what went wrong with the last attempt and when the
// next one starts. Shown until the connection is up.
function setConnectionDetail(payload) {
  if (payload === null || typeof payload !== "object") return;
  const wait = Number(payload.retry_in_ms);
  const technical = payload.error == null ? "" : String(payload.error);
  $("detail-cause").textContent = explainFailure(technical);
  $("detail-error").textContent = technical;
  $("detail-more").hidden = technical === "";
  retryAt = Number.isFinite(wait) && wait > 0 ? Date.now() + wait : null;
  $("connection-detail").hidden = false;
  renderRetry();
  clearInterval(retryTimer);
  retryTimer = retryAt === null ? null : setInterval(renderRetry, RETRY_TICK_MS);
}

function renderRetry() {
  const left = retryAt === null ? 0 : Math.ceil((retryAt - Date.now()) / 1000);
  if (left > 0) {
    $("detail-retry").textContent = "Next try in " + left + " s.";
    $("retry-btn").hidden = false;
    return;
  }
  $("detail-retry").textContent = "Trying again now…";
  $("retry-btn").hidden = true;
  clearInterval(retryTimer);
  retryTimer = null;
}

function clearConnectionDetail() {
  clearInterval(retryTimer);
  retryTimer = null;
  retryAt = null;
  $("connection-detail").hidden = true;
  $("detail-cause").textContent = "";
  $("detail-error").textContent = "";
  $("detail-retry").textContent = "";
}

// "Try now": the program starts the next attempt at once; its "connecting" status and, on a
// failure, a new "connection-detail" follow as after any attempt.
async function retryNow() {
  retryAt = null;
  renderRetry();
  try {
    await invoke("retry_connection");
  } catch (err) {
    console.error("Failed to try again:", err);
  }
}

function setEndpoint(username) {
  const address = $("endpoint-url");
  const text = username ? endpointUrl(username) : "—";
  // Shown whole: line breaks are offered after "//", dots, colons and slashes (<wbr>, which adds
  // no text), so a long address wraps at its parts rather than anywhere.
  address.replaceChildren();
  for (const part of text.split(/(?<=[./:])(?!\/)/)) address.append(part, document.createElement("wbr"));
  address.lastChild.remove();
  address.title = username ? text : "";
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

// The mode that applies to a sensitive tool, resolved as the program resolves it: the
// "tool_auth_modes" entry, else "Always on" when the older "enabled_tools" list names the tool,
// else "Ask me". Showing "Ask me" for a listed tool would hide that it runs without consent.
function effectiveMode(tool) {
  const modes = config && typeof config.tool_auth_modes === "object" ? config.tool_auth_modes : null;
  if (modes && Object.hasOwn(modes, tool) && MODES.includes(modes[tool])) return modes[tool];
  const legacy = config && Array.isArray(config.enabled_tools) ? config.enabled_tools : [];
  if (legacy.includes(tool)) return "pre_authorized";
  return "require_enable";
}

function loadToolStates() {
  for (const tool of SENSITIVE_TOOLS) applyAuthMode(tool, effectiveMode(tool));
  updateWarningBanner();
}

function applyAuthMode(tool, mode) {
  const control = authControl(tool);
  if (!control) return;
  control.dataset.mode = mode;
  for (const button of control.querySelectorAll("button")) {
    const active = button.dataset.mode === mode;
    button.classList.remove(...Object.values(MODE_CLASS));
    if (active) button.classList.add(MODE_CLASS[mode]);
    button.setAttribute("aria-pressed", active ? "true" : "false");
  }
  renderSessionTool(tool);
}

// The note under a tool's control: an error text, or null to hide it.
function setToolNote(tool, text) {
  const note = $("note-" + tool);
  if (!note) return;
  note.textContent = text === null ? "" : text;
  note.hidden = text === null;
}

function confirmAlwaysOn(tool) {
  const name = Object.hasOwn(TOOL_LABELS, tool) ? TOOL_LABELS[tool] : tool;
  return window.confirm(
    'Set "' + name + '" to Always on?\n\n' +
      "The tool will be available to your AI immediately — without a per-session prompt.\n\n" +
      "Only do this if you fully trust your AI assistant and the sessions you run."
  );
}

// Shown before the program answers. When the save fails, the page reads the mode that applies
// again from the program and says the choice was not saved: a choice that narrows access
// (towards Off) applies all the same until Corvane restarts; one that widens it does not, and
// the mode the file holds, which is also what applies after a restart, is shown.
async function setAuthMode(tool, mode) {
  if (mode === "pre_authorized" && !confirmAlwaysOn(tool)) return;

  applyAuthMode(tool, mode);
  updateWarningBanner();
  setToolNote(tool, null);
  try {
    await invoke("set_tool_auth_mode", { tool, mode });
  } catch (err) {
    console.error("Failed to save auth mode:", err);
    try {
      config = await invoke("get_config");
    } catch (readErr) {
      // The last configuration read is the best knowledge of the file left.
    }
    const applied = effectiveMode(tool) === mode;
    setToolNote(
      tool,
      "Your choice could not be saved: " +
        errorMessage(err) +
        (applied ? ". It applies until Corvane restarts." : ". The saved setting is shown.")
    );
    applyAuthMode(tool, effectiveMode(tool));
    updateWarningBanner();
    return;
  }
  try {
    config = await invoke("get_config");
  } catch (err) {
    console.error("Failed to save auth mode:", err);
  }
}

// The banner and its short form in the header, which names the tools.
function updateWarningBanner() {
  const alwaysOn = SENSITIVE_TOOLS.filter((tool) => {
    const control = authControl(tool);
    const button = control && control.querySelector('button[data-mode="pre_authorized"]');
    return button !== null && button.classList.contains(MODE_CLASS.pre_authorized);
  });
  $("warning-banner").classList.toggle("visible", alwaysOn.length > 0);
  const note = $("always-on-note");
  note.textContent = alwaysOn.length === 0 ? "" : "⚠️ Always on: " + alwaysOn.map((tool) => TOOL_LABELS[tool]).join(", ");
  note.hidden = alwaysOn.length === 0;
}

// "tool-enabled": the AI recorded consent for this connection. The mode itself is unchanged;
// "Ask me" flashes "✓ Active" and the tool is marked on for this session.
function toolEnabled(payload) {
  const tool = payload && payload.tool;
  if (typeof tool !== "string") return;
  const control = authControl(tool);
  const button = control && control.querySelector('button[data-mode="require_enable"]');
  if (!button) return;
  button.textContent = "✓ Active";
  setTimeout(() => {
    button.textContent = "Ask me";
  }, CONSENT_FLASH_MS);
  sessionTools.add(tool);
  renderSessionTool(tool);
}

// "tool-disabled": the session consent for a tool ended (turned off here or elsewhere).
function toolDisabled(payload) {
  const tool = payload && payload.tool;
  if (typeof tool !== "string" || !sessionTools.delete(tool)) return;
  renderSessionTool(tool);
}

function renderSessionTools() {
  for (const tool of SENSITIVE_TOOLS) renderSessionTool(tool);
}

// "tool-turned-off" / "tool-allowed" {tool}: the user's Turn off, here or in a notification,
// and its end.
function setTurnedOff(payload, off) {
  const tool = payload && payload.tool;
  if (typeof tool !== "string" || !authControl(tool)) return;
  if (off) turnedOffTools.add(tool);
  else turnedOffTools.delete(tool);
  renderSessionTool(tool);
}

// The session line and the turned-off line mean something only while "Ask me" applies: "Off"
// refuses the tool and "Always on" allows it whatever the session holds. The consent itself
// stays, so it shows again when the mode returns to "Ask me". Consent shown wins: the AI can
// only have it after the user allowed the tool again.
function renderSessionTool(tool) {
  const line = $("session-" + tool);
  const offLine = $("off-" + tool);
  const control = authControl(tool);
  if (!line || !offLine || !control) return;
  const asks = control.dataset.mode === "require_enable";
  const showOn = sessionTools.has(tool) && asks;
  const showOff = !showOn && turnedOffTools.has(tool) && asks;
  // A hidden button that had the focus would leave it nowhere: it goes to the line shown in its
  // place, else to the tool's own control, on the mode that applies.
  // The program reports the end of the consent and the Turn off one after the other: a focus
  // parked on the mode in between goes on to "Allow again" when that line appears.
  const modeButton = control.querySelector('button[aria-pressed="true"]');
  const parked = parkedFocus === tool && document.activeElement === modeButton;
  const hadFocus = [line, offLine].some((el) => !el.hidden && el.contains(document.activeElement));
  line.hidden = !showOn;
  offLine.hidden = !showOff;
  if (parked && showOff) {
    parkedFocus = null;
    offLine.querySelector("button").focus();
    return;
  }
  if (!hadFocus || [line, offLine].some((el) => !el.hidden && el.contains(document.activeElement))) return;
  const next = showOn ? line.querySelector("button") : showOff ? offLine.querySelector("button") : modeButton;
  parkedFocus = next === modeButton ? tool : null;
  next?.focus();
}

// "Allow again": the AI may turn the tool on again (it still asks first, in "Ask me").
async function allowSessionTool(tool) {
  setToolNote(tool, null);
  try {
    await invoke("allow_session_tool", { tool });
  } catch (err) {
    console.error("Failed to allow the tool again:", err);
    setToolNote(tool, "Could not allow it again: " + errorMessage(err));
    return;
  }
  turnedOffTools.delete(tool);
  renderSessionTool(tool);
}

async function endSessionTool(tool) {
  setToolNote(tool, null);
  try {
    await invoke("end_session_tool", { tool });
  } catch (err) {
    console.error("Failed to turn off the session tool:", err);
    setToolNote(tool, "Could not turn it off: " + errorMessage(err));
    return;
  }
  sessionTools.delete(tool);
  // The program keeps it off until the user allows it again (its "tool-turned-off" says the
  // same; either may come first).
  turnedOffTools.add(tool);
  renderSessionTool(tool);
}

// ---------- AI clients allowed ----------

// The relay's list, asked for again whenever it may have changed: a connection, a client
// allowed or removed, the window shown again. An answer that was overtaken by a newer request
// is dropped, so that a slow one never brings back a removed client.
let clientsRequest = 0;

async function loadClients() {
  if (configUsername() === "") return;
  const mine = ++clientsRequest;
  let answer;
  try {
    answer = await invoke("get_ai_clients");
  } catch (err) {
    if (mine !== clientsRequest) return;
    console.error("Failed to read the AI clients allowed:", err);
    setClientsNote("Could not read the AI clients allowed: " + errorMessage(err));
    return;
  }
  if (mine !== clientsRequest) return;
  renderClients(answer);
}

function setClientsNote(text) {
  const note = $("clients-note");
  note.textContent = text || "";
  note.hidden = !text;
}

// {available, clients: [{client_id, client_name, client_site, allowed_at, last_used}],
// address_only}. Unavailable (not connected, or a relay that does not ask clients to sign in):
// the section is hidden.
function renderClients(answer) {
  const section = $("clients-section");
  if (!answer || answer.available !== true) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  setClientsNote(null);
  const list = $("clients-list");
  const hadFocus = list.contains(document.activeElement);
  list.replaceChildren();
  const clients = Array.isArray(answer.clients) ? answer.clients : [];
  for (const client of clients) {
    if (!client || typeof client.client_id !== "string") continue;
    list.appendChild(clientRow(client));
  }
  $("clients-empty").hidden = list.children.length > 0;
  const addressOnly = answer.address_only === true;
  $("address-only").checked = addressOnly;
  $("address-only-warning").hidden = !addressOnly;
  // A removed row took the focus with it: it goes to the next row's button, else the switch.
  if (hadFocus && !list.contains(document.activeElement)) {
    (list.querySelector(".btn-remove") || $("address-only")).focus();
  }
}

function clientRow(client) {
  const name = typeof client.client_name === "string" && client.client_name !== "" ? client.client_name : client.client_id;
  const row = document.createElement("li");
  row.className = "client-row";
  row.dataset.clientId = client.client_id;
  const text = document.createElement("div");
  text.className = "client-text";
  text.appendChild(cell("client-name", name));
  if (typeof client.client_site === "string" && client.client_site !== "") {
    text.appendChild(cell("client-site", client.client_site));
  }
  const times = ["Allowed " + formatWhen(client.allowed_at)];
  if (typeof client.last_used === "number" && client.last_used > 0) times.push("last used " + formatWhen(client.last_used));
  text.appendChild(cell("client-times", times.join(", ")));
  row.appendChild(text);
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "btn-remove";
  remove.textContent = "Remove";
  remove.setAttribute("aria-label", "Remove " + name);
  remove.addEventListener("click", () => removeClient(client.client_id, remove));
  row.appendChild(remove);
  return row;
}

// Unix seconds as the window says them: how long ago within a day, the date after that.
function formatWhen(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  const ago = Math.floor(Date.now() / 1000 - seconds);
  if (ago < 60) return "just now";
  if (ago < 3600) return Math.floor(ago / 60) + " min ago";
  if (ago < 86400) return Math.floor(ago / 3600) + " h ago";
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

// "Remove": the relay ends every token of the client at once; the list is read again.
// The button stays focusable while the relay is asked (a disabled one would drop the focus),
// and a second press meanwhile does nothing.
async function removeClient(clientId, button) {
  if (button.getAttribute("aria-disabled") === "true") return;
  setClientsNote(null);
  button.setAttribute("aria-disabled", "true");
  try {
    await invoke("remove_ai_client", { client_id: clientId });
  } catch (err) {
    button.removeAttribute("aria-disabled");
    console.error("Failed to remove the AI client:", err);
    setClientsNote("Could not remove it: " + errorMessage(err));
    return;
  }
  await loadClients();
}

async function setAddressOnly() {
  const box = $("address-only");
  const wanted = box.checked;
  setClientsNote(null);
  let now;
  try {
    now = await invoke("set_address_only", { allowed: wanted });
  } catch (err) {
    box.checked = !wanted;
    $("address-only-warning").hidden = !box.checked;
    console.error("Failed to change the address-only switch:", err);
    setClientsNote("Could not change it: " + errorMessage(err));
    return;
  }
  box.checked = now === true;
  $("address-only-warning").hidden = !box.checked;
}

async function initClients() {
  await listen("ai-clients-changed", loadClients);
  await loadClients();
}

// ---------- Activity log ----------

async function initActivityLog() {
  await listen("tool-called", addActivity);
}

function addActivity(payload) {
  if (payload === null || typeof payload !== "object") return;
  const entry = {
    tool: String(payload.tool ?? ""),
    summary: payload.summary == null ? "" : String(payload.summary),
    ok: payload.ok !== false,
    error: payload.error == null ? "" : String(payload.error),
    ts: String(payload.ts ?? ""),
  };
  activityLog.push(entry);
  if (activityLog.length > MAX_LOG_ENTRIES) {
    activityLog.splice(0, activityLog.length - MAX_LOG_ENTRIES);
  }
  renderActivityLog(entry);
  noticeNewActivity();
}

// Rows are added and removed one at a time, newest first, so the log's live region announces
// only the new row.
function renderActivityLog(added) {
  const list = $("activity-list");
  $("activity-empty").hidden = activityLog.length > 0;
  list.prepend(activityRow(added));
  while (list.children.length > activityLog.length) list.lastElementChild.remove();
}

// The program's summaries say what a call did ("wrote ~/a.txt"). A call that failed or was
// refused did not do it: its row says what was asked ("write ~/a.txt"). Keyed by tool, so that
// only the program's own wording for that tool is rewritten.
const ASKED = {
  write_file: ["wrote ", "write "],
  screenshot: ["captured screen", "capture the screen"],
  get_screen_info: ["queried screen info", "query screen info"],
  mouse_move: ["moved to ", "move to "],
  keyboard_type: ["typed ", "type "],
  enable_tool: ["enabled ", "enable "],
  disable_tool: ["disabled ", "disable "],
};

function shownSummary(entry) {
  if (entry.ok || !Object.hasOwn(ASKED, entry.tool)) return entry.summary;
  const [done, asked] = ASKED[entry.tool];
  return entry.summary.startsWith(done) ? asked + entry.summary.slice(done.length) : entry.summary;
}

function activityRow(entry) {
  const row = document.createElement("li");
  row.setAttribute("role", "listitem");
  row.className = entry.ok ? "activity-item" : "activity-item activity-error";
  row.dataset.ts = entry.ts;
  const summary = shownSummary(entry);
  row.title = summary;
  row.append(
    cell("activity-tool", entry.tool),
    cell("activity-summary", summary),
    cell("activity-time", formatRelativeTime(entry.ts))
  );
  // A failed call says why.
  if (!entry.ok) row.append(cell("activity-failure", "Failed: " + (entry.error || "no reason given")));
  return row;
}

function cell(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

// A new row the user cannot see (the main area is scrolled, or the log is below its fold) is
// announced by a strip below the main area, until the row is seen.
function newestRowVisible() {
  const row = $("activity-list").firstElementChild;
  if (!row) return true;
  const area = document.querySelector(".app-main").getBoundingClientRect();
  const box = row.getBoundingClientRect();
  return box.top >= area.top && box.bottom <= area.bottom;
}

function noticeNewActivity() {
  if ($("main-screen").hidden) return;
  $("activity-notice").hidden = newestRowVisible();
}

function showNewActivity() {
  $("activity-notice").hidden = true;
  $("activity-title").scrollIntoView({ block: "start" });
}

function activityScrolled() {
  if (!$("activity-notice").hidden && newestRowVisible()) $("activity-notice").hidden = true;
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
  if (configToken() === "") return;
  // The core makes the link (a one-time code from the relay) and opens it: the device token
  // never reaches the browser's command line, address bar or history. A failure shows nothing.
  invoke("open_account_page").catch(() => {});
}

function openWebsite() {
  openUrl(websiteUrl());
}

// ---------- Wiring and start ----------

function wireControls() {
  $("register-btn").addEventListener("click", register);
  $("copy-btn").addEventListener("click", copyEndpoint);
  $("retry-btn").addEventListener("click", retryNow);
  $("account-link").addEventListener("click", openAccountPage);
  $("help-link").addEventListener("click", openWebsite);
  $("activity-notice").addEventListener("click", showNewActivity);
  $("address-only").addEventListener("change", setAddressOnly);
  document.querySelector(".app-main").addEventListener("scroll", activityScrolled, { passive: true });
  for (const button of document.querySelectorAll(".tool-session:not(.tool-turned-off) .btn-session-off")) {
    button.addEventListener("click", () => endSessionTool(button.dataset.tool));
  }
  for (const button of document.querySelectorAll(".btn-allow")) {
    button.addEventListener("click", () => allowSessionTool(button.dataset.tool));
  }
  for (const control of document.querySelectorAll(".auth-control")) {
    for (const button of control.querySelectorAll("button")) {
      button.addEventListener("click", () => setAuthMode(control.dataset.tool, button.dataset.mode));
    }
  }
  if (typeof BUILD.version === "string" && BUILD.version !== "") {
    $("version-label").textContent = "v" + BUILD.version;
  }
}

// More contrast when the desktop asks for it in either way; the media query is followed live.
function followContrast() {
  const query = window.matchMedia("(prefers-contrast: more)");
  const apply = () => {
    document.documentElement.classList.toggle("high-contrast", DESKTOP.highContrast === true || query.matches);
  };
  apply();
  query.addEventListener("change", apply);
}

// Whether another program changed the settings file since Corvane last read or wrote it (a
// command an AI ran, say): its modes would apply after a restart, not the ones shown.
async function showFileChanged() {
  if (configUsername() === "") return;
  let changed = false;
  try {
    changed = (await invoke("get_file_changed")) === true;
  } catch (err) {
    return;
  }
  $("file-changed-banner").classList.toggle("visible", changed);
}

async function boot() {
  try {
    await init();
    await initActivityLog();
    await loadSessionTools();
    await showFileChanged();
    await initClients();
    // Looked at again whenever the user comes back to the window.
    window.addEventListener("focus", () => {
      showFileChanged();
      loadClients();
    });
  } catch (err) {
    console.error("Corvane page failed to start:", err);
  }
}

followContrast();
wireControls();
// Runs for the page's whole life, from load, whichever screen is shown.
setInterval(refreshActivityTimes, TIME_REFRESH_MS);
boot();
