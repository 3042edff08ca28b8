// The quick-look page's behaviour: polls the station's status, alarms and
// telemetry, fills the tables, plots the named values in engineering units
// (the last hour from the archive, zoomed and panned at will, live data
// appended) and the raw counts, and sends ground commands picked from the
// command tables, asking first for those marked hazardous. The payload's
// reports on itself (its latest STATUS, each command's verification stages,
// its events) come with the status, and each of their sections says so
// when the payload sends no such reports.
"use strict";

const STATUS_PERIOD_MS = 1000;
const HOUSEKEEPING_PERIOD_MS = 2000;
const POINTS_KEPT = 300;  // per plotted part

// Chart.js of this version has no palette of its own; one colour per word.
const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
  "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd"];

const plots = new Map();  // "stream part" -> {chart, figure, points}
let housekeepingNext = 0;

const TELEMETRY_PERIOD_MS = 1000;
const HOUR_S = 3600;
const groups = new Map();  // group -> {chart, figure, ids}
const seriesOf = new Map();  // parameter id -> {dataset, group}
// The plotted time range: `until` null follows the present (live).
const range = { span: HOUR_S, until: null };
let parametersNext = 0;

const utc = (seconds) => new Date(seconds * 1000).toISOString().substring(11, 19);
// Counts as integers, engineering values to two decimals.
const number = (value) => (Number.isInteger(value) && Math.abs(value) >= 100 ? value.toFixed(0) : value.toFixed(2));

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// A count that is a fault when it is not zero.
function countCell(row, value) {
  return cell(row, value, value ? "nonzero" : "");
}

function fillFrames(frames) {
  const body = document.querySelector("#frames tbody");
  body.replaceChildren();
  for (const stream of frames) {
    const row = body.insertRow();
    row.dataset.stream = stream.stream;
    cell(row, stream.system);
    cell(row, stream.type, "text");
    cell(row, stream.good, "good");
    cell(row, stream.bad, "bad" + (stream.bad ? " nonzero" : ""));
    cell(row, stream.incomplete, "incomplete" + (stream.incomplete ? " nonzero" : ""));
    cell(row, stream.rate.toFixed(2), "rate");
  }
}

function fillStatus(status) {
  const uptime = Math.floor(status.uptime);
  document.getElementById("station").textContent =
    `listening on ${status.listening}, up ${uptime} s: ${status.packets} packets, ` +
    `${status.datagrams_bad} bad datagrams, ${status.commands_sent} commands sent` +
    (status.last_command ? `; last command: ${status.last_command}` : "");
  fillFrames(status.frames);

  const systems = document.querySelector("#systems tbody");
  systems.replaceChildren();
  for (const system of status.systems) {
    const row = systems.insertRow();
    cell(row, system.name);
    cell(row, system.packets);
  }

  document.getElementById("errors-total").textContent = `(${status.errors_total} in all)`;
  const errors = document.getElementById("errors");
  errors.replaceChildren();
  for (const text of status.recent_errors.slice().reverse()) {
    const item = document.createElement("li");
    item.textContent = text;
    errors.append(item);
  }

  const housekeeping = document.querySelector("#housekeeping tbody");
  housekeeping.replaceChildren();
  for (const seen of status.housekeeping) {
    const row = housekeeping.insertRow();
    cell(row, seen.stream);
    cell(row, seen.count);
    cell(row, seen.last, "hex");
    cell(row, seen.problem, "text");
  }

  if (status.payload) fillPayload(status.payload);
}

// A note in place of an empty section; the section shows again once it has something.
function note(id, text) {
  const element = document.getElementById(id);
  element.textContent = text || "";
  element.hidden = !text;
}

// A system's STATUS counters that count faults, in the table's column order.
const PAYLOAD_FAULTS = ["frames_dropped", "timeouts", "refused_replies", "stale_replies", "missing_replies",
  "skipped_commands"];

