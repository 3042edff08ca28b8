// The operator display's plugin under Node's test runner, against answers
// recorded from the ground tool (data/): the object tree, the default
// layout, limits, history requests, the live feed and staleness, and the
// command view's sending and its stages of each command.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { CommandHistory, outcome, sendCommand } from '../../web/mct/commands.js';
import { historicalProvider, historyUrl } from '../../web/mct/history.js';
import { evaluateLimits, limitProvider } from '../../web/mct/limits.js';
import { domainObjects, limitedValue } from '../../web/mct/objects.js';
import { Feed, realtimeProvider, stalenessProvider } from '../../web/mct/realtime.js';

const recorded = (name) => JSON.parse(readFileSync(new URL(`data/${name}`, import.meta.url), 'utf8'));
const dictionary = recorded('dictionary.json');
const BASE = new URL('http://127.0.0.1:8080/mct/');
const T0 = 'housekeeping.rtd1.t0';

test('the object tree resolves: every composition names an object placed under it', () => {
  const objects = domainObjects(dictionary);
  const root = objects.get(dictionary.root);
  assert.equal(root.location, 'ROOT');
  for (const object of objects.values()) {
    assert.equal(object.identifier.namespace, 'payload');
    for (const child of object.composition ?? []) {
      assert.ok(objects.has(child.key), `${object.identifier.key} holds the unknown ${child.key}`);
      if (object.type === 'folder') assert.equal(objects.get(child.key).location, `payload:${object.identifier.key}`);
    }
  }
  const t0 = objects.get(T0);
  assert.equal(t0.type, 'formatter.parameter');
  const value = t0.telemetry.values.find((entry) => entry.key === 'value');
  assert.equal(value.unit, 'degC');
  assert.deepEqual(value.limits, { red_high: 60, red_low: -40, yellow_high: 50, yellow_low: -30 });
  assert.equal(t0.telemetry.values.find((entry) => entry.hints?.domain).key, 'utc');
});

test('the default layout shows temperatures, voltages, a plot, the streams, the reports and commanding', () => {
  const objects = domainObjects(dictionary);
  const layout = objects.get('display.layout');
  const { items, layoutGrid } = layout.configuration;
  assert.deepEqual(layoutGrid, [10, 10]);
  const keys = new Set(layout.composition.map((id) => id.key));
  assert.equal(keys.size, layout.composition.length, 'each object once in the composition');
  for (const item of items) assert.ok(keys.has(item.identifier.key), `${item.identifier.key} not in the composition`);
  assert.equal(new Set(items.map((item) => item.id)).size, items.length, 'item ids are unique');
  const shown = (prefix, type) => items.filter((item) => item.identifier.key.startsWith(prefix) && item.type === type);
  assert.equal(shown('housekeeping.rtd1.', 'telemetry-view').length, 16);
  assert.equal(shown('housekeeping.power.', 'telemetry-view').length, 12);
  assert.equal(shown('stream.', 'telemetry-view').length, dictionary.objects.filter((o) => o.type === 'formatter.stream').length);
  assert.equal(shown(T0, 'subobject-view').length, 1, 'a plot of the first temperature');
  assert.equal(shown('commanding', 'subobject-view').length, 1);
  const links = shown('link.', 'telemetry-view');
  assert.deepEqual(links.map((item) => item.identifier.key), ['link.bridge', 'link.housekeeping', 'link.timepix', 'link.uplink', 'link.downlink']);
  assert.ok(links.every((item) => item.value === 'state'), 'each link shows its state');
  const reports = shown('reports.', 'telemetry-view');
  assert.deepEqual(reports.map((item) => [item.identifier.key, item.value]), [['reports.commands', 'result'], ['reports.events', 'text']]);
  for (const item of [...links, ...reports]) {
    const values = objects.get(item.identifier.key).telemetry.values.map((value) => value.key);
    assert.ok(values.includes(item.value), `${item.identifier.key} has no value ${item.value}`);
  }
  // Nothing overlaps within a column of values.
  const spots = new Set(items.map((item) => `${item.x},${item.y}`));
  assert.equal(spots.size, items.length);
});

