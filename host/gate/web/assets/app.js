// fbgate's page: the tags and stations from /api, kept current by the
// Server-Sent Events of /api/events, a trend chart (dygraphs) of the ticked
// tags, and writes through POST /api/tags/NAME. Every text from the
// gateway goes into the page as text (textContent), never as markup.
"use strict";

const state = {
  tags: new Map(),      // name -> {data, row, cells}
  stations: new Map(),  // number -> {data, el}
  ticked: new Set(),
  series: new Map(),    // series name -> [[ms, value], ...] for the chart
  clockOffset: 0,       // server ms - local ms
  writes: false,
  chart: null,
  chartDirty: false,
};

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function serverNow() {
  return Date.now() + state.clockOffset;
}

function ageText(ms) {
  if (ms === null || ms === undefined || ms < 0) return "";
  if (ms < 1000) return ms.toFixed(0) + " ms";
  if (ms < 60000) return (ms / 1000).toFixed(1) + " s";
  if (ms < 3600000) return (ms / 60000).toFixed(1) + " min";
  return (ms / 3600000).toFixed(1) + " h";
}

function qualityClass(q) {
  return q.replace(/[^a-z]+/g, "-");
}

async function getJson(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

// --- tags ---

function seriesName(tag, i) {
  return tag.names[i] + "@" + tag.station;
}

// A typed value as the table shows it: numbers as the API gives them (null
// is NaN or an infinity), a bit or point as 1 or 0, a string's text.
function valueText(v) {
  if (v === null) return "NaN";
  if (typeof v === "boolean") return v ? "1" : "0";
  return String(v);
}

// A typed value as the chart plots it; strings are not charted.
function chartValue(v) {
  if (typeof v === "boolean") return v ? 1 : 0;
  return typeof v === "number" ? v : null;
}

function makeRow(tag) {
  const row = el("tr");
  row.dataset.tag = tag.name;
  const cells = {};
  const tick = el("td", "tick");
  const box = el("input", "chart-tick");
  box.type = "checkbox";
  box.title = "draw in the chart";
  if (tag.type === "str") { box.disabled = true; box.title = "strings are not charted"; }
  box.addEventListener("change", () => {
    if (box.checked) state.ticked.add(tag.name); else state.ticked.delete(tag.name);
    loadChart();
  });
  tick.appendChild(box);
  row.appendChild(tick);
  for (const k of ["name", "station", "type", "values", "quality", "age"]) {
    cells[k] = el("td", k);
    row.appendChild(cells[k]);
  }
  cells.name.textContent = tag.name;
  cells.station.textContent = String(tag.station);
  cells.type.textContent = tag.area + " · " + tag.type + (tag.unit ? " · " + tag.unit : "");
  cells.write = el("td", "write");
  if (tag.writable) {
    const wb = el("div", "write-box");
    const input = el("input", "write-input");
    input.type = "text";
    if (tag.type !== "str") input.inputMode = "decimal";
    input.placeholder = tag.type === "str" ? "text" : tag.names.length > 1 ? "v, v, ..." : "value";
    input.setAttribute("aria-label", "value to write to " + tag.name);
    const button = el("button", "write-button", "write");
    const result = el("span", "write-result");
    button.addEventListener("click", () => writeTag(tag, input.value, result, button));
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") button.click(); });
    wb.append(input, button, result);
    cells.write.appendChild(wb);
    if (!state.writes) { input.disabled = true; button.disabled = true; result.textContent = "read-only"; }
  }
  row.appendChild(cells.write);
  return { row, cells, data: tag };
}

function renderTag(entry) {
  const t = entry.data;
  const c = entry.cells;
  c.values.replaceChildren();
  t.values.forEach((v, i) => {
    const s = el("span", "v");
    s.dataset.element = t.names[i];
    if (t.values.length > 1) s.appendChild(el("span", "el", t.names[i]));
    // Never read well: no value to show, only the quality.
    s.appendChild(el("span", t.type === "str" ? "val str" : "val", t.good_ms ? valueText(v) : "–"));
    if (t.unit && t.good_ms) s.append(" ", el("span", "unit", t.unit));
    c.values.appendChild(s);
  });
  c.quality.replaceChildren(el("span", "pill " + qualityClass(t.quality), t.quality));
  renderAge(entry);
}

function renderAge(entry) {
  const t = entry.data;
  entry.cells.age.textContent = t.good_ms ? ageText(serverNow() - t.good_ms) : "";
}

function takeTag(tag) {
  let entry = state.tags.get(tag.name);
  if (!entry) {
    entry = makeRow(tag);
    state.tags.set(tag.name, entry);
    document.querySelector("#tags tbody").appendChild(entry.row);
  }
  entry.data = tag;
  renderTag(entry);
  if (state.ticked.has(tag.name)) {
    tag.values.forEach((v, i) => {
      const s = state.series.get(seriesName(tag, i));
      if (s) s.push([tag.t, chartValue(v)]);
    });
    state.chartDirty = true;
  }
}

// One typed value as JSON: a number or true/false where the text is one,
// otherwise the text itself, which the gateway takes (a string tag; NaN or
// Infinity for an f32) or refuses with its reason. Never a guess.
function typedValue(tag, text) {
  const t = text.trim();
  if (tag.type === "str") return text;
  if (t === "true" || t === "false") return t === "true";
  if (t !== "" && Number.isFinite(Number(t))) return Number(t);
  return t;
}

// Writes typed values in engineering units. A tag of one value gets what
// was typed as that one value ("1,5" is refused, not split); a tag of
// several gets a list split at commas or spaces, and the answer says how
// many values went.
async function writeTag(tag, text, result, button) {
  const name = tag.name;
  result.className = "write-result";
  result.textContent = "…";
  const list = tag.names.length > 1 && tag.type !== "str";
  const body = list ? { values: text.split(/[\s,]+/).filter((s) => s.length).map((s) => typedValue(tag, s)) }
    : { value: typedValue(tag, text) };
  const headers = { "Content-Type": "application/json" };
  const token = document.getElementById("token").value;
  if (token) headers["Authorization"] = "Bearer " + token;
  button.disabled = true;
  try {
    const r = await fetch("/api/tags/" + encodeURIComponent(name), {
      method: "POST", headers, body: JSON.stringify(body), cache: "no-store", credentials: "omit",
    });
    let answer = {};
    try { answer = await r.json(); } catch (e) { /* not JSON */ }
    if (r.ok) {
      result.className = "write-result ok";
      result.textContent = list ? "ok: " + body.values.length + " value" + (body.values.length === 1 ? "" : "s") + " from " + tag.names[0] : "ok";
    } else {
      result.className = "write-result error";
      const why = answer.error || answer.result || "";
      result.textContent = (r.status === 401 || r.status === 403 ? "refused: " : "error: ") + why + " (" + r.status + ")";
    }
  } catch (e) {
    result.className = "write-result error";
    result.textContent = "error: " + e.message;
  } finally {
    button.disabled = false;
  }
}

// --- stations ---

function takeStation(s) {
  let entry = state.stations.get(s.station);
  if (!entry) {
    const e = el("div", "badge");
    e.id = "station-" + s.station;
    entry = { el: e, data: s };
    state.stations.set(s.station, entry);
    const list = document.getElementById("stations");
    const after = [...state.stations.keys()].sort((a, b) => a - b).indexOf(s.station);
    list.insertBefore(e, list.children[after] || null);
  }
  entry.data = s;
  renderStation(entry);
}

function renderStation(entry) {
  const s = entry.data;
  const e = entry.el;
  e.className = "badge " + (s.state === "up" ? "up" : s.state === "down" ? "down" : "unknown");
  e.dataset.state = s.state;
  const title = el("div", "title", "station " + s.station + " " + s.state + (s.why ? " (" + s.why + ")" : ""));
  const dl = el("dl");
  const rows = [
    ["last good reply", s.last_good_ms ? ageText(serverNow() - s.last_good_ms) + " ago" : "never"],
    ["frames", s.frames], ["retries", s.retries], ["abandoned", s.abandoned], ["refused", s.refusals],
    ["latency p50 / p99", s.latency_p50_ms.toFixed(1) + " / " + s.latency_p99_ms.toFixed(1) + " ms"],
  ];
  for (const [k, v] of rows) dl.append(el("dt", null, k), el("dd", null, String(v)));
  e.replaceChildren(title, dl);
}

// --- gateway: Modbus clients, MQTT ---

async function loadGateway() {
  let g;
  try { g = await getJson("/api/gateway"); } catch (e) { return; }
  state.memoryS = g.memory_s;
  document.getElementById("link").textContent = g.link + " · " + g.cycles + " cycles";
  const box = document.getElementById("gateway");
  const parts = [];
  if (g.modbus) {
    parts.push(el("div", null, "Modbus " + g.modbus.address + ": " + g.modbus.requests + " requests, " +
      g.modbus.exceptions + " exceptions"));
    const table = el("table");
    const head = el("tr");
    for (const h of ["client", "requests", "exceptions", ""]) head.appendChild(el("th", null, h));
    table.appendChild(head);
    for (const c of g.modbus.clients) {
      const tr = el("tr");
      for (const v of [c.peer, c.requests, c.exceptions, c.open ? "open" : "gone"]) tr.appendChild(el("td", null, String(v)));
      table.appendChild(tr);
    }
    if (g.modbus.clients.length) parts.push(table); else parts.push(el("div", "muted", "no Modbus clients"));
  } else {
    parts.push(el("div", "muted", "Modbus off"));
  }
  parts.push(g.mqtt ? el("div", "mqtt", "MQTT " + g.mqtt.state) : el("div", "muted", "MQTT off"));
  if (g.history && g.history.trouble) parts.push(el("div", "trouble", "history trouble: " + g.history.trouble));
  parts.push(g.history ? el("div", null, "history: " + g.history.rows + " rows written, kept " + g.history.retention_days + " days")
    : el("div", "muted", "no history file: the chart shows the last " + Math.round(g.memory_s / 60) + " minutes"));
  box.replaceChildren(...parts);
}

// --- chart ---

async function loadChart() {
  const span = Number(document.getElementById("span").value);
  const note = document.getElementById("chart-note");
  state.series = new Map();
  if (!state.ticked.size) {
    if (state.chart) { state.chart.destroy(); state.chart = null; }
    note.textContent = "tick tags to draw them";
    return;
  }
  const from = Math.round(serverNow() - span * 1000);
  const source = span > state.memoryS ? "history" : "memory"; // memory until the gateway said how far it holds
  note.textContent = "";
  for (const name of state.ticked) {
    const ticked = state.tags.get(name);
    if (ticked && ticked.data.type === "str") continue; // strings are not charted
    try {
      const h = await getJson("/api/history?tag=" + encodeURIComponent(name) + "&from=" + from +
        (source === "history" ? "&source=history" : ""));
      for (const s of h.series) state.series.set(s.name, s.points.map((p) => [p[0], chartValue(p[1])]));
      note.textContent = "from " + h.source;
    } catch (e) {
      note.textContent = "history not available (" + e.message + ")";
    }
  }
  // live values for series without a point yet
  for (const name of state.ticked) {
    const entry = state.tags.get(name);
    if (!entry || entry.data.type === "str") continue;
    entry.data.values.forEach((v, i) => {
      const key = seriesName(entry.data, i);
      if (!state.series.has(key)) state.series.set(key, []);
      const s = state.series.get(key);
      if (!s.length) s.push([serverNow(), chartValue(v)]);
    });
  }
  state.chartDirty = true;
  drawChart();
}

function pad(n, w) {
  return String(n).padStart(w, "0");
}

// Times on the chart's axis: hours, minutes, seconds (and milliseconds when they are not 0).
function timeLabel(d) {
  const t = pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2);
  return d.getMilliseconds() ? t + "." + pad(d.getMilliseconds(), 3) : t;
}