function fillPayloadStatus(payload) {
  const status = payload.status;
  note("payload-note", payload.status_note);
  document.getElementById("payload-status").hidden = !status;
  const age = document.getElementById("payload-age");
  if (!status) {
    age.textContent = "";
    return;
  }
  age.textContent = `(STATUS ${status.sequence}, ${status.age.toFixed(1)} s ago${status.stale ? ", stale" : ""})`;
  age.className = status.stale ? "warning" : "";
  const refused = Object.entries(status.uplink_refused).filter(([, count]) => count > 0)
    .map(([reason, count]) => `${reason} ${count}`);
  document.getElementById("payload-counters").textContent =
    `version ${status.version}, up ${status.uptime_s} s, cycle ${status.cycles}; downlink queue ` +
    `${status.downlink_queue_depth}, ${status.downlink_dropped} dropped; uplink ${status.uplink_accepted} ` +
    `accepted, refused: ${refused.length ? refused.join(", ") : "none"}; log records ${status.log_records_written} ` +
    `written, ${status.log_records_lost} lost`;
  const links = document.querySelector("#links tbody");
  links.replaceChildren();
  for (const link of status.links) {
    const row = links.insertRow();
    row.className = link.up ? "" : "red";
    cell(row, link.link);
    cell(row, link.up ? "up" : "down", link.up ? "text state-ok" : "text");
    cell(row, link.seconds_in_state);
    countCell(row, link.failures);
    cell(row, link.reconnects);
    countCell(row, link.datagrams_refused);
    countCell(row, link.packets_dropped);
  }
  const systems = document.querySelector("#payload-systems tbody");
  systems.replaceChildren();
  for (const system of status.systems) {
    const row = systems.insertRow();
    cell(row, system.system);
    cell(row, system.frames_read);
    for (const key of PAYLOAD_FAULTS) countCell(row, system[key]);
    cell(row, system.slices);
    countCell(row, system.overruns);
    cell(row, system.worst_lateness_ms);
  }
}

function fillPayload(payload) {
  fillPayloadStatus(payload);

  note("commands-note", payload.commands_note);
  document.getElementById("command-history").hidden = payload.commands.length === 0;
  const commands = document.querySelector("#command-history tbody");
  commands.replaceChildren();
  for (const command of payload.commands) {
    const row = commands.insertRow();
    row.className = `command-${command.state}`;
    cell(row, command.sent === null ? "" : utc(command.sent));
    cell(row, command.number === null ? "" : command.number);
    cell(row, command.label, "text");
    cell(row, command.source || "elsewhere", "text");
    cell(row, command.state, "text state");
    cell(row, command.text, "text stages");
  }

  note("events-note", payload.events_note);
  document.getElementById("events").hidden = payload.events.length === 0;
  document.getElementById("events-total").textContent = payload.events_total ? `(${payload.events_total} in all)` : "";
  const events = document.querySelector("#events tbody");
  events.replaceChildren();
  for (const event of payload.events) {
    const row = events.insertRow();
    row.className = `severity-${event.severity_name}`;
    cell(row, utc(event.t));
    cell(row, event.severity_name, "text");
    cell(row, event.system, "text");
    cell(row, event.text, "text");
  }
}

function plotFor(stream, part, words) {
  const key = `${stream} ${part}`;
  let plot = plots.get(key);
  if (plot) return plot;
  const figure = document.createElement("figure");
  figure.dataset.series = key;
  const caption = document.createElement("figcaption");
  caption.textContent = `${stream}: ${part} (raw counts)`;
  const canvas = document.createElement("canvas");
  figure.append(caption, canvas);
  document.getElementById("plots").append(figure);
  const datasets = [];
  for (let word = 0; word < words; ++word) {
    const colour = COLOURS[word % COLOURS.length];
    datasets.push({ label: `word ${word}`, data: [], borderColor: colour, backgroundColor: colour,
      borderWidth: 1.5, pointRadius: 2 });
  }
  const chart = new Chart(canvas, {
    type: "line",
    data: { labels: [], datasets },
    options: {
      animation: false,
      parsing: false,
      scales: {
        x: {
          type: "linear",
          title: { display: true, text: "time (UTC)" },
          ticks: { callback: (seconds) => new Date(seconds * 1000).toISOString().substring(11, 19) },
        },
        y: { title: { display: true, text: "raw count" } },
      },
      plugins: { legend: { display: words <= 8 } },
    },
  });
  plot = { chart, figure, points: 0 };
  plots.set(key, plot);
  return plot;
}