test('limits: each band by its bounds, the bound itself still inside', () => {
  const limits = { red_low: -30, yellow_low: -20, yellow_high: 60, red_high: 70 };
  const cases = [
    [20, undefined],
    [60, undefined],
    [60.1, 'is-limit--upr is-limit--yellow'],
    [70.5, 'is-limit--upr is-limit--red'],
    [-20.5, 'is-limit--lwr is-limit--yellow'],
    [-31, 'is-limit--lwr is-limit--red'],
    [Number.NaN, undefined],
    ['70.5', undefined]
  ];
  for (const [value, cssClass] of cases) assert.equal(evaluateLimits(limits, value)?.cssClass, cssClass, `${value}`);
  assert.equal(evaluateLimits({ red_high: 1 }, -1e9), undefined, 'a missing bound is no bound');
});

test('limit provider: evaluator and plot lines from the recorded dictionary', async () => {
  const objects = domainObjects(dictionary);
  const provider = limitProvider();
  const t0 = objects.get(T0);
  assert.ok(provider.supportsLimits(t0));
  assert.ok(!provider.supportsLimits(objects.get('housekeeping.clock.ticks')), 'no limits, no evaluator');
  const evaluator = provider.getLimitEvaluator(t0);
  const value = limitedValue(t0);
  assert.equal(evaluator.evaluate({ value: 100 }, value).name, 'Red High');
  assert.equal(evaluator.evaluate({ value: 100 }, { key: 'raw' }), undefined, 'only the engineering value');
  // A link down is an alarm as a red limit is; a limited value's plot draws its lines.
  const bridge = provider.getLimitEvaluator(objects.get('link.bridge'));
  assert.match(bridge.evaluate({ state: 0 }, { key: 'state' }).cssClass, /is-limit--red/);
  assert.equal(bridge.evaluate({ state: 1 }, { key: 'state' }), undefined);
  assert.deepEqual(t0.configuration.series, [{ identifier: t0.identifier, limitLines: true }]);
  assert.equal(objects.get('housekeeping.clock.ticks').configuration, undefined);
  const lines = await provider.getLimits(t0).limits();
  assert.deepEqual(lines, {
    WARNING: { low: { color: 'yellow', value: -30 }, high: { color: 'yellow', value: 50 } },
    CRITICAL: { low: { color: 'red', value: -40 }, high: { color: 'red', value: 60 } }
  });
});

function answering(body, status = 200) {
  const asked = [];
  const fetchFn = async (url) => {
    asked.push(url);
    return { ok: status < 300, status, json: async () => body };
  };
  return { asked, fetchFn };
}

test('history: the bounds and size asked, the samples answered, errors raised with the reason', async () => {
  const t0 = { identifier: { namespace: 'payload', key: T0 }, type: 'formatter.parameter' };
  const answer = recorded('history-downsampled.json');
  const { asked, fetchFn } = answering(answer);
  const provider = historicalProvider(BASE, fetchFn);
  assert.ok(provider.supportsRequest(t0));
  assert.ok(!provider.supportsRequest({ ...t0, type: 'formatter.stream' }), 'streams have no archive');
  for (const type of ['formatter.link', 'formatter.counters', 'formatter.report']) {
    assert.ok(provider.supportsRequest({ ...t0, type }), `${type} is archived`);
  }
  const samples = await provider.request(t0, { start: 1000.4, end: 2000.6 });
  assert.deepEqual(samples, answer.samples);
  const url = new URL(asked[0]);
  assert.equal(url.pathname, '/mct/history');
  assert.deepEqual(Object.fromEntries(url.searchParams), { point: T0, start: '1000', end: '2001', size: '2000' });
  await provider.request(t0, { start: 0, end: 1, strategy: 'latest', size: 1 });
  assert.equal(new URL(asked[1]).searchParams.get('size'), '1');
  await provider.request(t0, { start: 0, end: 1, size: 10 ** 6 });
  assert.equal(new URL(asked[2]).searchParams.get('size'), '2000', 'never more than the default asked');
  const refused = answering(recorded('history-unknown.json'), 400);
  await assert.rejects(historicalProvider(BASE, refused.fetchFn).request(t0, { start: 0, end: 1 }), /no point "nope"/);
  assert.equal(historyUrl(BASE, 'a b', 0, 1, 2), 'http://127.0.0.1:8080/mct/history?point=a+b&start=0&end=1&size=2');
});

