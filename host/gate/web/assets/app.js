// fbgate's page. The tags come from /api/tags a page at a time, in the
// order and with the search the operator chose: the list draws only the
// rows on screen, and the events stream (/api/events?names=...) carries the
// changes of those rows and of the charted tags only, so that a plant of
// 10,000 tags costs what a screenful costs. Every buffer is bounded, chart
// loads are cancelled when they are no longer wanted, and a lost gateway is
// found again without a reload. ?view=wall shows large tiles and no write
// boxes. Every text from the gateway goes into the page as text
// (textContent), never as markup.
"use strict";

const WINDOW_ROWS = 120;        // rows fetched around the ones on screen
const CACHE_ROWS = 600;         // rows kept; those far from the screen are dropped
const REFRESH_MS = 5000;        // the rows on screen are fetched again this often
const MAX_TICKED = 8;           // series in the chart at most
const MAX_POINTS = 20000;       // per series in memory
const MAX_CHART_ROWS = 4000;
const RESULT_FADE_MS = 8000;    // a write's result fades after this
const RESULT_KEEP_MS = 12000;   // and goes
const WALL_TURN_MS = 15000;     // the wall turns its page this often
const STREAM_SILENT_MS = 25000; // a stream with nothing for this long (heartbeats every 15 s) is opened again

const params = new URLSearchParams(location.search);
const wall = params.get("view") === "wall";

const state = {
  // The query the list shows, and what the gateway answered for it.
  query: { q: params.get("q") || "", station: Number(params.get("station")) || 0, sort: params.get("sort") || "name" },
  generation: 0,          // changes with the query: older answers are dropped
  matched: 0,
  total: 0,
  rows: new Map(),        // index in the answer -> tag
  byName: new Map(),      // name -> tag, of the rows kept and the charted tags
  fetching: null,         // {controller, from, to}
  shown: [],              // names on screen
  stations: new Map(),    // number -> {data, el}
  ticked: new Map(),      // name -> tag (as last known)
  sides: new Map(),       // series -> "y" or "y2", as the operator put it
  series: new Map(),      // series name -> {points: [[ms, value]], tag, i}
  results: new Map(),     // tag name -> {ok, text, at}
  clockOffset: 0,         // server ms - local ms
  writes: false,
  hasHistory: null,
  chart: null,
  chartDirty: false,
  chartLoad: null,        // AbortController of the chart load under way
  stream: null,
  streamNames: "",
  streamUp: false,
  lastMessage: 0,
  reconnectTimer: 0,
  wallPage: 0,
  firstScreen: null,      // ms from navigation to the first full screen of rows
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

function pad(n, w) {
  return String(n).padStart(w, "0");
}

function clockText(ms) {
  const d = new Date(ms);
  return pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2);
}

// Ages as a person reads them, coarse enough not to flicker with each poll.
function ageText(ms) {
  if (ms === null || ms === undefined || ms < 0) return "";
  if (ms < 2000) return "now";
  if (ms < 60000) return Math.floor(ms / 1000) + " s";
  if (ms < 3600000) return Math.floor(ms / 60000) + " min";
  if (ms < 86400000) return Math.floor(ms / 3600000) + " h";
  return Math.floor(ms / 86400000) + " d";
}

function cssClass(text) {
  return text.replace(/[^a-z]+/g, "-");
}

