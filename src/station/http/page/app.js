// The station's page: the bench, the job, the counters and the record, kept live by the station's
// event stream. While the stream is down the page asks for everything every two seconds, and says
// so when the station can't be reached.
import { follow_or_poll, get_json, on_session } from './api.js';
import { access_controls } from './access.js';
import { bench } from './tiles.js';
import { job_controls, show_auto, show_firmware } from './job.js';
import { active_order, order_controls, show_order } from './orders.js';
import { record_view } from './record.js';
import { run_view } from './run.js';
import { bench_layout } from './layout.js';
import { history_view } from './history.js';
import { when } from './words.js';

const $ = (id) => document.getElementById(id);
const fallback_ms = 2000;

// What "current" means for a tile: the active order and the job.
const current = { order: null, firmware: null };
const layout = bench_layout();
const history = history_view();
const units = bench($('tiles'), $('bench-empty'), () => current, { added: layout.fit, history: history.open });
const record = record_view();
// On a run's page (/runs/ID), that run's record above the bench.
const run = run_view();
function take_firmware(firmware) {
  show_firmware(firmware);
  current.firmware = firmware && firmware.sha256 ? firmware.sha256 : null;
  units.redraw();
}
function take_order(order) {
  show_order(order);
  layout.fit();
  current.order = order && order.id && order.state !== 'closed' ? order.id : null;
  units.redraw();
}
access_controls();
// A sign-in changes what the tiles' controls allow.
on_session(() => units.redraw());
job_controls(take_firmware);
order_controls(() => current.firmware, take_order);

function reachable(yes) {
  $('banner').hidden = yes;
  document.body.classList.toggle('offline', !yes);
}

function count(value) {
  return Number.isFinite(value) ? value.toLocaleString() : '–';
}

// Units per hour from the first of the counted runs on (or from `since`, where the station does not
// say when that was); nothing before there is a run, nor before a minute has passed.
function rate(counts) {
  const from = counts && ('first' in counts ? counts.first : counts.since);
  if (!from) return '–';
  const started = Date.parse(from);
  const hours = (Date.now() - started) / 3600000;
  if (!Number.isFinite(hours) || hours < 1 / 60) return '–';
  const units_done = (counts.passed || 0) + (counts.failed || 0);
  return (units_done / hours).toFixed(units_done / hours < 10 ? 1 : 0);
}

function show_counts(prefix, counts) {
  $(`${prefix}-passed`).textContent = count(counts && counts.passed);
  $(`${prefix}-failed`).textContent = count(counts && counts.failed);
  $(`${prefix}-rate`).textContent = rate(counts);
}

let last_status = null;
function show_status(status) {
  last_status = status;
  record.take_status(status);
  $('station-name').textContent = status.station ? `· ${status.station}` : '';
  const kind = status.database === 'postgresql' ? 'PostgreSQL' : status.database === 'sqlite' ? 'SQLite' : status.database || '';
  let database = kind ? `Record: ${kind}` : '';
  const waiting = Number(status.spool) || 0;
  const runs = `${waiting} run${waiting === 1 ? '' : 's'} waiting`;
  const unreachable = Boolean(status.server && status.server.reachable === false);
  if (unreachable) {
    database += ` · server unreachable since ${when(status.server.since)}, ${runs}`;
  } else if (status.database === 'postgresql') {
    database += waiting ? ` · ${runs} for the server` : ' · up to date';
  }
  // Rows the local file refused, kept in memory until it takes them.
  const unwritten = Number(status.unwritten) || 0;
  if (unwritten) database += ` · ${unwritten} row${unwritten === 1 ? '' : 's'} not yet written to the file`;
  // Webhook deliveries the receivers have not taken yet (null without --webhook).
  const deliveries = status.webhooks ? Number(status.webhooks.waiting) || 0 : 0;
  if (deliveries) database += ` · ${deliveries} webhook deliver${deliveries === 1 ? 'y' : 'ies'} waiting since ${when(status.webhooks.since)}`;
  // Audit entries not in the record yet: in memory while the trail refuses them, or in the spool.
  const entries = Number(status.audit_waiting) || 0;
  if (entries) database += ` · ${entries} audit entr${entries === 1 ? 'y' : 'ies'} waiting`;
  // The record file deleted or replaced under the station: its rows go into a new one.
  const file = status.file;
  if (file) {
    database += file.rewritten
      ? ` · the file was replaced at ${when(file.replaced_at)}; its rows were written into the new one`
      : ` · the file was replaced at ${when(file.replaced_at)}; its rows are not in the new one yet`;
  }
  $('database').textContent = database;
  $('database').classList.toggle('waiting', waiting > 0 || unwritten > 0 || deliveries > 0 || entries > 0 || unreachable || Boolean(file && !file.rewritten));
  if ('auto' in status) show_auto(status.auto);
  // {passed, failed, since} for the session and the day; a station that gives only its totals
  // has them shown as such.
  $('session-label').textContent = status.session ? 'This session' : 'All runs here';
  show_counts('session', status.session || status);
  show_counts('day', status.day);
}
// The rates move on with the clock.
setInterval(() => last_status && show_status(last_status), 30000);

// Everything the page shows, asked anew. True when the station answered.
let refreshing = null;
async function refresh() {
  if (refreshing) return refreshing;
  refreshing = (async () => {
    try {
      const [unit_list, firmware, status] = await Promise.all([
        get_json('/api/units'),
        get_json('/api/firmware'),
        get_json('/api/status'),
      ]);
      take_firmware(firmware);
      take_order(await active_order(status));
      units.replace(unit_list);
      show_status(status);
      await record.reload();
      if (run) await run.reload(status.station);
      reachable(true);
      return true;
    } catch {
      reachable(false);
      return false;
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

// Events that change the record or the counters reload them, at most once at a time.
let record_due = null;
function record_changed() {
  if (record_due) return;
  record_due = setTimeout(async () => {
    record_due = null;
    try {
      await record.reload();
      if (run) await run.reload(last_status && last_status.station);
      show_status(await get_json('/api/status'));
    } catch {
      // the stream's end tells the page when the station is gone
    }
  }, 250);
}

// Another order changed: the status says whether it is the active one now.
async function record_changed_order() {
  try {
    take_order(await active_order(await get_json('/api/status')));
  } catch {
    // the stream's end tells the page when the station is gone
  }
}

function on_event(name, data) {
  let value = null;
  try {
    value = data ? JSON.parse(data) : null;
  } catch {
    return;
  }
  switch (name) {
    case 'unit':
      if (value && value.port) {
        if (value.attached === false) units.gone(value.port, value);
        else units.update(value);
      }
      break;
    case 'units':
      if (Array.isArray(value)) units.replace(value);
      break;
    case 'run-start':
    case 'run-end':
      record_changed();
      break;
    case 'firmware':
      take_firmware(value);
      break;
    case 'order':
      // An order's change: shown when it is the active one, or when one was just activated.
      if (value && value.id === current.order) take_order(value);
      else record_changed_order();
      break;
    case 'auto':
      show_auto(value && typeof value === 'object' ? value.on : value);
      break;
    case 'status':
      if (value) show_status(value);
      break;
    default:
      break;
  }
}

// While the stream is down: ask every two seconds, never faster.
follow_or_poll(on_event, refresh, fallback_ms);
refresh();