function addSamples(samples) {
  const touched = new Set();
  for (const sample of samples) {
    const plot = plotFor(sample.stream, sample.part, sample.counts.length);
    const x = sample.t;
    sample.counts.forEach((count, word) => {
      const dataset = plot.chart.data.datasets[word];
      if (!dataset) return;
      dataset.data.push({ x, y: count });
      if (dataset.data.length > POINTS_KEPT) dataset.data.shift();
    });
    plot.points = plot.chart.data.datasets[0] ? plot.chart.data.datasets[0].data.length : 0;
    touched.add(plot);
  }
  for (const plot of touched) {
    plot.figure.dataset.points = plot.points;
    plot.chart.update();
  }
}

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

async function pollStatus() {
  try {
    fillStatus(await getJson("/status.json"));
  } catch (problem) {
    document.getElementById("station").textContent = `station not reachable (${problem.message})`;
  }
  setTimeout(pollStatus, STATUS_PERIOD_MS);
}

async function pollHousekeeping() {
  if (typeof Chart === "undefined") {
    document.getElementById("plots-missing").hidden = false;
    return;
  }
  try {
    const answer = await getJson(`/housekeeping.json?after=${housekeepingNext}`);
    addSamples(answer.samples);
    housekeepingNext = answer.next;
  } catch (problem) {
    // The status line says when the station is gone.
  }
  setTimeout(pollHousekeeping, HOUSEKEEPING_PERIOD_MS);
}

async function setUpCommandForm() {
  const tables = await getJson("/commands.json");
  const systemSelect = document.getElementById("command-system");
  const nameSelect = document.getElementById("command-name");
  const fillNames = () => {
    const system = tables.systems.find((entry) => entry.name === systemSelect.value);
    nameSelect.replaceChildren();
    for (const command of system ? system.commands : []) {
      nameSelect.append(new Option(`${command.name} (0x${command.code.toString(16).padStart(2, "0")})`, command.name));
    }
  };
  for (const system of tables.systems) systemSelect.append(new Option(system.name, system.name));
  systemSelect.addEventListener("change", fillNames);
  fillNames();

  const confirmBox = document.getElementById("confirm");
  const send = async (confirm) => {
    confirmBox.hidden = true;
    const result = document.getElementById("command-result");
    const answer = await postJson("/command", { system: systemSelect.value, command: nameSelect.value, confirm });
    result.className = answer.ok ? "" : "refused";
    result.textContent = answer.ok ? `sent: ${answer.answer}` : `refused: ${answer.error}`;
  };
  document.getElementById("command-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const system = tables.systems.find((entry) => entry.name === systemSelect.value);
    const command = system && system.commands.find((entry) => entry.name === nameSelect.value);
    if (!command || !command.hazardous) return send(false);
    // A hazardous command goes out only after a second, deliberate click.
    document.getElementById("confirm-text").textContent =
      `"${command.name}" of ${system.name} is marked hazardous. Send it?`;
    confirmBox.hidden = false;
  });
  document.getElementById("confirm-send").addEventListener("click", () => send(true));
  document.getElementById("confirm-cancel").addEventListener("click", () => { confirmBox.hidden = true; });
  // A link to a command: #command=SYSTEM/NAME selects it and presses send
  // (a hazardous one then waits for its confirmation).
  const link = new URLSearchParams(location.hash.substring(1)).get("command");
  if (link && link.includes("/")) {
    systemSelect.value = link.substring(0, link.indexOf("/"));
    fillNames();
    nameSelect.value = link.substring(link.indexOf("/") + 1);
    document.getElementById("command-form").requestSubmit();
  }
}

async function postJson(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return response.json();
}