async function getJson(url, signal) {
  const r = await fetch(url, { cache: "no-store", signal });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

function rowHeight() {
  return parseFloat(getComputedStyle(document.documentElement).getPropertyValue(wall ? "--wall-h" : "--row-h")) || 48;
}

// --- what a tag shows ---

function stationState(n) {
  const s = state.stations.get(n);
  return s ? s.data.state : "unknown";
}

// One of good, stale, refused, link down, not read yet: a tag of a station
// that does not answer is link down, with its last values and their age.
function quality(tag) {
  if (stationState(tag.station) === "down") return "link down";
  return tag.quality;
}

function valueText(v) {
  if (v === null) return "NaN";
  if (typeof v === "boolean") return v ? "1" : "0";
  return String(v);
}

function chartValue(v) {
  if (typeof v === "boolean") return v ? 1 : 0;
  return typeof v === "number" ? v : null;
}

function seriesName(tag, i) {
  return tag.names[i] + "@" + tag.station;
}

function typeText(tag) {
  return tag.area + " · " + tag.type + (tag.unit ? " · " + tag.unit : "");
}

function fillValues(box, tag, big) {
  box.replaceChildren();
  const read = tag.good_ms > 0;
  tag.values.forEach((v, i) => {
    const s = el("span", "v");
    s.dataset.element = tag.names[i];
    if (tag.values.length > 1 && !big) s.appendChild(el("span", "el", tag.names[i]));
    s.appendChild(el("span", tag.type === "str" ? "val str" : "val", read ? valueText(v) : "–"));
    if (tag.unit && read) s.append(" ", el("span", "unit", tag.unit));
    box.append(s, " "); // a place to wrap between values
  });
}

// --- the list: only the rows on screen are drawn ---

const pool = [];   // row elements, reused

function makeRow() {
  const row = el("div", "trow");
  const c = {};
  c.tick = el("div", "tick");
  const label = el("label");
  const box = el("input", "chart-tick");
  box.type = "checkbox";
  label.appendChild(box);
  c.tick.appendChild(label);
  c.box = box;
  for (const k of ["name", "station", "type", "values", "quality", "age", "write"]) c[k] = el("div", k);
  const wb = el("div", "write-box");
  const input = el("input", "write-input");
  input.type = "text";
  const button = el("button", "write-button", "write");
  button.type = "button";
  const result = el("span", "write-result");
  wb.append(input, button, result);
  c.writeBox = wb;
  c.input = input;
  c.button = button;
  c.result = result;
  row.append(c.tick, c.name, c.station, c.type, c.values, c.quality, c.age, c.write);
  const entry = { row, c, name: null, drawn: null };
  box.addEventListener("change", () => { if (entry.tag) tick(entry.tag, box.checked); });
  button.addEventListener("click", () => { if (entry.tag) writeTag(entry.tag, input, button); });
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") button.click(); });
  return entry;
}

function drawRow(entry, tag, index) {
  const c = entry.c;
  const h = rowHeight();
  entry.row.style.top = (index * h) + "px";
  if (!tag) {
    entry.tag = null;
    entry.row.className = "trow loading";
    entry.row.dataset.tag = "";
    c.name.textContent = "…";
    for (const k of ["station", "type", "values", "quality", "age"]) c[k].textContent = "";
    c.tick.hidden = true;
    c.write.replaceChildren();
    return;
  }
  const q = quality(tag);
  entry.row.className = "trow" + (q === "good" ? "" : " old");
  c.tick.hidden = false;
  if (entry.name !== tag.name) {
    entry.name = tag.name;
    entry.row.dataset.tag = tag.name;
    c.input.value = "";
    c.name.textContent = tag.name;
    c.name.title = tag.name;
    c.station.textContent = String(tag.station);
    c.type.textContent = typeText(tag);
    c.type.title = typeText(tag);
    c.box.disabled = tag.type === "str";
    c.box.title = tag.type === "str" ? "strings are not charted" : "draw in the chart";
    c.box.setAttribute("aria-label", "draw " + tag.name + " in the chart");
    c.input.placeholder = tag.type === "str" ? "text" : tag.values.length > 1 ? "v, v, ..." : "value";
    c.input.inputMode = tag.type === "str" ? "text" : "decimal";
    c.input.setAttribute("aria-label", "value to write to " + tag.name);
    c.button.setAttribute("aria-label", "write " + tag.name);
  }
  entry.tag = tag;
  c.box.checked = state.ticked.has(tag.name);
  if (entry.drawn !== tag) {
    fillValues(c.values, tag, false);
    c.values.title = tag.values.map(valueText).join(", ") + (tag.unit ? " " + tag.unit : "");
    entry.drawn = tag;
  }
  c.quality.replaceChildren(el("span", "pill " + cssClass(q), q));
  c.age.textContent = tag.good_ms ? ageText(serverNow() - tag.good_ms) : "";
  if (tag.writable && !wall) {
    if (c.write.firstChild !== c.writeBox) c.write.replaceChildren(c.writeBox);
    c.input.disabled = !state.writes;
    c.button.disabled = !state.writes;
    drawResult(c.result, tag.name);
  } else {
    c.write.replaceChildren();
  }
}

function drawResult(box, name) {
  const r = state.results.get(name);
  const now = Date.now();
  if (!state.writes && !r) {
    box.className = "write-result";
    box.textContent = "read-only";
    return;
  }
  if (!r || now - r.at > RESULT_KEEP_MS) {
    if (r) state.results.delete(name);
    box.className = "write-result";
    box.textContent = "";
    box.title = "";
    return;
  }
  box.className = "write-result " + (r.pending ? "" : r.ok ? "ok" : "error") +
    (!r.pending && now - r.at > RESULT_FADE_MS ? " faded" : "");
  box.textContent = r.text;
  box.title = r.text;
}

function visibleRange() {
  const scroll = document.getElementById("tag-scroll");
  const h = rowHeight();
  const first = Math.max(0, Math.floor(scroll.scrollTop / h));
  const count = Math.ceil(scroll.clientHeight / h) + 1;
  return { first, last: Math.min(state.matched, first + count) };
}

function render() {
  if (wall) return renderWall();
  const list = document.getElementById("tag-rows");
  const h = rowHeight();
  list.style.height = (state.matched * h) + "px";
  // A short list is as tall as its rows; a long one scrolls in its box.
  const scroller = document.getElementById("tag-scroll");
  const fits = state.matched * h < 0.6 * window.innerHeight;
  scroller.style.height = fits ? Math.max(h, state.matched * h + 1) + "px" : "";
  document.getElementById("tag-empty").hidden = state.matched > 0 || state.generation === 0;
  const { first, last } = visibleRange();
  const from = Math.max(0, first - 3), to = Math.min(state.matched, last + 3);
  while (pool.length < to - from) {
    const e = makeRow();
    pool.push(e);
    list.appendChild(e.row);
  }
  let missing = false;
  const shown = [];
  for (let k = 0; k < pool.length; ++k) {
    const e = pool[k];
    const i = from + k;
    if (i >= to) { e.row.hidden = true; e.tag = null; continue; }
    e.row.hidden = false;
    const tag = state.rows.get(i);
    if (!tag) missing = true;
    drawRow(e, tag, i);
    if (tag && i >= first && i < last) shown.push(tag.name);
  }
  const count = document.getElementById("tag-count");
  count.textContent = state.matched === state.total ? state.total + " tags"
    : state.matched + " of " + state.total + " tags";
  if (missing) fetchWindow(first, last);
  state.shown = shown;
  followNames();
  if (!missing && state.firstScreen === null && state.generation > 0) {
    state.firstScreen = performance.now();
    document.body.dataset.firstScreenMs = String(Math.round(state.firstScreen));
  }
}

let renderQueued = false;
function queueRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => { renderQueued = false; render(); });
}

