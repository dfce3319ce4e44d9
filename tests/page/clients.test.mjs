// The section "AI clients allowed": the relay's list with "Remove" for each, and the owner's
// switch "Let AI clients connect with the address alone (less safe)".

import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, registered, LOAD_TIME } from "./harness.mjs";

const env = pageSuite();
const NOW = LOAD_TIME / 1000;

const CLIENTS = [
  { client_id: "c-inspector", client_name: "MCP Inspector", client_site: "inspector.example", allowed_at: NOW - 300, last_used: NOW - 30 },
  { client_id: "c-remote", client_name: "mcp-remote", client_site: "", allowed_at: NOW - 3 * 86400, last_used: NOW - 2 * 3600 },
];

function setup(answer, extra = {}) {
  return { responses: { get_config: { result: registered() }, get_ai_clients: { result: answer }, ...extra } };
}

const rows = (h) =>
  h.page.$$eval("#clients-list .client-row", (els) =>
    els.map((el) => ({
      id: el.dataset.clientId,
      text: [...el.querySelectorAll(".client-text > span")].map((s) => s.textContent),
      button: el.querySelector("button").textContent,
      label: el.querySelector("button").getAttribute("aria-label"),
    }))
  );

test("each allowed client shows its name, site, when it was allowed and last used, and Remove", async () => {
  await env.withPage(setup({ available: true, clients: CLIENTS, address_only: false }), async (h) => {
    assert.equal(await h.visible("#clients-section"), true);
    assert.equal(await h.text("#clients-title"), "AI clients allowed");
    assert.deepEqual(await rows(h), [
      {
        id: "c-inspector",
        text: ["MCP Inspector", "inspector.example", "Allowed 5 min ago, last used just now"],
        button: "Remove",
        label: "Remove MCP Inspector",
      },
      { id: "c-remote", text: ["mcp-remote", "Allowed 2026-05-29, last used 2 h ago"], button: "Remove", label: "Remove mcp-remote" },
    ]);
    assert.equal(await h.visible("#clients-empty"), false);
    assert.equal(
      (await h.text(".address-only-row")).trim(),
      "Let AI clients connect with the address alone (less safe)"
    );
    assert.equal(await h.page.isChecked("#address-only"), false);
    assert.equal(await h.visible("#address-only-warning"), false);
  });
});

for (const [label, answer] of [
  ["unavailable (not connected, or a relay without sign-in)", { available: false }],
  ["null", null],
]) {
  test(`a list that is ${label} hides the section`, async () => {
    await env.withPage(setup(answer), async (h) => {
      assert.equal(await h.visible("#clients-section"), false);
    });
  });
}

test("markup in a client's name or site is shown as text", async () => {
  const name = '<img src=x onerror="window.__hit=1">';
  await env.withPage(
    setup({ available: true, clients: [{ client_id: "c1", client_name: name, client_site: "<b>x</b>", allowed_at: NOW, last_used: 0 }] }),
    async (h) => {
      assert.deepEqual((await rows(h))[0].text, [name, "<b>x</b>", "Allowed just now"]);
      assert.equal(await h.page.evaluate(() => window.__hit), undefined);
      assert.equal(await h.page.$$eval("#clients-list img, #clients-list b", (els) => els.length), 0);
    }
  );
});

test("no client yet: the empty line and the switch", async () => {
  await env.withPage(setup({ available: true, clients: [], address_only: true }), async (h) => {
    assert.equal(await h.visible("#clients-empty"), true);
    assert.deepEqual(await rows(h), []);
    assert.equal(await h.page.isChecked("#address-only"), true);
    assert.equal(await h.visible("#address-only-warning"), true);
  });
});