function rangeNow() {
  const until = range.until === null ? Date.now() / 1000 : range.until;
  return { since: until - range.span, until };
}

function fillAlarms(telemetry) {
  const body = document.querySelector("#alarms tbody");
  body.replaceChildren();
  for (const alarm of telemetry.alarms) {
    const row = body.insertRow();
    row.className = alarm.severity + (alarm.acknowledged ? " acknowledged" : "");
    row.dataset.subject = alarm.subject;
    cell(row, alarm.subject);
    cell(row, alarm.state, "text");
    cell(row, alarm.value === null ? "" : `${number(alarm.value)} ${alarm.unit}`.trim());
    cell(row, utc(alarm.raised));
    const ack = row.insertCell();
    if (alarm.acknowledged) {
      ack.textContent = "yes";
    } else {
      const button = document.createElement("button");
      button.textContent = "acknowledge";
      button.addEventListener("click", () => postJson("/acknowledge", { alarm: alarm.id }).then(pollTelemetryOnce));
      ack.append(button);
    }
  }
  document.getElementById("alarm-count").textContent =
    telemetry.alarms.length ? `(${telemetry.alarms.length} open)` : "(none open)";
  const cleared = document.querySelector("#cleared tbody");
  cleared.replaceChildren();
  for (const alarm of telemetry.cleared.slice(0, 20)) {
    const row = cleared.insertRow();
    cell(row, alarm.subject);
    cell(row, alarm.state === "nominal" ? "" : alarm.state, "text");
    cell(row, utc(alarm.raised));
    cell(row, alarm.cleared === null ? "" : utc(alarm.cleared));
  }
}

function fillStreams(telemetry) {
  const body = document.querySelector("#streams tbody");
  body.replaceChildren();
  for (const stream of telemetry.streams) {
    const row = body.insertRow();
    row.dataset.stream = stream.stream;
    cell(row, stream.stream);
    cell(row, stream.state, "text state-" + stream.state);
    cell(row, stream.age === null ? "never" : `${stream.age.toFixed(1)} s ago`);
  }
}

function fillValues(telemetry) {
  for (const value of telemetry.values) {
    const td = document.querySelector(`td.value[data-id="${value.id}"]`);
    if (!td) continue;
    td.textContent = `${number(value.value)} ${value.unit}`.trim();
    td.className = `value ${value.severity}`;
    td.title = `raw ${value.raw}, ${value.state}`;
    const raw = td.nextElementSibling;
    if (raw) raw.textContent = value.raw;
  }
}

async function pollTelemetryOnce() {
  const telemetry = await getJson("/telemetry.json");
  fillAlarms(telemetry);
  fillStreams(telemetry);
  fillValues(telemetry);
  document.getElementById("no-dictionary").hidden = telemetry.dictionary;
}

async function pollTelemetry() {
  try {
    await pollTelemetryOnce();
  } catch (problem) {
    // The status line says when the station is gone.
  }
  setTimeout(pollTelemetry, TELEMETRY_PERIOD_MS);
}

// One figure per field group: a table of its values and a plot whose legend
// names the fields, with the group's units on the axis.
function groupFor(parameter) {
  let group = groups.get(parameter.group);
  if (group) return group;
  const figure = document.createElement("figure");
  figure.className = "group";
  figure.dataset.group = parameter.group;
  const caption = document.createElement("figcaption");
  caption.textContent = parameter.group;
  const table = document.createElement("table");
  table.createTHead().insertRow().append(...["field", "value", "raw"].map((text) => {
    const th = document.createElement("th");
    th.textContent = text;
    return th;
  }));
  table.createTBody();
  figure.append(caption, table);
  let chart = null;
  if (typeof Chart !== "undefined") {
    const canvas = document.createElement("canvas");
    figure.append(canvas);
    chart = new Chart(canvas, {
      type: "line",
      data: { datasets: [] },
      options: {
        animation: false,
        parsing: false,
        scales: {
          x: { type: "linear", title: { display: true, text: "time (UTC)" }, ticks: { callback: utc } },
          y: { title: { display: true, text: "" } },
        },
        plugins: { legend: { display: true, position: "bottom" } },
      },
    });
  }
  document.getElementById("groups").append(figure);
  group = { chart, figure, table, units: new Set() };
  groups.set(parameter.group, group);
  return group;
}