function queryUrl(offset, limit) {
  const p = new URLSearchParams();
  if (state.query.q) p.set("q", state.query.q);
  if (state.query.station) p.set("station", String(state.query.station));
  p.set("sort", state.query.sort);
  p.set("offset", String(offset));
  p.set("limit", String(limit));
  return "/api/tags?" + p.toString();
}

// Fetches the rows around [first, last) unless a fetch of them is under way.
async function fetchWindow(first, last, force) {
  const from = Math.max(0, first - Math.floor((WINDOW_ROWS - (last - first)) / 2));
  const to = from + Math.max(WINDOW_ROWS, last - first);
  const f = state.fetching;
  if (f && !force && f.generation === state.generation && f.from <= first && f.to >= last) return;
  if (f) f.controller.abort();
  const controller = new AbortController();
  const generation = state.generation;
  state.fetching = { controller, from, to, generation };
  try {
    const answer = await getJson(queryUrl(from, to - from), controller.signal);
    if (generation !== state.generation) return;
    takeAnswer(answer, from);
  } catch (e) {
    if (e.name !== "AbortError") setStreamState(); // the stream tells what is wrong
  } finally {
    if (state.fetching && state.fetching.controller === controller) state.fetching = null;
  }
}

function takeAnswer(answer, from) {
  state.clockOffset = answer.t - Date.now();
  if (state.writes !== answer.writes) {
    state.writes = answer.writes;
    document.getElementById("token-box").hidden = !answer.writes || wall;
    document.getElementById("readonly").hidden = answer.writes || wall;
  }
  state.matched = answer.matched;
  state.total = answer.total;
  answer.tags.forEach((t, k) => {
    state.rows.set(from + k, t);
    state.byName.set(t.name, t);
    if (state.ticked.has(t.name)) state.ticked.set(t.name, t);
  });
  trimCache(from, from + answer.tags.length);
  queueRender();
}

// Keeps the rows near the ones just fetched, and the names they and the chart need.
function trimCache(from, to) {
  if (state.rows.size <= CACHE_ROWS) return;
  for (const i of [...state.rows.keys()]) if (i < from - CACHE_ROWS / 2 || i >= to + CACHE_ROWS / 2) state.rows.delete(i);
  const keep = new Set();
  for (const t of state.rows.values()) keep.add(t.name);
  for (const n of state.ticked.keys()) keep.add(n);
  for (const n of [...state.byName.keys()]) if (!keep.has(n)) state.byName.delete(n);
}

function newQuery() {
  state.generation++;
  state.rows.clear();
  state.matched = 0;
  state.wallPage = 0;
  const scroll = document.getElementById("tag-scroll");
  if (scroll) scroll.scrollTop = 0;
  const started = performance.now();
  const generation = state.generation;
  const n = wall ? wallTiles() : Math.ceil(scroll.clientHeight / rowHeight()) + 1;
  return fetchWindow(0, n, true).then(() => {
    if (generation === state.generation) document.body.dataset.queryMs = String(Math.round(performance.now() - started));
  });
}

// A tag's new state from the events stream or an answer.
function takeTag(t) {
  const old = state.byName.get(t.name);
  if (old) {
    for (const [i, r] of state.rows) if (r === old) state.rows.set(i, t);
    state.byName.set(t.name, t);
  }
  if (state.ticked.has(t.name)) {
    state.ticked.set(t.name, t);
    t.values.forEach((v, i) => {
      const s = state.series.get(seriesName(t, i));
      if (s) { s.points.push([t.t, chartValue(v)]); if (s.points.length > MAX_POINTS) s.points.splice(0, s.points.length - MAX_POINTS); }
    });
    state.chartDirty = true;
  }
  if (old) queueRender();
}

// --- writes ---

const LIMITS = /does not fit \w+ \((-?[\d.e+]+) to (-?[\d.e+]+)\)/;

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

