// Long calls through corvane-relay to the real corvane: a call that outlasts the client's own
// time-out kept alive by progress, shell_exec as a task (to its result, and cancelled), and a
// call the relay gives up on stopped on the computer. The relay runs with short settings:
// streams after 0.3 s with progress every 0.2 s, and a device has 3 s to answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  CallToolResultSchema, CancelTaskResultSchema, CreateTaskResultSchema, GetTaskResultSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { groupAlive, poll, skipReason, startAll, stopAll } from './desktop.mjs';

const skip = skipReason() ?? false;
let env;
let client;

before(async () => {
  if (skip) return;
  env = await startAll({ relayArgs: ['--stream-after', '0.3', '--progress-every', '0.2', '--request-timeout', '3'] });
  ({ client } = await env.relay.connectClient(env.registration.username, 'client-long', { capabilities: { tasks: {} } }));
  const enabled = await client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
  assert.equal(enabled.isError, false);
}, { timeout: 180000 });
after(async () => {
  await client?.close();
  if (env) await stopAll(env);
}, { timeout: 60000 });

const file = (name) => path.join(env.desktop.home, name);
// A command that writes its process group to group, waits for go, then leaves marker.
const waiting = (name) => ({
  group: file(`${name}-group`),
  go: file(`${name}-go`),
  marker: file(`${name}-marker`),
  get command() {
    return `echo $$ > '${this.group}.tmp'; mv '${this.group}.tmp' '${this.group}'; `
      + `while [ ! -e '${this.go}' ]; do sleep 0.05; done; touch '${this.marker}'; echo done`;
  },
});

// The command's process group ended without leaving its marker, even once let go.
async function stoppedOnTheComputer(run, what) {
  const pgid = Number(readFileSync(run.group, 'utf8'));
  assert.ok(pgid > 1);
  await poll(() => !groupAlive(pgid), { what: `the process group of ${what} ended` });
  writeFileSync(run.go, '');
  assert.equal(existsSync(run.marker), false, what);
}

test('a command longer than the client waits without news comes back with progress', { skip }, async () => {
  const run = waiting('progress');
  const seen = [];
  // The client gives up after 1 s without news; the command ends after 6 progress
  // notifications, 1.5 s after the call at the earliest.
  const result = await client.callTool({ name: 'shell_exec', arguments: { command: run.command, timeout_secs: 60 } }, undefined, {
    timeout: 1000,
    resetTimeoutOnProgress: true,
    onprogress: ({ progress }) => {
      seen.push(progress);
      if (progress === 6) writeFileSync(run.go, '');
    },
  });
  assert.deepEqual(seen, [1, 2, 3, 4, 5, 6]);
  assert.equal(result.isError, false);
  assert.deepEqual(result.structuredContent, { exit_code: 0, stderr: '', stdout: 'done\n' });
  assert.ok(existsSync(run.marker));
});

test('shell_exec as a task: polled to its result past the relay\'s own time-out, and cancelled on the computer', { skip }, async () => {
  const asTask = (run) => client.request(
    { method: 'tools/call', params: { name: 'shell_exec', arguments: { command: run.command, timeout_secs: 60 }, task: {} } },
    CreateTaskResultSchema,
  );
  const get = (taskId) => client.request({ method: 'tasks/get', params: { taskId } }, GetTaskResultSchema);
  const long = waiting('task');
  const { task } = await asTask(long);
  await poll(() => existsSync(long.group), { what: 'the task\'s command started' });
  // Longer than the 3 s a device has for a plain call: a task's call runs as long as the task.
  const pgid = Number(readFileSync(long.group, 'utf8'));
  await poll(async () => (await get(task.taskId)).status === 'working' && Date.now() - Date.parse(task.createdAt) > 3500,
    { what: 'the task outlived the request time-out', intervalMs: 250 });
  assert.ok(groupAlive(pgid));
  writeFileSync(long.go, '');
  const result = await client.request({ method: 'tasks/result', params: { taskId: task.taskId } }, CallToolResultSchema);
  assert.deepEqual(result.structuredContent, { exit_code: 0, stderr: '', stdout: 'done\n' });
  assert.equal((await get(task.taskId)).status, 'completed');

  const cancelled = waiting('task-cancelled');
  const { task: other } = await asTask(cancelled);
  await poll(() => existsSync(cancelled.group), { what: 'the cancelled task\'s command started' });
  const answer = await client.request({ method: 'tasks/cancel', params: { taskId: other.taskId } }, CancelTaskResultSchema);
  assert.equal(answer.status, 'cancelled');
  await stoppedOnTheComputer(cancelled, 'the cancelled task');
  // The device is free at once.
  assert.ok((await client.listTools()).tools.length > 0);
});

test('a call the relay gives up on stops on the computer and frees the device', { skip }, async () => {
  const run = waiting('relay-timeout');
  const started = client.callTool({ name: 'shell_exec', arguments: { command: run.command, timeout_secs: 60 } });
  await assert.rejects(started, (e) => e.code === -32005 && /did not answer in time/.test(e.message));
  await stoppedOnTheComputer(run, 'the call the relay gave up on');
  const read = await client.callTool({ name: 'read_file', arguments: { path: run.group } });
  assert.equal(read.isError, false);
});