test("Remove asks the program, then the list is read again without the client", async () => {
  await env.withPage(
    setup({ available: true, clients: CLIENTS, address_only: false }, { remove_ai_client: { manual: true } }),
    async (h) => {
      await h.page.focus('#clients-list [data-client-id="c-inspector"] button');
      await h.click('#clients-list [data-client-id="c-inspector"] button');
      assert.deepEqual((await h.invokes("remove_ai_client")).map((c) => c.args), [{ client_id: "c-inspector" }]);
      assert.equal(await h.attr('#clients-list [data-client-id="c-inspector"] button', "aria-disabled"), "true");
      await h.page.$eval('#clients-list [data-client-id="c-inspector"] button', (b) => b.click());
      await h.settled();
      assert.equal((await h.invokes("remove_ai_client")).length, 1, "a second press meanwhile asks nothing");
      await h.setResponse("get_ai_clients", { result: { available: true, clients: CLIENTS.slice(1), address_only: false } });
      await h.settle("remove_ai_client", "resolve", null);
      assert.deepEqual((await rows(h)).map((r) => r.id), ["c-remote"]);
      // The focus goes on to the next client's button rather than nowhere.
      assert.equal(await h.page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove mcp-remote");
    }
  );
});

test("a failed removal keeps the client and says why", async () => {
  await env.withPage(
    setup({ available: true, clients: CLIENTS, address_only: false }, { remove_ai_client: { error: "Not connected to the relay" } }),
    async (h) => {
      h.allowConsoleError(/^Failed to remove the AI client:/);
      await h.click('#clients-list [data-client-id="c-remote"] button');
      assert.equal(await h.text("#clients-note"), "Could not remove it: Not connected to the relay");
      assert.equal(await h.attr("#clients-note", "role"), "alert");
      assert.deepEqual((await rows(h)).map((r) => r.id), ["c-inspector", "c-remote"]);
      assert.equal(await h.attr('#clients-list [data-client-id="c-remote"] button', "aria-disabled"), null);
    }
  );
});

test("the switch asks the relay and shows what it holds; a failure puts it back", async () => {
  await env.withPage(
    setup({ available: true, clients: [], address_only: false }, { set_address_only: { result: true } }),
    async (h) => {
      await h.click("#address-only");
      assert.deepEqual((await h.invokes("set_address_only")).map((c) => c.args), [{ allowed: true }]);
      assert.equal(await h.page.isChecked("#address-only"), true);
      assert.equal(await h.text("#address-only-warning"), "Anyone who has your endpoint address can use the tools you allow, without signing in.");
      assert.equal(await h.visible("#address-only-warning"), true);

      h.allowConsoleError(/^Failed to change the address-only switch:/);
      await h.setResponse("set_address_only", { error: "The relay did not answer in time" });
      await h.click("#address-only");
      assert.equal(await h.page.isChecked("#address-only"), true);
      assert.equal(await h.text("#clients-note"), "Could not change it: The relay did not answer in time");
    }
  );
});

test("the list is read again when a client is allowed, on connecting, and when the window comes back", async () => {
  await env.withPage(setup({ available: true, clients: [], address_only: false }), async (h) => {
    const asked = async () => (await h.invokes("get_ai_clients")).length;
    assert.equal(await asked(), 1);
    await h.setResponse("get_ai_clients", { result: { available: true, clients: CLIENTS.slice(0, 1), address_only: false } });
    await h.emit("ai-clients-changed", {});
    assert.equal(await asked(), 2);
    assert.deepEqual((await rows(h)).map((r) => r.id), ["c-inspector"]);
    // Disconnected: hidden, as only a live connection can ask; connected again: asked again.
    await h.emit("connection-status", "disconnected");
    assert.equal(await h.visible("#clients-section"), false);
    await h.emit("connection-status", "connected");
    assert.equal(await asked(), 3);
    assert.equal(await h.visible("#clients-section"), true);
    await h.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await h.settled();
    assert.equal(await asked(), 4);
  });
});

test("an answer overtaken by a newer request is dropped", async () => {
  await env.withPage(setup({ available: true, clients: CLIENTS, address_only: false }), async (h) => {
    await h.setResponse("get_ai_clients", { manual: true });
    await h.emit("ai-clients-changed", {});
    await h.emit("ai-clients-changed", {});
    const answer = (clients, newest) =>
      h.page.evaluate(([c, n]) => window.__stub.settle("get_ai_clients", "resolve", { available: true, clients: c, address_only: false }, n), [clients, newest]);
    await answer(CLIENTS.slice(1), true);
    await h.settled();
    // The older answer arrives last: it must not bring back what the newer one removed.
    await answer(CLIENTS, false);
    await h.settled();
    assert.deepEqual((await rows(h)).map((r) => r.id), ["c-remote"]);
  });
});

test("a long name and site wrap inside the window instead of widening it", async () => {
  const long = "An AI client with a very long name that goes on and on " + "x".repeat(80);
  await env.withPage(
    setup({ available: true, clients: [{ client_id: "c1", client_name: long, client_site: "sub.".repeat(30) + "example", allowed_at: NOW, last_used: NOW }] }),
    async (h) => {
      const box = await h.page.evaluate(() => {
        const main = document.querySelector(".app-main");
        const button = document.querySelector("#clients-list .btn-remove").getBoundingClientRect();
        return { sideways: main.scrollWidth > main.clientWidth, buttonRight: button.right, width: innerWidth };
      });
      assert.equal(box.sideways, false);
      assert.ok(box.buttonRight <= box.width, "Remove stays in view");
    }
  );
});