// What the operator typed, as the write's body: a tag of one value gets it
// as that one value ("1,5" is refused, not split); a tag of several a list
// split at commas or spaces. Or a reason in plain words.
function writeBody(tag, text) {
  if (tag.type !== "str" && text.trim() === "") return { error: "type a value first" };
  const list = tag.names.length > 1 && tag.type !== "str";
  if (!list) return { body: { value: typedValue(tag, text) }, typed: [text.trim()] };
  const parts = text.split(/[\s,;]+/).filter((s) => s.length);
  if (parts.length > tag.values.length) return { error: "this tag takes at most " + tag.values.length + " values" };
  return { body: { values: parts.map((p) => typedValue(tag, p)) }, typed: parts };
}

function plainReason(status, body, typed) {
  const why = body.reason || body.error || (body.result !== "ok" ? body.result : "") || "";
  const numbers = typed.map(Number).filter((v) => Number.isFinite(v));
  if (status === 401) return "needs the write token (top right)";
  if (status === 403) return "this gateway is read-only";
  if (status === 409) return "refused by the PLC: " + why;
  if (status === 503) return "not written: the PLC does not answer";
  const m = LIMITS.exec(why);
  if (m) {
    const hi = Number(m[2]);
    const big = numbers.some((v) => v > hi);
    return (big ? "too large" : "too small") + " for this tag: " + m[1] + " to " + m[2];
  }
  if (/takes a number|not a (decimal )?number/.test(why)) {
    const bad = typed.find((t) => !Number.isFinite(Number(t)));
    return "not a number" + (bad !== undefined ? ": " + bad : "");
  }
  return why || "not written (" + status + ")";
}

async function writeTag(tag, input, button) {
  const name = tag.name;
  const parsed = writeBody(tag, input.value);
  if (parsed.error) {
    state.results.set(name, { ok: false, text: parsed.error, at: Date.now() });
    queueRender();
    return;
  }
  state.results.set(name, { pending: true, text: "writing…", at: Date.now() });
  queueRender();
  const headers = { "Content-Type": "application/json" };
  const token = document.getElementById("token").value;
  if (token) headers["Authorization"] = "Bearer " + token;
  button.disabled = true;
  let result;
  try {
    const r = await fetch("/api/tags/" + encodeURIComponent(name), {
      method: "POST", headers, body: JSON.stringify(parsed.body), cache: "no-store", credentials: "omit",
    });
    let body = {};
    try { body = await r.json(); } catch (e) { /* not JSON */ }
    const n = parsed.body.values ? parsed.body.values.length : 1;
    result = r.ok ? { ok: true, text: "written " + (parsed.body.values ? n + " value" + (n === 1 ? "" : "s") + " from " + tag.names[0] + " · " : "") + clockText(Date.now()) }
      : { ok: false, text: plainReason(r.status, body, parsed.typed) + " · " + clockText(Date.now()) };
  } catch (e) {
    result = { ok: false, text: "the gateway did not answer · " + clockText(Date.now()) };
  } finally {
    button.disabled = !state.writes;
  }
  result.at = Date.now();
  state.results.set(name, result);
  queueRender();
}

// --- stations ---

function takeStation(s) {
  let entry = state.stations.get(s.station);
  if (!entry) {
    const e = el("button", "badge");
    e.type = "button";
    e.id = "station-" + s.station;
    e.addEventListener("click", () => setStation(state.query.station === s.station ? 0 : s.station));
    entry = { el: e, data: s };
    state.stations.set(s.station, entry);
    const list = document.getElementById("stations");
    const order = [...state.stations.keys()].sort((a, b) => a - b);
    list.insertBefore(e, state.stations.get(order[order.indexOf(s.station) + 1])?.el || null);
    const filter = document.getElementById("station-filter");
    const opt = el("option", null, "station " + s.station);
    opt.value = String(s.station);
    const opts = [...filter.options].slice(1);
    filter.insertBefore(opt, opts.find((o) => Number(o.value) > s.station) || null);
  }
  const was = entry.data.state;
  entry.data = s;
  renderStation(entry);
  if (was !== s.state) { queueRender(); setStreamState(); }
}

