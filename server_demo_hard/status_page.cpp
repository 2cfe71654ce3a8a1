// The admin listener's status page: one self-contained document (no outside scripts, fonts or
// styles) that polls /metrics every second and draws the slots, the queue and a chart of the
// last five minutes.
#include "admin.hpp"

// Each tick fetches the metrics text, parses it into samples and sums them by name; a name that is
// absent counts as 0, so the names here must match the served ones. Rates divide a counter's
// growth by the measured time since the last successful poll: 40 then 52 replies 2 s apart show
// 6.0, and the first poll shows 0. A failed poll leaves last and history untouched, so the next
// rate averages over the gap. The hit rate uses running totals, not recent ones. The newest sample
// is drawn at the right edge: with one sample, x is 28 + 704 * 299 / 299 = 732.
const char kStatusPage[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>server_demo_hard status</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 24px; color: #1d2330; background: #f6f7f9; }
  h1 { font-size: 20px; margin: 0 0 16px; }
  .row { display: flex; flex-wrap: wrap; gap: 12px; margin-bottom: 16px; }
  .card { background: #fff; border-radius: 8px; padding: 12px 16px; min-width: 130px;
          box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .card .label { font-size: 12px; text-transform: uppercase; color: #667; letter-spacing: .04em; }
  .card .value { font-size: 28px; font-weight: 600; font-variant-numeric: tabular-nums; }
  #slots { display: flex; gap: 8px; margin-top: 6px; }
  .slot { width: 34px; height: 34px; border-radius: 6px; background: #d7dce3; }
  .slot.busy { background: #e0822b; }
  svg { background: #fff; border-radius: 8px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .legend span { display: inline-block; margin-right: 14px; font-size: 13px; }
  .swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 4px; }
  #state { font-size: 12px; color: #889; margin-top: 8px; }
</style>
</head>
<body>
<h1>server_demo_hard</h1>
<div class="row">
  <div class="card"><div class="label">Slots busy</div>
    <div class="value"><span id="slots-busy">0</span> / <span id="slots-total">5</span></div>
    <div id="slots"></div></div>
  <div class="card"><div class="label">Waiting</div><div class="value" id="waiting">0</div></div>
  <div class="card"><div class="label">In flight</div><div class="value" id="in-flight">0</div></div>
  <div class="card"><div class="label">Replies / s</div><div class="value" id="replies-rate">0</div></div>
  <div class="card"><div class="label">503 / s</div><div class="value" id="busy-rate">0</div></div>
  <div class="card"><div class="label">Cache hit rate</div><div class="value" id="hit-rate">-</div></div>
  <div class="card"><div class="label">Connections</div><div class="value" id="connections">0</div></div>
</div>
<svg id="chart" width="760" height="200" viewBox="0 0 760 200" role="img"
     aria-label="In flight and waiting over the last five minutes"></svg>
<div class="legend">
  <span><i class="swatch" style="background:#3d6fd6"></i>in flight</span>
  <span><i class="swatch" style="background:#e0822b"></i>waiting</span>
  <span><i class="swatch" style="background:#c23b3b"></i>503 / s</span>
</div>
<div id="state">connecting...</div>
<script>
"use strict";
const SLOTS = 5, KEEP = 300;  // slots of the service; samples kept (one per second)
const history = [];
let last = null;

// Prometheus text format: "name{labels} value" lines; comments skipped.
function parse(text) {
  const out = [];
  for (const line of text.split("\n")) {
    if (!line || line[0] === "#") continue;
    const m = line.match(/^([a-zA-Z_:][\w:]*)(\{([^}]*)\})?\s+(\S+)/);
    if (!m) continue;
    const labels = {};
    for (const pair of (m[3] || "").matchAll(/(\w+)="((?:[^"\\]|\\.)*)"/g)) labels[pair[1]] = pair[2];
    out.push({name: m[1], labels, value: Number(m[4])});
  }
  return out;
}
function sum(samples, name, filter) {
  return samples.filter(s => s.name === name && (!filter || filter(s.labels)))
                .reduce((a, s) => a + s.value, 0);
}
function set(id, text) { document.getElementById(id).textContent = text; }

function drawSlots(busy) {
  const box = document.getElementById("slots");
  if (box.children.length !== SLOTS) {
    box.textContent = "";
    for (let i = 0; i < SLOTS; i++) box.appendChild(Object.assign(document.createElement("div"), {className: "slot"}));
  }
  [...box.children].forEach((el, i) => el.classList.toggle("busy", i < busy));
}

function drawChart() {
  const svg = document.getElementById("chart"), W = 760, H = 200, P = 28;
  const max = Math.max(5, ...history.map(h => Math.max(h.inFlight, h.waiting, h.busyRate)));
  const x = i => P + (W - 2 * P) * (i + KEEP - history.length) / (KEEP - 1);
  const y = v => H - P - (H - 2 * P) * v / max;
  const line = (key, color) => {
    const pts = history.map((h, i) => x(i).toFixed(1) + "," + y(h[key]).toFixed(1)).join(" ");
    return `<polyline fill="none" stroke="${color}" stroke-width="2" points="${pts}"/>`;
  };
  svg.innerHTML =
    `<line x1="${P}" y1="${H - P}" x2="${W - P}" y2="${H - P}" stroke="#ccd"/>` +
    `<text x="${P}" y="${P - 8}" font-size="11" fill="#889">${max}</text>` +
    `<text x="${P}" y="${H - 8}" font-size="11" fill="#889">5 min ago</text>` +
    `<text x="${W - P}" y="${H - 8}" font-size="11" fill="#889" text-anchor="end">now</text>` +
    line("inFlight", "#3d6fd6") + line("waiting", "#e0822b") + line("busyRate", "#c23b3b");
}

async function tick() {
  try {
    const response = await fetch("metrics", {cache: "no-store"});
    const samples = parse(await response.text());
    const now = performance.now() / 1000;
    const cur = {
      t: now,
      inFlight: sum(samples, "server_demo_hard_requests_in_flight"),
      waiting: sum(samples, "server_demo_hard_slot_waiters"),
      busy: sum(samples, "server_demo_hard_slots_busy"),
      replies: sum(samples, "server_demo_hard_replies_total"),
      busyReplies: sum(samples, "server_demo_hard_busy_replies_total"),
      hits: sum(samples, "server_demo_hard_cache_operations_total", l => l.op === "gets" && l.result === "hit"),
      lookups: sum(samples, "server_demo_hard_cache_operations_total", l => l.op === "gets"),
      connections: sum(samples, "server_demo_hard_connections_open"),
      cacheOn: sum(samples, "server_demo_hard_cache_enabled"),
    };
    const dt = last ? Math.max(cur.t - last.t, 0.001) : 1;
    const repliesRate = last ? (cur.replies - last.replies) / dt : 0;
    cur.busyRate = last ? (cur.busyReplies - last.busyReplies) / dt : 0;
    set("in-flight", cur.inFlight);
    set("waiting", cur.waiting);
    set("slots-busy", cur.busy);
    set("slots-total", SLOTS);
    set("connections", cur.connections);
    set("replies-rate", repliesRate.toFixed(1));
    set("busy-rate", cur.busyRate.toFixed(1));
    set("hit-rate", !cur.cacheOn ? "off" : cur.lookups ? (100 * cur.hits / cur.lookups).toFixed(1) + " %" : "-");
    drawSlots(cur.busy);
    history.push(cur);
    if (history.length > KEEP) history.shift();
    drawChart();
    set("state", "updated " + new Date().toLocaleTimeString());
    last = cur;
  } catch (e) {
    set("state", "cannot read metrics: " + e);
  }
}
drawSlots(0);
tick();
setInterval(tick, 1000);
</script>
</body>
</html>
)HTML";
