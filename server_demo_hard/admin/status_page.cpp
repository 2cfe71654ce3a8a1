// The admin listener's status page: one self-contained document (no outside scripts, fonts, styles
// or icons) that loads the last five minutes from /status.json, then polls it and /metrics every
// second, and draws the slots, the queue, the rates, the message reply times and a chart.
#include "status_page.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace {

// The facts are written in where these markers stand; nothing else in the page looks like one.
constexpr std::string_view kListenMark = "@LISTEN@", kAdminMark = "@ADMIN@",
                           kVersionMark = "@VERSION@", kCacheMark = "@CACHE@";

// The HTML delimiter is needed because the script's label pattern contains a parenthesis followed
// by a quote, which would end a plain raw string. The script's tick reads both sources side by
// side with allSettled, so one failed read does not stop the other from updating its part. Rates
// divide a counter's gain by the time between two readings: 1000 replies growing to 1050 in 10
// seconds shows 5.0. For quantiles, gains of 60 up to 0.1 s and 100 up to 0.5 s put the median at
// rank 50, 0.1 * 50 / 60, shown as 83 ms.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>server_demo_hard @LISTEN@</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 24px; color: #1d2330; background: #f6f7f9; }
  h1 { font-size: 20px; margin: 0 0 4px; }
  .facts { font-size: 13px; color: #556; margin-bottom: 16px; }
  .facts span { white-space: nowrap; margin-right: 12px; }
  .facts b { font-weight: 600; color: #1d2330; }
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
  #drain.draining { color: #c23b3b; }
  #state { font-size: 12px; color: #889; margin-top: 8px; }
</style>
</head>
<body>
<h1>server_demo_hard</h1>
<div class="facts">
  <span>version <b id="version">@VERSION@</b></span> <span>listen <b id="listen">@LISTEN@</b></span>
  <span>admin <b id="admin">@ADMIN@</b></span> <span>cache <b id="cache">@CACHE@</b></span>
  <span>started <b id="started">-</b></span> <span>up <b id="uptime">-</b></span>
  <span>drain <b id="drain">-</b></span>
  <span>log lines waiting <b id="log-waiting">-</b> dropped <b id="log-dropped">-</b></span>
</div>
<div class="row">
  <div class="card"><div class="label">Slots busy</div>
    <div class="value"><span id="slots-busy">0</span> / <span id="slots-total">5</span></div>
    <div id="slots"></div></div>
  <div class="card"><div class="label">Waiting</div><div class="value" id="waiting">0</div></div>
  <div class="card"><div class="label">In flight</div><div class="value" id="in-flight">0</div></div>
  <div class="card"><div class="label">Replies / s</div><div class="value" id="replies-rate">0</div></div>
  <div class="card"><div class="label">503 / s</div><div class="value" id="busy-rate">0</div></div>
  <div class="card"><div class="label">4xx 5xx / s</div><div class="value" id="errors-rate">–</div></div>
  <div class="card"><div class="label">Message p50</div><div class="value" id="latency-p50">–</div></div>
  <div class="card"><div class="label">Message p99</div><div class="value" id="latency-p99">–</div></div>
  <div class="card"><div class="label">Cache hit rate</div><div class="value" id="hit-rate">-</div></div>
  <div class="card"><div class="label">Connections</div><div class="value" id="connections">0</div></div>
</div>
<svg id="chart" width="760" height="200" viewBox="0 0 760 200" role="img" data-samples="0"
     aria-label="In flight and waiting, and 503 per second on a scale of its own, over the last five minutes"></svg>
<div class="legend">
  <span><i class="swatch" style="background:#3d6fd6"></i>in flight</span>
  <span><i class="swatch" style="background:#e0822b"></i>waiting</span>
  <span><i class="swatch" style="background:#c23b3b"></i>503 / s (right scale)</span>
</div>
<div id="state">connecting...</div>
<script>
"use strict";
const SPAN = 300, WINDOW = 10;  // seconds the chart spans; seconds a rate spans
const DURATION = "server_demo_hard_request_duration_seconds_bucket";
let history = [];  // the service's own samples, one a second, oldest first (/status.json)
let slots = 5;     // until /metrics says how many there are
// The page's own /metrics readings of what the history does not keep, {t, errors, buckets}: the
// last WINDOW seconds or more, oldest first, and the first one, taken when the page loaded.
let scrapes = [], loaded = null;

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

// The rate of `key` per second at sample `i`, over the last WINDOW seconds or more (all there is
// when the history is shorter): steady traffic shows steady, whatever the second it is read in.
function rate(key, i) {
  let j = i;
  while (j > 0 && history[i].t - history[j].t < WINDOW) j--;
  const dt = history[i].t - history[j].t;
  return dt > 0.5 ? (history[i][key] - history[j][key]) / dt : 0;
}

// The message route's reply-time histogram: [{le, count}], cumulative, upper bounds ascending.
function messageBuckets(samples) {
  return samples.filter(s => s.name === DURATION && s.labels.route === "message")
                .map(s => ({le: s.labels.le === "+Inf" ? Infinity : Number(s.labels.le), count: s.value}))
                .sort((a, b) => a.le - b.le);
}

// The q-quantile of what a histogram gained from reading `from` to reading `to`, interpolated
// linearly inside its bucket as Prometheus's histogram_quantile does (the +Inf bucket gives the
// highest finite bound); null when it gained nothing.
function quantile(q, from, to) {
  const b = to.map((x, i) => ({le: x.le, count: x.count - (from[i] ? from[i].count : 0)}));
  const total = b.length ? b[b.length - 1].count : 0;
  if (!(total > 0)) return null;
  const rank = q * total, i = b.findIndex(x => x.count >= rank);
  if (b[i].le === Infinity) return i > 0 ? b[i - 1].le : null;
  const lower = i > 0 ? b[i - 1].le : 0, below = i > 0 ? b[i - 1].count : 0;
  return lower + (b[i].le - lower) * (rank - below) / (b[i].count - below);
}

// A reply time: milliseconds under a second, else seconds; a dash when there is none.
function durationText(s) {
  if (s === null) return "–";
  return s < 1 ? (1000 * s).toFixed(s < 0.01 ? 1 : 0) + " ms" : s.toFixed(2) + " s";
}

// A Unix time as the local date and time with its offset from UTC: "2026-12-18 04:30:12 +01:00".
function localTimeText(seconds) {
  const d = new Date(seconds * 1000), two = n => String(n).padStart(2, "0");
  const offset = -d.getTimezoneOffset(), off = Math.abs(offset);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
         `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())} ` +
         `${offset < 0 ? "-" : "+"}${two(Math.floor(off / 60))}:${two(off % 60)}`;
}

function uptimeText(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  return m ? `${m} min ${s % 60} s` : `${s % 60} s`;
}

function drawSlots(busy) {
  const box = document.getElementById("slots");
  if (box.children.length !== slots) {
    box.textContent = "";
    for (let i = 0; i < slots; i++) box.appendChild(Object.assign(document.createElement("div"), {className: "slot"}));
  }
  [...box.children].forEach((el, i) => el.classList.toggle("busy", i < busy));
}

function drawChart() {
  const svg = document.getElementById("chart"), W = 760, H = 200, P = 28;
  const points = history.map((h, i) => ({t: h.t, inFlight: h.in_flight, waiting: h.waiting,
                                         busyRate: rate("busy_replies_total", i)}));
  // Counts of requests on the left scale; 503s per second on the right one, their own, so a burst
  // of a few a second is no flat line beside tens of requests inside.
  const max = Math.max(5, ...points.map(p => Math.max(p.inFlight, p.waiting)));
  const busyMax = Math.max(1, ...points.map(p => p.busyRate));
  const end = points.length ? points[points.length - 1].t : 0;
  const x = t => P + (W - 2 * P) * (1 - (end - t) / SPAN);
  const y = (v, top) => H - P - (H - 2 * P) * v / top;
  const line = (key, color, top) => {
    const pts = points.map(p => x(p.t).toFixed(1) + "," + y(p[key], top).toFixed(1)).join(" ");
    return `<polyline fill="none" stroke="${color}" stroke-width="2" points="${pts}"/>`;
  };
  const label = v => v.toFixed(v % 1 ? 1 : 0);
  svg.innerHTML =
    `<line x1="${P}" y1="${H - P}" x2="${W - P}" y2="${H - P}" stroke="#ccd"/>` +
    `<line x1="${W - P}" y1="${P}" x2="${W - P}" y2="${H - P}" stroke="#ecc"/>` +
    `<text x="${P}" y="${P - 8}" font-size="11" fill="#889">${label(max)}</text>` +
    `<text x="${W - P}" y="${P - 8}" font-size="11" fill="#c23b3b" text-anchor="end">` +
    `${label(busyMax)} 503 / s</text>` +
    `<text x="${P}" y="${H - 8}" font-size="11" fill="#889">5 min ago</text>` +
    `<text x="${W - P}" y="${H - 8}" font-size="11" fill="#889" text-anchor="end">now</text>` +
    line("inFlight", "#3d6fd6", max) + line("waiting", "#e0822b", max) +
    line("busyRate", "#c23b3b", busyMax);
  svg.dataset.samples = points.length;
}

// The history, the uptime, the drain and the rates.
async function readStatus() {
  const response = await fetch("status.json", {cache: "no-store"});
  const status = await response.json();
  history = status.history;
  set("started", localTimeText(status.started));
  const uptime = document.getElementById("uptime");
  uptime.textContent = uptimeText(status.uptime_seconds);
  uptime.dataset.seconds = Math.floor(status.uptime_seconds);
  set("drain", status.drain === "serving" ? "no" : status.drain);
  document.getElementById("drain").classList.toggle("draining", status.drain !== "serving");
  const last = history.length - 1;
  set("replies-rate", last > 0 ? rate("replies_total", last).toFixed(1) : "0");
  set("busy-rate", last > 0 ? rate("busy_replies_total", last).toFixed(1) : "0");
  drawChart();
}

// What is inside at this moment, and the counts the history does not keep.
async function readMetrics() {
  const response = await fetch("metrics", {cache: "no-store"});
  const samples = parse(await response.text());
  const busy = sum(samples, "server_demo_hard_slots_busy");
  slots = sum(samples, "server_demo_hard_slots_max") || slots;
  set("in-flight", sum(samples, "server_demo_hard_requests_in_flight"));
  set("waiting", sum(samples, "server_demo_hard_slot_waiters"));
  set("slots-busy", busy);
  set("slots-total", slots);
  set("connections", sum(samples, "server_demo_hard_connections_open"));
  set("log-waiting", sum(samples, "server_demo_hard_log_lines_waiting"));
  set("log-dropped", sum(samples, "server_demo_hard_log_lines_dropped_total"));
  const ops = "server_demo_hard_cache_operations_total";
  const hits = sum(samples, ops, l => l.op === "gets" && l.result === "hit");
  const lookups = sum(samples, ops, l => l.op === "gets");
  const cacheOn = sum(samples, "server_demo_hard_cache_enabled");
  set("hit-rate", !cacheOn ? "off" : lookups ? (100 * hits / lookups).toFixed(1) + " %" : "-");
  drawSlots(busy);
  showHowWell(samples);
}

// The error rate and the message reply times, from this reading and the one WINDOW seconds or more
// before it (all there are when the page is younger). The reply times fall back to every message
// answered since the page loaded when none was in that time.
function showHowWell(samples) {
  const now = {t: performance.now() / 1000, buckets: messageBuckets(samples),
               errors: sum(samples, "server_demo_hard_replies_total", l => /^[45]/.test(l.status))};
  loaded = loaded || now;
  scrapes.push(now);
  while (scrapes.length > 2 && now.t - scrapes[1].t >= WINDOW) scrapes.shift();
  const base = scrapes[0], dt = now.t - base.t;
  set("errors-rate", dt > 0.5 ? ((now.errors - base.errors) / dt).toFixed(1) : "–");
  for (const [id, q] of [["latency-p50", 0.5], ["latency-p99", 0.99]]) {
    const recent = quantile(q, base.buckets, now.buckets);
    set(id, durationText(recent !== null ? recent : quantile(q, loaded.buckets, now.buckets)));
  }
}

async function tick() {
  const results = await Promise.allSettled([readStatus(), readMetrics()]);
  const failed = results.find(r => r.status === "rejected");
  set("state", failed ? "cannot read the service: " + failed.reason
                      : "updated " + new Date().toLocaleTimeString());
}
drawSlots(0);
tick();
setInterval(tick, 1000);
</script>
</body>
</html>
)HTML";

// Text for an HTML element or attribute value.
std::string Escaped(std::string_view text) {
  // Builds a new string in one pass and never rescans what it wrote, so the ampersands it adds are
  // not escaped again. The text a<b & c becomes a&lt;b &amp; c. Empty input gives an empty string.
  std::string out;
  // Going byte by byte is sound for UTF-8, since the bytes of a multi-byte character are all 0x80
  // or above and cannot equal one of the four ASCII characters handled here.
  for (const char c : text) {
    switch (c) {
      // Escaping the ampersand keeps text that already looks like an entity literal: an input of
      // &lt; becomes &amp;lt; and the browser shows the four characters that were given, not a
      // less-than sign.
      case '&':
        out += "&amp;";
        break;
      // An unescaped less-than sign could open a tag and change the structure of the page from
      // inside a value.
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // The double quote matters only inside an attribute value, where it would end the value
      // early. Single quotes pass unchanged, so an attribute filled with this text has to be
      // written with double quotes.
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Copies the template from left to right and puts a value in place of each marker. Only facts that
// stay fixed are filled in here; the script never sets those elements again, while uptime, drain
// and the counters start as placeholders that it replaces on each poll. A new fixed fact needs a
// marker constant, an entry in the table below and the marker in the template.
std::string StatusPage(const StatusFacts& facts) {
  // The values are owned strings, not views, because Escaped returns a temporary that a view would
  // outlive. They are escaped once here, though the listen address is used twice, in the title and
  // in the facts line. No marker is the beginning of another, as each ends with its own @, so the
  // order of the entries does not matter.
  const std::pair<std::string_view, std::string> fills[] = {
      {kListenMark, Escaped(facts.listen)},
      {kAdminMark, Escaped(facts.admin)},
      {kVersionMark, Escaped(facts.version)},
      {kCacheMark, facts.cache_enabled ? "on" : "off"},
  };
  std::string page;
  // Saves regrowing the string while it is filled and sets no limit. The five markers in the
  // template take up 39 bytes that are not copied, so the result fits the reserved space while the
  // inserted values total at most 167 bytes; longer values just make the string grow.
  page.reserve(kPage.size() + 128);
  // Everything in the template before this offset has already been dealt with, either copied or
  // replaced. It only moves forward, and past at least one character on each round, so the loop
  // ends.
  std::size_t at = 0;
  // The search runs over the template and not over the page being built, so an @ inside an
  // inserted value is never taken for a marker: a listen text of @ADMIN@ would appear just as
  // written. The assignment in the condition also ends the loop, once no @ is left.
  for (std::size_t mark; (mark = kPage.find('@', at)) != std::string_view::npos;) {
    // Copies the plain text between the last handled position and this @; when two stand side by
    // side the piece is empty, which is harmless.
    page.append(kPage.substr(at, mark - at));
    // Assumes for now that this @ is an ordinary character and steps over it alone. A matching
    // marker below overwrites the offset, and the check after the inner loop relies on this
    // starting value to tell the two cases apart.
    at = mark + 1;
    for (const auto& [name, value] : fills) {
      // Compares at the @ itself, since the marker names include it. The substring is a view, so
      // nothing is copied, and near the end of the template it is simply too short to match.
      if (!kPage.substr(mark).starts_with(name)) continue;
      page += value;
      // Skips the whole marker, closing @ included; otherwise the next search would find that
      // closing @ and treat it as the start of another marker. With @CACHE@ at offset 100 the copy
      // resumes at 107.
      at = mark + name.size();
      break;
    }
    // An offset still one past the @ means that no marker matched, because each name is longer
    // than one character. The @ was left out of the copied piece, so it is put back here and stays
    // in the page as ordinary text.
    if (at == mark + 1) page.push_back('@');
  }
  // Adds what follows the last @ handled, or the whole template if it held none. The offset is at
  // most the template's length, so substr cannot throw, and a marker at the very end would leave
  // an empty piece.
  page.append(kPage.substr(at));
  return page;
}