function renderStation(entry) {
  const s = entry.data;
  const e = entry.el;
  e.className = "badge " + (s.state === "up" ? "up" : s.state === "down" ? "down" : "unknown") +
    (state.query.station === s.station ? " selected" : "");
  e.dataset.state = s.state;
  const words = s.state === "up" ? "answers" : s.state === "down" ? "does not answer" : "not heard yet";
  if (state.stations.size > 12) {
    // Many stations: a chip each, the figures in its tooltip.
    e.classList.add("chip");
    e.title = "station " + s.station + " " + words + (s.why ? " (" + s.why + ")" : "") +
      (s.last_good_ms ? "; last reply " + ageText(serverNow() - s.last_good_ms) + ", p99 " + s.latency_p99_ms.toFixed(1) + " ms" : "") +
      "; frames " + s.frames + ", retries " + s.retries + ", abandoned " + s.abandoned + ", refused " + s.refusals;
    const t = el("span", "title");
    t.append(el("span", "word", "station "), String(s.station));
    e.replaceChildren(t, el("span", "detail", s.state === "up" ? "answers" : s.state === "down" ? "down" : "not heard"));
    summarizeStations();
    return;
  }
  const title = el("span", "title", "station " + s.station + " " + words);
  const parts = [];
  if (s.state === "down" && s.why) parts.push(s.why);
  if (s.last_good_ms) {
    parts.push("reply " + ageText(serverNow() - s.last_good_ms) + (serverNow() - s.last_good_ms < 2000 ? "" : " ago"));
    parts.push("p99 " + s.latency_p99_ms.toFixed(1) + " ms");
    if (s.retries) parts.push(s.retries + " retries");
    if (s.abandoned) parts.push(s.abandoned + " abandoned");
    if (s.refusals) parts.push(s.refusals + " refused");
  } else if (s.state !== "down") {
    parts.push("no reply yet");
  }
  e.title = "frames " + s.frames + ", retries " + s.retries + ", abandoned " + s.abandoned + ", refused " + s.refusals;
  e.replaceChildren(title, el("span", "detail", parts.join(" · ")));
  summarizeStations();
}

function summarizeStations() {
  let up = 0, down = 0, unknown = 0;
  for (const s of state.stations.values()) {
    if (s.data.state === "up") up++; else if (s.data.state === "down") down++; else unknown++;
  }
  const words = [];
  if (up) words.push(up + " answer");
  if (down) words.push(down + " down");
  if (unknown) words.push(unknown + " not heard yet");
  document.getElementById("stations-summary").textContent = words.join(", ");
  // On a phone the stations that answer wait behind a button.
  const more = document.getElementById("stations-more");
  more.hidden = state.stations.size <= 12 || !up;
  if (!document.body.classList.contains("all-stations")) more.textContent = "show the " + up + " that answer";
}

function setStation(n) {
  state.query.station = n;
  document.getElementById("station-filter").value = String(n);
  for (const s of state.stations.values()) renderStation(s);
  newQuery();
}

// --- the events stream: what the page shows, nothing else ---

function streamNames() {
  const names = new Set(state.shown);
  for (const n of state.ticked.keys()) names.add(n);
  return [...names].sort().join(",");
}

let followTimer = 0;
let followNamesPending = null;
function followNames() {
  const names = streamNames();
  if (names === state.streamNames && state.stream) {
    clearTimeout(followTimer);
    followNamesPending = null;
    return;
  }
  if (names === followNamesPending) return; // already waiting for these
  clearTimeout(followTimer);
  followNamesPending = names;
  // While scrolling the stream waits for the list to hold still.
  followTimer = setTimeout(() => { followNamesPending = null; openStream(streamNames()); }, state.stream ? 400 : 0);
}

function setStreamState() {
  const live = document.getElementById("live");
  let cls, text;
  const states = [...state.stations.values()].map((s) => s.data.state);
  if (!state.streamUp) {
    cls = "down";
    text = state.lastMessage ? "gateway not reachable, retrying" : "connecting";
  } else if (states.includes("up")) {
    const down = states.filter((s) => s === "down").length;
    cls = "live";
    text = down ? "live · " + down + " station" + (down > 1 ? "s" : "") + " down" : "live";
  } else if (states.length && states.every((s) => s === "down")) {
    cls = "down";
    text = "no station answers";
  } else {
    cls = "waiting";
    text = "waiting for the PLC";
  }
  live.className = "pill " + cls;
  live.textContent = text;
}

function openStream(names) {
  if (state.stream) state.stream.close();
  clearTimeout(state.reconnectTimer);
  state.streamNames = names;
  const es = new EventSource("/api/events?names=" + encodeURIComponent(names));
  state.stream = es;
  es.addEventListener("open", () => {
    if (state.stream !== es) return;
    const was = state.streamUp;
    state.streamUp = true;
    state.lastMessage = Date.now();
    setStreamState();
    // What changed while the stream was away (or before it followed these rows).
    refreshWindow();
    if (!was) { loadStations(); loadGateway(); }
  });
  es.addEventListener("error", () => {
    if (state.stream !== es) return;
    state.streamUp = false;
    setStreamState();
    // A stream the browser gave up (the gateway answered something else) is opened again here.
    if (es.readyState === EventSource.CLOSED) state.reconnectTimer = setTimeout(() => openStream(streamNames()), 3000);
  });
  const seen = () => { state.lastMessage = Date.now(); };
  es.addEventListener("message", seen);
  es.addEventListener("tag", (e) => { seen(); const t = JSON.parse(e.data); state.clockOffset = t.t - Date.now(); takeTag(t); });
  es.addEventListener("station", (e) => { seen(); takeStation(JSON.parse(e.data)); });
  es.addEventListener("ages", (e) => {
    seen();
    const a = JSON.parse(e.data);
    state.clockOffset = a.t - Date.now();
    for (const [name, ms] of Object.entries(a.good_ms)) {
      const t = state.byName.get(name);
      if (t) t.good_ms = ms;
    }
    queueRender();
  });
}

