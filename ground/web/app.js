// The quick-look page's behaviour: polls the station's status and
// housekeeping history, fills the tables, plots the raw counts, and sends
// ground commands picked from the command tables.
"use strict";

const STATUS_PERIOD_MS = 1000;
const HOUSEKEEPING_PERIOD_MS = 2000;
const POINTS_KEPT = 300;  // per plotted part

// Chart.js of this version has no palette of its own; one colour per word.
const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
  "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd"];

const plots = new Map();  // "stream part" -> {chart, figure, points}
let housekeepingNext = 0;

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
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

  document.getElementById("command-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = document.getElementById("command-result");
    const response = await fetch("/command", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ system: systemSelect.value, command: nameSelect.value }),
    });
    const answer = await response.json();
    result.className = answer.ok ? "" : "refused";
    result.textContent = answer.ok ? `sent: ${answer.answer}` : `refused: ${answer.error}`;
  });
}

pollStatus();
pollHousekeeping();
setUpCommandForm();
