// The line's view: the yield of every station sharing the record at a glance, for the line's
// screen. The shared figures are asked for every refresh_ms, and at once when a run of this
// station ends (its event stream); the range and the filters go into /api/yield's query and stay
// in the page's URL, so a screen can be left on one station's figures.
import { follow_or_poll, get_json, request } from './api.js';
import { access_controls } from './access.js';
import { cell } from './table.js';
import { when } from './words.js';

const $ = (id) => document.getElementById(id);
const svg_ns = 'http://www.w3.org/2000/svg';
const page_query = new URLSearchParams(location.search);
// How often the figures of every station are asked for; `every=SECONDS` in the page's own URL
// shortens it (a test's, or a screen's that wants it sooner).
const refresh_ms = Math.max(1, Number(page_query.get('every')) || 30) * 1000;
const fallback_ms = 2000;
// A range longer than this is charted by the day: hours would be too thin to read.
const hourly_up_to = 48;
const pareto_shown = 8;

// ---- the range and the filters -----------------------------------------------------------

function two(n) {
  return String(n).padStart(2, '0');
}

function day_text(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// The local midnight that starts a day given as YYYY-MM-DD; null for another text.
function day_start(text) {
  const parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  if (!parts) return null;
  const date = new Date(Number(parts[1]), Number(parts[2]) - 1, Number(parts[3]));
  return Number.isNaN(date.getTime()) ? null : date;
}

// A time as the station takes it: UTC to the second, as 2026-12-16T21:34:06Z.
function station_time(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

const today = day_text(new Date());
const shown = {
  from: page_query.get('from') || today,
  to: page_query.get('to') || page_query.get('from') || today,
  station: page_query.get('station') || '',
  order: page_query.get('order') || '',
  port: page_query.get('port') || '',
};
// Showing the local day, the view moves on to the next at midnight: a screen left on overnight
// shows the new day's figures, not yesterday's.
let follows_today = !page_query.has('from');

function move_to_today() {
  const now = day_text(new Date());
  if (!follows_today || (shown.from === now && shown.to === now)) return;
  shown.from = now;
  shown.to = now;
  fill_form();
}

// The query of /api/yield for what is shown, or a reason it can't be asked.
function yield_query() {
  const from = day_start(shown.from);
  const to = day_start(shown.to);
  if (!from || !to) return { refused: 'Give the range as two dates.' };
  if (to < from) return { refused: 'The range ends before it starts.' };
  // The day after `to`, by the calendar: a day of a change of summer time is not 24 hours.
  const until = new Date(to.getFullYear(), to.getMonth(), to.getDate() + 1);
  const query = new URLSearchParams({ since: station_time(from), until: station_time(until) });
  for (const name of ['station', 'order', 'port']) if (shown[name]) query.set(name, shown[name]);
  return { query: query.toString(), since: from, until };
}

function take_form() {
  shown.from = $('line-from').value;
  shown.to = $('line-to').value;
  shown.station = $('line-station').value;
  shown.order = $('line-order').value;
  shown.port = $('line-port').value.trim();
  const now = day_text(new Date());
  follows_today = shown.from === now && shown.to === now;
  const url = new URLSearchParams();
  if (page_query.has('every')) url.set('every', page_query.get('every'));
  for (const [name, value] of Object.entries(shown))
    if (value && !(follows_today && (name === 'from' || name === 'to'))) url.set(name, value);
  history.replaceState(null, '', `${location.pathname}?${url}`);
}

function fill_form() {
  $('line-from').value = shown.from;
  $('line-to').value = shown.to;
  $('line-port').value = shown.port;
}

// A select's options: `first` (the "all" choice), then [value, text] pairs, the chosen value kept
// even when no longer listed.
function fill_select(select, first, choices, chosen) {
  const options = [new Option(first, '')];
  const values = new Set();
  for (const [value, text] of choices) {
    values.add(value);
    options.push(new Option(text, value));
  }
  if (chosen && !values.has(chosen)) options.push(new Option(chosen, chosen));
  select.replaceChildren(...options);
  select.value = chosen;
}

const ports_seen = new Set();
function fill_ports(by_port) {
  for (const group of by_port) ports_seen.add(group.port);
  $('line-ports').replaceChildren(...[...ports_seen].sort().map((port) => new Option(port)));
}

// ---- the figures ---------------------------------------------------------------------------

// A share as the screen shows it; none (no units) as a dash, never NaN.
function percent(rate) {
  return typeof rate === 'number' && Number.isFinite(rate) ? `${(rate * 100).toFixed(1)} %` : '–';
}

function count(value) {
  return Number.isFinite(value) ? value.toLocaleString() : '–';
}

function svg(name, attributes = {}, text = null) {
  const element = document.createElementNS(svg_ns, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== null) element.textContent = text;
  return element;
}

// The chart's bars: per hour, or per local day for a long range.
function chart_bars(per_hour) {
  if (per_hour.length <= hourly_up_to) {
    return per_hour.map((entry) => {
      const start = new Date(entry.hour);
      return { label: two(start.getHours()), title: `${when(entry.hour)}`, count: entry.passed };
    });
  }
  const days = new Map();
  for (const entry of per_hour) {
    const start = new Date(entry.hour);
    const key = day_text(start);
    if (!days.has(key)) {
      const label = `${two(start.getDate())}.${two(start.getMonth() + 1)}`;
      days.set(key, { label, title: key, count: 0 });
    }
    days.get(key).count += entry.passed;
  }
  return [...days.values()];
}

function draw_chart(per_hour) {
  const bars = chart_bars(per_hour);
  const daily = per_hour.length > hourly_up_to;
  $('per-hour-title').textContent = daily ? 'Units passed per day' : 'Units passed per hour';
  const width = 720;
  const height = 210;
  const left = 8;
  const top = 24;
  const bottom = 28;
  const plot_width = width - 2 * left;
  const plot_height = height - top - bottom;
  const most = bars.reduce((max, bar) => Math.max(max, bar.count), 0);
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', class: 'chart' });
  chart.append(svg('title', {}, daily ? 'Units passed per day' : 'Units passed per hour'));
  // In the document before its labels are made: they are measured to stay inside.
  $('per-hour').replaceChildren(chart);
  const base = top + plot_height;
  chart.append(svg('line', { x1: left, x2: width - left, y1: base, y2: base, class: 'axis' }));
  const slot = bars.length ? plot_width / bars.length : plot_width;
  // Every label where they fit, else every few.
  const label_every = Math.max(1, Math.ceil(bars.length / 12));
  bars.forEach((bar, at) => {
    const bar_height = most > 0 ? (bar.count / most) * plot_height : 0;
    const x = left + at * slot + slot * 0.1;
    const rect = svg('rect', {
      class: 'chart-bar',
      x: x.toFixed(2),
      y: (base - bar_height).toFixed(2),
      width: (slot * 0.8).toFixed(2),
      height: bar_height.toFixed(2),
      'data-count': bar.count,
    });
    rect.append(svg('title', {}, `${bar.title}: ${bar.count} passed`));
    chart.append(rect);
    const middle = (x + slot * 0.4).toFixed(2);
    if (bar.count > 0)
      chart.append(
        svg('text', { x: middle, y: (base - bar_height - 4).toFixed(2), class: 'bar-count' }, String(bar.count)),
      );
    if (at % label_every === 0) {
      const label = svg('text', { x: middle, y: height - 6, class: 'bar-label' }, bar.label);
      chart.append(label);
      // Under a thin bar at an end a label would run off the chart: it is kept inside.
      const box = label.getBBox();
      if (box.x < 0) label.setAttribute('x', (Number(middle) - box.x + 1).toFixed(2));
      else if (box.x + box.width > width)
        label.setAttribute('x', (Number(middle) - (box.x + box.width - width) - 1).toFixed(2));
    }
  });
}

// The Pareto's label of one entry, within `room` (the chart's units): the step and the class on
// one line, or two; a class longer than two lines keeps its start and its end, with "…" between,
// since two classes often differ only near their ends. The whole text is the entry's title.
// `label` must be in the document, so that its text can be measured.
function fit_label(label, step, text, room, line_height) {
  const set = (first, second) => {
    label.replaceChildren(svg('tspan', { class: 'pareto-step' }, step), svg('tspan', {}, ` ${first}`));
    if (second !== null) label.append(svg('tspan', { x: 0, dy: line_height }, second));
  };
  set(text, null);
  if (measure_lines(label) <= room) return 1;
  // The first line: as many characters as fit, back to the last space where there is one.
  let low = 0;
  let high = text.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    set(text.slice(0, middle), null);
    if (measure_lines(label) <= room) low = middle;
    else high = middle - 1;
  }
  const space = text.lastIndexOf(' ', low);
  const cut = space > low / 2 ? space : low;
  const first = text.slice(0, cut);
  const rest = text.slice(cut).trimStart();
  set(first, rest);
  if (measure_lines(label) <= room) return 2;
  // The second line: "…" and as much of the end as fits.
  low = 0;
  high = rest.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    set(first, `…${rest.slice(rest.length - middle)}`);
    if (measure_lines(label) <= room) low = middle;
    else high = middle - 1;
  }
  set(first, `…${rest.slice(rest.length - low)}`);
  return 2;
}