function refreshWindow() {
  if (wall) return fetchWindow(state.wallPage * wallTiles(), (state.wallPage + 1) * wallTiles(), true);
  const { first, last } = visibleRange();
  return fetchWindow(first, Math.max(last, first + 1), true);
}

async function loadStations() {
  try {
    const s = await getJson("/api/stations");
    for (const st of s.stations) takeStation(st);
  } catch (e) { /* the stream tells */ }
}

// --- gateway: Modbus clients, MQTT, history ---

async function loadGateway() {
  let g;
  try { g = await getJson("/api/gateway"); } catch (e) { return; }
  state.memoryS = g.memory_s;
  document.getElementById("link").textContent = g.link + " · " + g.cycles + " cycles";
  if (wall) return;
  state.hasHistory = !!g.history;
  state.memoryS = g.memory_s;
  for (const o of document.getElementById("span").options) {
    o.disabled = !g.history && Number(o.value) > (g.memory_s || 900);
  }
  const box = document.getElementById("gateway");
  const parts = [];
  if (g.modbus) {
    parts.push(el("div", null, "Modbus " + g.modbus.address + ": " + g.modbus.requests + " requests, " +
      g.modbus.exceptions + " exceptions"));
    if (g.modbus.clients.length) {
      const table = el("table");
      const head = el("tr");
      for (const h of ["client", "requests", "exceptions", ""]) head.appendChild(el("th", null, h));
      table.appendChild(head);
      for (const c of g.modbus.clients.slice(-20)) {
        const tr = el("tr");
        for (const v of [c.peer, c.requests, c.exceptions, c.open ? "open" : "gone"]) tr.appendChild(el("td", null, String(v)));
        table.appendChild(tr);
      }
      parts.push(table);
    } else {
      parts.push(el("div", "muted", "no Modbus clients"));
    }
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

function tick(tag, on) {
  if (on && state.ticked.size >= MAX_TICKED) {
    document.getElementById("chart-note").textContent = "at most " + MAX_TICKED + " tags in the chart";
    queueRender();
    return;
  }
  if (on) state.ticked.set(tag.name, tag); else state.ticked.delete(tag.name);
  followNames();
  loadChart();
  queueRender();
}

// Loads the ticked tags' series for the span; a newer load cancels this one.
async function loadChart() {
  if (state.chartLoad) state.chartLoad.abort();
  const controller = new AbortController();
  state.chartLoad = controller;
  const span = Number(document.getElementById("span").value);
  const note = document.getElementById("chart-note");
  const fresh = new Map();
  drawSeriesList();
  if (!state.ticked.size) {
    state.series = fresh;
    if (state.chart) { state.chart.destroy(); state.chart = null; }
    document.getElementById("chart-legend").replaceChildren();
    document.getElementById("csv").disabled = true;
    note.textContent = "tick tags to draw them";
    return;
  }
  const from = Math.round(serverNow() - span * 1000);
  const fromHistory = span > (state.memoryS || 900); // memory until the gateway said how far it holds
  if (fromHistory && state.hasHistory === false) {
    note.textContent = "no history file: the gateway keeps the last " + Math.round((state.memoryS || 900) / 60) + " minutes only";
  } else {
    note.textContent = "loading…";
  }
  let source = "memory";
  for (const [name, tag] of state.ticked) {
    if (tag.type === "str") continue;
    try {
      const h = await getJson("/api/history?tag=" + encodeURIComponent(name) + "&from=" + from +
        (fromHistory && state.hasHistory ? "&source=history" : ""), controller.signal);
      source = h.source;
      h.series.forEach((s, i) => fresh.set(s.name, { points: s.points.map((p) => [p[0], chartValue(p[1])]).slice(-MAX_POINTS), tag, i }));
    } catch (e) {
      if (e.name === "AbortError") return;
      note.textContent = "history not available (" + e.message + ")";
    }
  }
  if (controller !== state.chartLoad) return;
  // Series without a point yet start at their present value.
  for (const tag of state.ticked.values()) {
    if (tag.type === "str") continue;
    tag.values.forEach((v, i) => {
      const key = seriesName(tag, i);
      if (!fresh.has(key)) fresh.set(key, { points: [], tag, i });
      const s = fresh.get(key);
      if (!s.points.length && tag.good_ms) s.points.push([serverNow(), chartValue(v)]);
    });
  }
  state.series = fresh;
  if (note.textContent === "loading…") note.textContent = "from " + source;
  state.chartLoad = null;
  drawSeriesList();
  drawChart();
}

function drawSeriesList() {
  const box = document.getElementById("series");
  const parts = [];
  for (const [name, s] of state.series) {
    const b = el("button", null, name);
    b.type = "button";
    b.title = "move to the other axis";
    b.appendChild(el("span", "side", axisOf(name) === "y2" ? "right axis" : "left axis"));
    b.addEventListener("click", () => { state.sides.set(name, axisOf(name) === "y2" ? "y" : "y2"); drawSeriesList(); drawChart(); });
    parts.push(b);
  }
  box.replaceChildren(...parts);
}

// The axis of a series: the operator's choice, else the first unit (or
// the largest magnitudes) on the left and a second unit (or values ten
// times smaller) on the right.
function axisOf(name) {
  if (state.sides.has(name)) return state.sides.get(name);
  const all = [...state.series.entries()];
  const units = [...new Set(all.map(([, s]) => s.tag.unit || ""))];
  const me = state.series.get(name);
  if (!me) return "y";
  if (units.length > 1) return (me.tag.unit || "") === units[0] ? "y" : "y2";
  const size = (s) => Math.max(1e-9, ...s.points.map((p) => Math.abs(p[1] || 0)));
  const biggest = Math.max(...all.map(([, s]) => size(s)));
  return size(me) * 10 < biggest ? "y2" : "y";
}

function chartRows() {
  const names = [...state.series.keys()];
  const span = Number(document.getElementById("span").value) * 1000;
  const now = serverNow();
  const start = now - span;
  // Points older than the span are dropped from memory.
  for (const s of state.series.values()) {
    let k = 0;
    while (k + 1 < s.points.length && s.points[k + 1][0] < start) k++;
    if (k) s.points.splice(0, k);
  }
  const times = new Set([start, now]);
  for (const s of state.series.values()) for (const p of s.points) if (p[0] >= start) times.add(p[0]);
  let sorted = [...times].sort((a, b) => a - b);
  // About two rows per pixel at most: more is a solid block.
  const limit = Math.min(MAX_CHART_ROWS, 2 * (document.getElementById("chart").clientWidth || 800));
  if (sorted.length > limit) {
    const step = span / limit;
    const kept = [];
    let next = -Infinity;
    for (const t of sorted) if (t >= next) { kept.push(t); next = t + step; }
    if (kept[kept.length - 1] !== now) kept.push(now);
    sorted = kept;
  }
  const idx = names.map(() => 0);
  const last = names.map(() => null);
  const rows = [];
  for (const t of sorted) {
    const row = [new Date(t)];
    names.forEach((n, k) => {
      const pts = state.series.get(n).points;
      while (idx[k] < pts.length && pts[idx[k]][0] <= t) { last[k] = pts[idx[k]][1]; idx[k]++; }
      row.push(last[k]);
    });
    rows.push(row);
  }
  return { names, rows };
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" }[c]));
}

function timeLabel(d) {
  const span = Number(document.getElementById("span").value);
  if (span > 86400) return pad(d.getDate(), 2) + "." + pad(d.getMonth() + 1, 2) + " " + pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2);
  const t = pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2);
  return span > 3600 ? t : t + ":" + pad(d.getSeconds(), 2);
}