function drawChart() {
  state.chartDirty = false;
  if (!state.series.size || typeof Dygraph === "undefined") return;
  const names = [...state.series.keys()];
  const span = Number(document.getElementById("span").value) * 1000;
  const start = serverNow() - span;
  // One row per time any series changed; each series holds its value until its next change.
  const times = new Set();
  for (const pts of state.series.values()) for (const p of pts) if (p[0] >= start) times.add(p[0]);
  times.add(Math.max(start, Math.min(...[...state.series.values()].map((p) => p.length ? p[0][0] : serverNow()))));
  times.add(serverNow());
  const sorted = [...times].sort((a, b) => a - b);
  const idx = names.map(() => 0);
  const last = names.map(() => null);
  const rows = [];
  for (const t of sorted) {
    const row = [new Date(t)];
    names.forEach((n, k) => {
      const pts = state.series.get(n);
      while (idx[k] < pts.length && pts[idx[k]][0] <= t) { last[k] = pts[idx[k]][1]; idx[k]++; }
      row.push(last[k]);
    });
    rows.push(row);
  }
  while (rows.length > 6000) rows.splice(0, rows.length - 6000);
  const opts = { labels: ["time"].concat(names), stepPlot: true, connectSeparatedPoints: true,
    legend: "always", labelsSeparateLines: false, drawPoints: rows.length < 400, pointSize: 2,
    strokeWidth: 1.5,
    axes: { y: { axisLabelWidth: 60 }, x: { pixelsPerLabel: 100, axisLabelWidth: 90, axisLabelFormatter: timeLabel } } };
  if (!state.chart) {
    state.chart = new Dygraph(document.getElementById("chart"), rows, opts);
  } else {
    state.chart.updateOptions(Object.assign({ file: rows }, opts));
  }
  document.getElementById("chart").dataset.points = String(rows.length);
}