// The widest line of a label made by fit_label, in the chart's units.
function measure_lines(label) {
  const parts = [...label.children];
  const first = parts.slice(0, 2).reduce((sum, part) => sum + part.getComputedTextLength(), 0);
  return parts.length > 2 ? Math.max(first, parts[2].getComputedTextLength()) : first;
}

function draw_pareto(pareto, runs) {
  const entries = pareto.slice(0, pareto_shown);
  $('pareto-none').hidden = !(runs > 0 && pareto.length === 0);
  if (!entries.length) {
    $('pareto').replaceChildren();
    return;
  }
  const width = 600;
  const line_height = 22;
  const bar_room = 430;
  const most = entries[0].count || 1;
  const chart = svg('svg', { viewBox: `0 0 ${width} ${entries.length * 58}`, role: 'img', class: 'pareto' });
  chart.append(svg('title', {}, 'Failures by step and reason'));
  // In the document before its labels are made: they are measured to fit.
  $('pareto').replaceChildren(chart);
  let y = 0;
  for (const entry of entries) {
    const group = svg('g', { class: 'pareto-entry' });
    const step = entry.step || '–';
    const label = svg('text', { x: 0, y: y + 20, class: 'pareto-label' });
    group.append(svg('title', {}, `${step} ${entry.reason_class}`), label);
    chart.append(group);
    const lines = fit_label(label, step, entry.reason_class || '', width, line_height);
    const bar_top = y + 28 + (lines - 1) * line_height;
    const bar_width = (entry.count / most) * bar_room;
    group.append(
      svg('rect', { class: 'pareto-bar', x: 0, y: bar_top, width: bar_width.toFixed(2), height: 24 }),
      svg('text', { x: (bar_width + 8).toFixed(2), y: bar_top + 19, class: 'pareto-count' },
        `${entry.count} · ${percent(entry.share)}`),
    );
    y = bar_top + 30;
  }
  chart.setAttribute('viewBox', `0 0 ${width} ${y}`);
  const more = pareto.length - entries.length;
  if (more > 0) {
    const rest = document.createElement('p');
    rest.className = 'hint';
    rest.textContent = `and ${more} more`;
    $('pareto').append(rest);
  }
}