// A WebSocket stand-in: what the plugin sent, and a way to answer.
class FakeSocket {
  constructor(sockets) {
    this.sent = [];
    this.readyState = 0;
    sockets.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  deliver(message) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
}

function fakeTimers() {
  const timers = { pending: [], intervals: new Set() };
  timers.setTimeout = (callback, ms) => timers.pending.push({ callback, ms });
  timers.setInterval = (callback) => {
    timers.intervals.add(callback);
    return callback;
  };
  timers.clearInterval = (callback) => timers.intervals.delete(callback);
  return timers;
}

test('feed: one subscription per point, samples to every view, resubscribed on reconnect', () => {
  const sockets = [];
  const timers = fakeTimers();
  const feed = new Feed('ws://x/mct/feed', () => new FakeSocket(sockets), timers);
  const provider = realtimeProvider(feed);
  const t0 = { identifier: { namespace: 'payload', key: T0 }, telemetry: {} };
  const seen = [[], []];
  const stop = [provider.subscribe(t0, (d) => seen[0].push(d)), provider.subscribe(t0, (d) => seen[1].push(d))];
  sockets[0].open();
  assert.deepEqual(sockets[0].sent, [{ subscribe: [T0] }], 'subscribed once, when the socket opened');
  const sample = { type: 'sample', point: T0, utc: 5, raw: 2400, value: 100, state: 'red_high' };
  sockets[0].deliver(sample);
  sockets[0].deliver({ ...sample, point: 'housekeeping.power.v0' });
  sockets[0].deliver('not json');
  sockets[0].deliver({ type: 'dropped', total: 7 });
  for (const views of seen) assert.deepEqual(views, [{ utc: 5, raw: 2400, value: 100, state: 'red_high' }]);
  // A report's sample carries values of its own: all of them reach the view.
  const link = { identifier: { namespace: 'payload', key: 'link.bridge' }, telemetry: {} };
  const links = [];
  provider.subscribe(link, (d) => links.push(d));
  sockets[0].deliver({ type: 'sample', point: 'link.bridge', utc: 6, state: 0, failures: 2, reconnects: 1 });
  assert.deepEqual(links, [{ utc: 6, state: 0, failures: 2, reconnects: 1 }]);
  assert.equal(feed.dropped, 7);
  stop[0]();
  assert.equal(sockets[0].sent.length, 2, 'another view still shows it');
  // The connection drops and comes back: the points still shown are asked again.
  sockets[0].close();
  assert.equal(timers.pending.length, 1);
  timers.pending.shift().callback();
  sockets[1].open();
  assert.deepEqual(sockets[1].sent, [{ subscribe: [T0, 'link.bridge'] }]);
  stop[1]();
  assert.deepEqual(sockets[1].sent.at(-1), { unsubscribe: [T0] });
  stop[1]();
  assert.equal(sockets[1].sent.length, 2, 'unsubscribing twice asks once');
});

test('staleness: stale after the loss-of-signal silence, fresh again with the next sample', async () => {
  const sockets = [];
  const timers = fakeTimers();
  let now = Date.now();
  const feed = new Feed('ws://x/mct/feed', () => new FakeSocket(sockets), timers);
  feed.started = now;
  const provider = stalenessProvider(feed, () => 6000, timers, () => now);
  const t0 = { identifier: { namespace: 'payload', key: T0 }, type: 'formatter.parameter' };
  const kind = (type) => ({ identifier: { namespace: 'payload', key: 'x' }, type });
  assert.ok(provider.supportsStaleness(kind('formatter.link')), 'a link silent with its STATUS goes stale');
  assert.ok(!provider.supportsStaleness(kind('formatter.report')), 'events come when they happen');
  const changes = [];
  const stop = provider.subscribeToStaleness(t0, (change) => changes.push(change.isStale));
  sockets[0].open();
  const tick = () => [...timers.intervals].forEach((check) => check());
  assert.deepEqual(changes, [false], 'not stale before the silence has lasted');
  now += 6001;
  tick();
  assert.deepEqual(changes, [false, true]);
  assert.equal((await provider.isStale(t0)).isStale, true);
  feed.lastSeen.set(T0, now);
  tick();
  tick();
  assert.deepEqual(changes, [false, true, false], 'told once per change');
  stop();
  assert.equal(timers.intervals.size, 0);
});

test('commands: sent with table names, hazardous ones only confirmed, refusals reported', async () => {
  const root = new URL('http://127.0.0.1:8080/');
  const cases = [
    [200, { ok: true, answer: 'ok 0a01' }, false, { ok: true, stage: 'sent', text: 'ok 0a01' }],
    [409, { ok: false, error: 'hazardous: confirm it' }, false, { ok: false, stage: 'needs confirmation', text: 'hazardous: confirm it' }],
    [400, { ok: false, error: 'no command named "x"' }, false, { ok: false, stage: 'refused', text: 'no command named "x"' }]
  ];
  for (const [status, body, confirm, expected] of cases) {
    const posted = [];
    const fetchFn = async (url, options) => {
      posted.push({ url, options });
      return { ok: status < 300, status, json: async () => body };
    };
    assert.deepEqual(await sendCommand(root, fetchFn, 'timepix', 'open shutter', confirm), expected);
    assert.equal(posted[0].url, 'http://127.0.0.1:8080/command');
    assert.equal(posted[0].options.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(posted[0].options.body), { system: 'timepix', command: 'open shutter' });
  }
  const confirmed = [];
  await sendCommand(root, async (url, options) => {
    confirmed.push(JSON.parse(options.body));
    return { ok: true, status: 200, json: async () => ({ answer: 'ok' }) };
  }, 'housekeeping', 'power off', true);
  assert.deepEqual(confirmed, [{ system: 'housekeeping', command: 'power off', confirm: true }]);
  const down = await sendCommand(root, async () => { throw new TypeError('connection refused'); }, 's', 'c');
  assert.deepEqual(down, { ok: false, stage: 'not sent', text: 'TypeError: connection refused' });
  const tables = recorded('commands.json');
  assert.ok(tables.systems.some((system) => system.commands.some((command) => command.hazardous)), 'the recorded tables mark a hazardous command');
});

test('command history: stages tie to their command by number, whether from the archive, live or sent here', () => {
  const history = new CommandHistory(4);
  const stage = (utc, stage, number, result = stage, command = 'read clock') =>
    ({ utc, stage, command_number: number, system: 'housekeeping', command, result });
  const seen = [
    stage(1000, 'accepted', 1),
    stage(1001, 'forwarded', 1),
    stage(1002, 'completed', 1, 'completed: reply 8 bytes 0a 1b ...'),
    stage(1003, 'refused', 2, 'refused: unknown command', '0x77')
  ].map((datum) => history.take(datum));
  assert.equal(seen[0], seen[2], 'one command, three stages');
  assert.deepEqual(seen[2].stages.map((s) => s.result), ['accepted', 'forwarded', 'completed: reply 8 bytes 0a 1b ...']);
  assert.equal(outcome(seen[2]), 'completed');
  assert.equal(outcome(seen[3]), 'failed');
  assert.equal(history.take(stage(1002, 'completed', 1)), undefined, 'a stage seen in history and live counts once');

  // Sent from the view: its acceptance is the next of the same command after it was sent.
  const mine = history.sent('housekeeping', 'read clock', { ok: true, stage: 'sent', text: 'ok' }, 2000);
  const refusedHere = history.sent('housekeeping', 'read clock', { ok: false, stage: 'refused', text: 'HTTP 400' }, 2001);
  assert.equal(outcome(mine), 'open');
  assert.equal(outcome(refusedHere), 'failed', 'refused by the ground: no stage will come');
  assert.equal(history.take(stage(2002, 'accepted', 3)), mine);
  assert.equal(history.take(stage(2003, 'failed', 3, 'failed: time-out')), mine);
  assert.equal(outcome(mine), 'failed');
  assert.equal(refusedHere.number, undefined, 'never tied to a later acceptance');

  // After a restart the numbers start over: a new command, not the old one's.
  const again = history.take(stage(3000, 'accepted', 1));
  assert.notEqual(again, seen[0]);
  assert.equal(history.take(stage(3001, 'forwarded', 1)), again);
  // A stage whose acceptance lies before the range shown is a command of its own.
  const orphan = history.take(stage(3002, 'completed', 9));
  assert.equal(outcome(orphan), 'completed');
  assert.equal(history.entries.length, 4, 'never more than the limit');
  assert.deepEqual(history.entries, [orphan, again, refusedHere, mine], 'newest first');
});