function drawChart() {
  state.chartDirty = false;
  if (!state.series.size || typeof Dygraph === "undefined") return;
  const { names, rows } = chartRows();
  const series = {};
  let right = false;
  for (const n of names) {
    const s = state.series.get(n);
    const side = axisOf(n);
    right = right || side === "y2";
    series[n] = { axis: side, stepPlot: s.tag.type === "bit" };
  }
  const unitOf = (side) => [...new Set(names.filter((n) => axisOf(n) === side).map((n) => state.series.get(n).tag.unit).filter((u) => u))].join(", ");
  const opts = {
    labels: ["time"].concat(names), series, connectSeparatedPoints: true, drawPoints: false, strokeWidth: 1.5,
    legend: "always", labelsDiv: document.getElementById("chart-legend"), labelsSeparateLines: false,
    legendFormatter: (data) => {
      const items = data.series.filter((s) => s.isVisible).map((s) =>
        "<span><b style=\"color:" + escapeHtml(s.color) + "\">■</b> " + escapeHtml(s.label) +
        (data.x !== undefined && s.yHTML !== undefined ? " " + s.yHTML : "") + "</span>");
      return (data.x !== undefined ? "<span>" + escapeHtml(timeLabel(new Date(data.x))) + "</span>" : "") + items.join("");
    },
    ylabel: unitOf("y"), y2label: right ? unitOf("y2") : undefined,
    axes: { y: { axisLabelWidth: 56 }, y2: { axisLabelWidth: 56, independentTicks: true, drawAxis: right },
      x: { pixelsPerLabel: 110, axisLabelWidth: 90, axisLabelFormatter: timeLabel } },
  };
  if (!state.chart) {
    state.chart = new Dygraph(document.getElementById("chart"), rows, opts);
  } else {
    state.chart.updateOptions(Object.assign({ file: rows }, opts));
  }
  state.chartShown = { names, rows };
  document.getElementById("chart").dataset.points = String(rows.length);
  document.getElementById("csv").disabled = false;
}