function row_of(cells) {
  const row = document.createElement('tr');
  for (const [text, name] of cells) cell(row, text, name);
  return row;
}

function show_stations(stations) {
  $('stations-body').replaceChildren(
    ...stations.map((station) => {
      const row = row_of([
        [station.station, 'name'],
        [station.running ? '▶ Running' : `■ Silent since ${when(station.last_seen)}`, 'station-state'],
        [count(station.passed_today), 'number'],
        [percent(station.first_pass_today), 'number'],
      ]);
      row.dataset.running = station.running ? 'yes' : 'no';
      return row;
    }),
  );
}

function show_ports(by_port) {
  $('ports-body').replaceChildren(
    ...by_port.map((group) =>
      row_of([
        [group.port, 'name'],
        [count(group.runs), 'number'],
        [count(group.units), 'number'],
        [percent(group.first_pass && group.first_pass.rate), 'number'],
        [percent(group.final && group.final.rate), 'number'],
      ]),
    ),
  );
}

function of_units(part, units) {
  return units > 0 ? `${count(part)} of ${count(units)} units` : '';
}

function show_yield(figures, asked) {
  const units = Number(figures.units) || 0;
  const runs = Number(figures.runs) || 0;
  $('line-empty').hidden = runs > 0;
  document.body.classList.toggle('no-runs', runs === 0);
  $('first-pass').textContent = percent(figures.first_pass && figures.first_pass.rate);
  $('final').textContent = percent(figures.final && figures.final.rate);
  $('first-pass-units').textContent = of_units(figures.first_pass && figures.first_pass.units, units);
  const final_units = of_units(figures.final && figures.final.units, units);
  $('final-units').textContent = runs > 0 ? `${final_units} · ${count(runs)} runs` : '';
  const last_day = new Date(asked.until.getFullYear(), asked.until.getMonth(), asked.until.getDate() - 1);
  let range = asked.since.toDateString() === last_day.toDateString()
    ? `Runs started on ${asked.since.toLocaleDateString()}`
    : `Runs started from ${asked.since.toLocaleDateString()} to ${last_day.toLocaleDateString()}`;
  if (figures.station) range += ` · station ${figures.station}`;
  if (figures.order) range += ` · order ${order_numbers.get(figures.order) || figures.order}`;
  if (figures.port) range += ` · port ${figures.port}`;
  $('line-range').textContent = range;
  draw_chart(Array.isArray(figures.per_hour) ? figures.per_hour : []);
  draw_pareto(Array.isArray(figures.pareto) ? figures.pareto : [], runs);
  const by_port = Array.isArray(figures.by_port) ? figures.by_port : [];
  show_ports(by_port);
  fill_ports(by_port);
}