async function setUpTelemetry() {
  const dictionary = await getJson("/dictionary.json");
  for (const parameter of dictionary.parameters) {
    const group = groupFor(parameter);
    const row = group.table.tBodies[0].insertRow();
    cell(row, parameter.field).title = parameter.description;
    const value = cell(row, "", "value");
    value.dataset.id = parameter.id;
    cell(row, "", "raw");
    group.units.add(parameter.unit || "raw counts");
    if (!group.chart) continue;
    const colour = COLOURS[group.chart.data.datasets.length % COLOURS.length];
    const unit = parameter.unit ? ` [${parameter.unit}]` : "";
    const dataset = { label: `${parameter.field}${unit}`, data: [], borderColor: colour, backgroundColor: colour,
      borderWidth: 1.5, pointRadius: 1 };
    group.chart.data.datasets.push(dataset);
    group.chart.options.scales.y.title.text = [...group.units].join(", ");
    seriesOf.set(parameter.id, { dataset, group });
  }
  await loadHistory();
  pollParameters();
}

function showRange() {
  const { since, until } = rangeNow();
  document.getElementById("range-text").textContent =
    `${new Date(since * 1000).toISOString().substring(0, 19)} to ${utc(until)} UTC` +
    (range.until === null ? " (live)" : "");
  for (const group of groups.values()) {
    if (!group.chart) continue;
    group.chart.options.scales.x.min = since;
    group.chart.options.scales.x.max = until;
    group.chart.update();
    group.figure.dataset.points = group.chart.data.datasets.reduce((sum, d) => sum + d.data.length, 0);
  }
}

// The range's points from the archive (averaged by the station over long ranges).
async function loadHistory() {
  const { since, until } = rangeNow();
  await Promise.all([...seriesOf.entries()].map(async ([id, series]) => {
    try {
      const answer = await getJson(`/history.json?name=${encodeURIComponent(id)}&since=${since}&until=${until}`);
      series.dataset.data = answer.points.map(([x, y]) => ({ x, y }));
    } catch (problem) {
      series.dataset.data = [];
    }
  }));
  showRange();
}

// Live samples appended while the range follows the present.
async function pollParameters() {
  try {
    const answer = await getJson(`/parameters.json?after=${parametersNext}`);
    parametersNext = answer.next;
    if (range.until === null) {
      const { since } = rangeNow();
      for (const [t, id, value] of answer.samples) {
        const series = seriesOf.get(id);
        if (!series) continue;
        const data = series.dataset.data;
        if (!data.length || data[data.length - 1].x < t) data.push({ x: t, y: value });
        while (data.length && data[0].x < since) data.shift();
      }
      showRange();
    }
  } catch (problem) {
    // The status line says when the station is gone.
  }
  setTimeout(pollParameters, TELEMETRY_PERIOD_MS);
}

function setUpRangeControls() {
  const move = (change) => () => {
    const { until } = rangeNow();
    change(until);
    loadHistory();
  };
  document.getElementById("range-zoom-in").addEventListener("click", move((until) => {
    range.span = Math.max(60, range.span / 2);
    if (range.until !== null) range.until = until - range.span / 2;
  }));
  document.getElementById("range-zoom-out").addEventListener("click", move(() => { range.span *= 2; }));
  document.getElementById("range-earlier").addEventListener("click", move((until) => {
    range.until = until - range.span / 2;
  }));
  document.getElementById("range-later").addEventListener("click", move((until) => {
    const later = until + range.span / 2;
    range.until = later >= Date.now() / 1000 ? null : later;
  }));
  document.getElementById("range-live").addEventListener("click", move(() => {
    range.span = HOUR_S;
    range.until = null;
  }));
}

pollStatus();
pollHousekeeping();
pollTelemetry();
setUpRangeControls();
setUpTelemetry();
setUpCommandForm();