// The series as drawn, one row per time, as a CSV file.
function downloadCsv() {
  const shown = state.chartShown;
  if (!shown) return;
  const quote = (s) => "\"" + String(s).replace(/"/g, "\"\"") + "\"";
  const lines = [["time"].concat(shown.names).map(quote).join(",")];
  for (const r of shown.rows) lines.push([r[0].toISOString()].concat(r.slice(1).map((v) => v === null ? "" : String(v))).join(","));
  const blob = new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "fbgate-" + new Date().toISOString().replace(/[:.]/g, "-") + ".csv";
  document.body.appendChild(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

// --- wall ---

function wallTiles() {
  const box = document.getElementById("wall");
  const w = box.clientWidth || window.innerWidth;
  const h = window.innerHeight - (document.querySelector("header").offsetHeight || 50) - 24;
  const narrow = window.innerWidth <= 640;
  const cols = narrow ? 2 : Math.max(1, Math.floor((w - 32 + 10) / (230 + 10)));
  const rows = Math.max(1, Math.floor((h + 10) / (rowHeight() + 10)));
  return cols * rows;
}

const tiles = [];

function renderWall() {
  const box = document.getElementById("wall");
  const n = wallTiles();
  const pages = Math.max(1, Math.ceil(state.matched / n));
  if (state.wallPage >= pages) state.wallPage = 0;
  const from = state.wallPage * n;
  const pageText = document.getElementById("wall-page");
  pageText.hidden = pages <= 1;
  pageText.textContent = "page " + (state.wallPage + 1) + " of " + pages + " · " + state.matched + " tags";
  while (tiles.length < n) {
    const t = { el: el("div", "tile"), name: el("span", "tname"), badge: el("span", "station-badge"), big: el("div", "big"),
      quality: el("span", "tq"), age: el("span", "tage") };
    const top = el("div", "top");
    top.append(t.name, t.badge);
    const foot = el("div", "foot");
    foot.append(t.quality, t.age);
    t.el.append(top, t.big, foot);
    tiles.push(t);
    box.appendChild(t.el);
  }
  let missing = false;
  const shown = [];
  tiles.forEach((t, k) => {
    const i = from + k;
    const tag = i < state.matched ? state.rows.get(i) : null;
    t.el.hidden = !(k < n && i < state.matched);
    if (t.el.hidden) return;
    if (!tag) { missing = true; t.el.className = "tile not-read-yet"; t.name.textContent = "…"; t.big.replaceChildren(); return; }
    shown.push(tag.name);
    const q = quality(tag);
    t.el.className = "tile " + cssClass(q);
    t.el.dataset.tag = tag.name;
    t.name.textContent = tag.name;
    const st = stationState(tag.station);
    t.badge.className = "station-badge " + (st === "up" ? "" : st === "down" ? "down" : "unknown");
    t.badge.replaceChildren(el("span", "word", "station "), String(tag.station));
    fillValues(t.big, tag, true);
    t.quality.textContent = q;
    t.age.textContent = tag.good_ms ? ageText(serverNow() - tag.good_ms) : "";
  });
  if (missing) fetchWindow(from, Math.min(state.matched, from + n));
  state.shown = shown;
  followNames();
  if (!missing && state.firstScreen === null && state.generation > 0) {
    state.firstScreen = performance.now();
    document.body.dataset.firstScreenMs = String(Math.round(state.firstScreen));
  }
}

// --- start ---

function start() {
  if (wall) {
    document.body.classList.add("wall");
    document.getElementById("wall").hidden = false;
    setInterval(() => {
      const pages = Math.ceil(state.matched / wallTiles());
      if (pages > 1) { state.wallPage = (state.wallPage + 1) % pages; queueRender(); }
    }, WALL_TURN_MS);
  }
  const search = document.getElementById("search");
  search.value = state.query.q;
  document.getElementById("sort").value = state.query.sort;
  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { state.query.q = search.value.trim(); newQuery(); }, 60);
  });
  document.getElementById("station-filter").addEventListener("change", (e) => setStation(Number(e.target.value)));
  document.getElementById("sort").addEventListener("change", (e) => { state.query.sort = e.target.value; newQuery(); });
  document.getElementById("tag-scroll").addEventListener("scroll", queueRender, { passive: true });
  window.addEventListener("resize", queueRender);
  document.getElementById("span").addEventListener("change", loadChart);
  document.getElementById("csv").addEventListener("click", downloadCsv);
  document.getElementById("stations-more").addEventListener("click", (e) => {
    const all = document.body.classList.toggle("all-stations");
    e.target.textContent = all ? "show the stations with trouble only" : "show the stations that answer";
    summarizeStations();
  });
  document.getElementById("token-box").addEventListener("submit", (e) => e.preventDefault());
  newQuery();
  loadStations();
  loadGateway();
  // Ages, fading results and station figures; the rows on screen now and then.
  setInterval(() => { queueRender(); for (const s of state.stations.values()) renderStation(s); }, 1000);
  setInterval(() => { if (!state.fetching) refreshWindow(); }, REFRESH_MS);
  setInterval(loadGateway, 5000);
  setInterval(() => { if (state.chartDirty) drawChart(); }, 1000);
  // A stream that went silent (a proxy, a gateway restarted behind it) is opened again.
  setInterval(() => {
    if (state.stream && state.lastMessage && Date.now() - state.lastMessage > STREAM_SILENT_MS) {
      state.streamUp = false;
      setStreamState();
      openStream(streamNames());
    }
  }, 5000);
}

document.addEventListener("DOMContentLoaded", start);