// ---- asking the station ----------------------------------------------------------------------

const order_numbers = new Map();

function reachable(yes) {
  $('banner').hidden = yes;
  document.body.classList.toggle('offline', !yes);
}

async function ask_yield() {
  move_to_today();
  const asked = yield_query();
  $('line-answer').textContent = asked.refused || '';
  if (asked.refused) return;
  const answer = await request(`/api/yield?${asked.query}`);
  const body = await answer.json().catch(() => null);
  if (!answer.ok) {
    $('line-answer').textContent = `Refused: ${(body && body.error) || `HTTP ${answer.status}`}`;
    return;
  }
  show_yield(body, asked);
}

// A list the record can't give now (its server away) keeps what the view shows, and the
// figures' refusal says why; only a station that does not answer at all throws.
async function listed(path) {
  const answer = await request(path);
  return answer.ok ? answer.json() : null;
}

async function ask_lists() {
  const [stations, orders, status] = await Promise.all([
    listed('/api/stations'),
    listed('/api/orders'),
    get_json('/api/status'),
  ]);
  $('station-name').textContent = status && status.station ? `· ${status.station}` : '';
  if (stations) {
    show_stations(stations);
    fill_select($('line-station'), 'all', stations.map((s) => [s.station, s.station]), shown.station);
  }
  if (orders) {
    order_numbers.clear();
    for (const order of orders) order_numbers.set(order.id, order.number);
    fill_select($('line-order'), 'any', orders.map((o) => [o.id, o.number]), shown.order);
  }
}

// Everything asked anew; a refresh asked for while one runs follows it, so no change is missed.
let refreshing = null;
let again = false;
async function refresh() {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      again = false;
      try {
        await Promise.all([ask_lists(), ask_yield()]);
        reachable(true);
      } catch {
        reachable(false);
      }
    } while (again);
    refreshing = null;
  })();
  return refreshing;
}

let soon = null;
function refresh_soon() {
  if (soon) return;
  soon = setTimeout(() => {
    soon = null;
    refresh();
  }, 250);
}

function on_event(name) {
  // A run of this station ended: the figures moved.
  if (name === 'run-end') refresh_soon();
}

access_controls();
fill_form();
// A choice takes effect at once; the port's text on Enter or Show.
const apply = (event) => {
  event.preventDefault();
  take_form();
  refresh();
};
$('line-filter').addEventListener('submit', apply);
$('line-filter').addEventListener('change', apply);
setInterval(refresh, refresh_ms);
follow_or_poll(on_event, refresh, fallback_ms);
refresh();