// --- start ---

function connectEvents() {
  const live = document.getElementById("live");
  const es = new EventSource("/api/events");
  es.addEventListener("open", () => {
    live.className = "pill live";
    live.textContent = "live";
    refresh();
  });
  es.addEventListener("error", () => {
    live.className = "pill down";
    live.textContent = "reconnecting";
  });
  es.addEventListener("tag", (e) => {
    const t = JSON.parse(e.data);
    state.clockOffset = t.t - Date.now();
    takeTag(t);
  });
  es.addEventListener("station", (e) => takeStation(JSON.parse(e.data)));
  es.addEventListener("ages", (e) => {
    const a = JSON.parse(e.data);
    for (const [name, ms] of Object.entries(a.good_ms)) {
      const entry = state.tags.get(name);
      if (entry) entry.data.good_ms = ms;
    }
  });
}

async function refresh() {
  try {
    const [tags, stations] = await Promise.all([getJson("/api/tags"), getJson("/api/stations")]);
    state.clockOffset = tags.t - Date.now();
    state.writes = tags.writes;
    document.getElementById("token-box").hidden = !tags.writes;
    document.getElementById("readonly").hidden = tags.writes;
    for (const t of tags.tags) takeTag(t);
    for (const s of stations.stations) takeStation(s);
  } catch (e) {
    /* the events stream retries */
  }
}

async function start() {
  await refresh();
  connectEvents();
  loadGateway();
  document.getElementById("span").addEventListener("change", loadChart);
  document.getElementById("token-box").addEventListener("submit", (e) => e.preventDefault());
  setInterval(() => { for (const e of state.tags.values()) renderAge(e); for (const s of state.stations.values()) renderStation(s); }, 500);
  setInterval(loadGateway, 2000);
  setInterval(() => { if (state.chartDirty) drawChart(); }, 1000);
}

document.addEventListener("DOMContentLoaded", start);
