'use strict';
const bridge = window.__CORVANE__;
let config = null;

function show(id) {
  for (const screen of ['setup-screen', 'main-screen']) {
    document.getElementById(screen).classList.toggle('hidden', screen !== id);
  }
}

function setStatus(s) {
  document.getElementById('status-dot').className = 'status-dot ' + s;
  const texts = {connected: 'Connected', connecting: 'Connecting…', disconnected: 'Disconnected'};
  document.getElementById('status-text').textContent = texts[s] || s;
}

async function init() {
  config = await bridge.invoke('get_config');
  if (config && config.username) show('main-screen');
  await bridge.listen('connection-status', setStatus);
}

document.getElementById('register-btn').addEventListener('click', async () => {
  try {
    config = await bridge.invoke('register_device');
    show('main-screen');
  } catch (error) {
    document.getElementById('setup-status').textContent = 'Registration failed: ' + error;
  }
});

init().catch((error) => console.error(error));
