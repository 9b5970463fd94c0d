// The bench: one tile per port that has had a unit since the page opened. A unit that goes away
// keeps its tile, dimmed, until the next unit arrives on that port.
import { duration, mode_name, state_mark, step_name, trace_path } from './words.js';
import { download, post, token } from './api.js';
import { refusal_for } from './access.js';
import { open_label } from './label.js';

function part(parent, tag, class_name) {
  const element = document.createElement(tag);
  if (class_name) element.className = class_name;
  parent.append(element);
  return element;
}

function new_tile() {
  const tile = document.createElement('li');
  tile.className = 'tile';
  const head = part(tile, 'div', 'tile-head');
  part(head, 'span', 'port-label').textContent = 'Port';
  part(head, 'span', 'port');
  const state = part(tile, 'p', 'state');
  part(state, 'span', 'state-icon').setAttribute('aria-hidden', 'true');
  part(state, 'span', 'state-word');
  const facts = part(tile, 'dl', 'facts');
  part(facts, 'dt').textContent = 'Serial';
  part(facts, 'dd', 'serial');
  part(facts, 'dt').textContent = 'Mode';
  part(facts, 'dd', 'mode');
  const came_up = part(facts, 'dt', 'came-up-label');
  came_up.textContent = 'Came up as';
  part(facts, 'dd', 'came-up');
  // A pass under another job or order than the current one: never taken for a current one.
  part(tile, 'p', 'elsewhere');
  const progress = part(tile, 'div', 'progress');
  const bar = part(progress, 'div', 'bar');
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  part(bar, 'div', 'fill');
  const line = part(progress, 'p', 'progress-line');
  part(line, 'span', 'step');
  part(line, 'span', 'percent');
  part(line, 'span', 'left');
  const failure = part(tile, 'div', 'failure');
  part(failure, 'p', 'failed-step');
  part(failure, 'p', 'reason');
  const trace = part(tile, 'a', 'trace');
  trace.textContent = 'Download the trace';
  trace.addEventListener('click', (event) => {
    if (!token()) return;  // the plain link works; with a token it is fetched with it
    event.preventDefault();
    download(trace.getAttribute('href'), trace.download);
  });
  const again = part(tile, 'button', 'run-again');
  again.type = 'button';
  again.textContent = 'Run again';
  again.addEventListener('click', async () => {
    const answer = tile.querySelector('.again-answer');
    try {
      const result = await post('/api/program', { ports: [tile.dataset.port], again: true });
      const started = result.json && Array.isArray(result.json.started) && result.json.started.length > 0;
      answer.textContent = started ? 'Started.' : 'Not started: the unit is running, gone, or not in its bootloader.';
    } catch {
      answer.textContent = "Not sent: the station can't be reached.";
    }
  });
  // A passed unit's label, printed from a window of its own.
  const print = part(tile, 'button', 'print-label');
  print.type = 'button';
  print.textContent = 'Print label';
  print.addEventListener('click', () => open_label(print.dataset.run, true));
  // The unit's runs in the record: the bench opens them (a click elsewhere on the tile does too).
  const history = part(tile, 'button', 'history-button');
  history.type = 'button';
  history.textContent = 'History';
  history.addEventListener('click', () => tile.dispatchEvent(new CustomEvent('history', { bubbles: true })));
  part(tile, 'p', 'again-answer').setAttribute('role', 'status');
  return tile;
}

// Renders one tile from its view: {unit: the station's unit object, present: attached now,
// left: seconds left in the step or NaN}. Reuses `tile` when given, so focus stays where it is.
export function render_tile(view, tile = new_tile()) {
  const { unit, present } = view;
  const current = view.current || { order: null, firmware: null };
  let state = present ? unit.state : (unit.state === 'running' ? 'unplugged' : unit.state);
  // The guard left the unit alone: it passed under the active order before.
  if (present && unit.state === 'idle' && unit.already_done) state = 'done';
  // A unit in its main firmware is not waiting to be programmed.
  else if (present && unit.state === 'idle' && unit.mode === 'main') state = 'main';
  tile.dataset.port = unit.port;
  tile.dataset.state = state || '';
  tile.classList.toggle('gone', !present);
  tile.querySelector('.port').textContent = unit.port;

  const [icon, word] = state_mark(state);
  tile.querySelector('.state-icon').textContent = present ? icon : `${icon} ⏏`;
  tile.querySelector('.state-word').textContent = present ? word : `${word} · unplugged`;
  tile.querySelector('.serial').textContent = unit.serial || '—';
  tile.querySelector('.serial').title = unit.serial || '';
  tile.querySelector('.mode').textContent = mode_name(unit.mode);
  if (state === 'done') tile.querySelector('.state-word').textContent = `Already done in ${unit.already_done}`;
  // An idle unit with a reason was not run (the station refuses its job, or the order is done):
  // it is not ready for anything, so its heading says so.
  const not_run = unit.state === 'idle' && Boolean(unit.reason) && !unit.already_done;
  if (not_run && present) {
    const [held_icon, held_word] = state_mark('held');
    tile.querySelector('.state-icon').textContent = held_icon;
    tile.querySelector('.state-word').textContent = held_word;
  }
  const came_up = unit.state === 'passed' && unit.app_version ? unit.app_version : '';
  tile.querySelector('.came-up-label').hidden = !came_up;
  tile.querySelector('.came-up').hidden = !came_up;
  tile.querySelector('.came-up').textContent = came_up;
  const elsewhere = tile.querySelector('.elsewhere');
  let other = '';
  if (unit.state === 'passed') {
    if ((unit.order || null) !== (current.order || null)) {
      other = unit.order ? 'Passed under another order than the active one' : 'Passed outside any order';
    } else if (!unit.order && unit.firmware && current.firmware && unit.firmware !== current.firmware) {
      other = 'Passed with another firmware than the current job';
    }
  }
  elsewhere.textContent = other;
  elsewhere.hidden = !other;

  const running = present && unit.state === 'running';
  const progress = tile.querySelector('.progress');
  progress.hidden = !running;
  if (running) {
    const total = Number(unit.total) || 0;
    const percent = total > 0 ? Math.min(100, Math.floor((100 * (Number(unit.done) || 0)) / total)) : 0;
    const bar = tile.querySelector('.bar');
    bar.setAttribute('aria-valuenow', String(percent));
    bar.setAttribute('aria-valuetext', `${step_name(unit.step)}: ${percent} %`);
    tile.querySelector('.fill').style.width = `${percent}%`;
    tile.querySelector('.step').textContent = step_name(unit.step) || 'Starting';
    tile.querySelector('.percent').textContent = total > 0 ? `${percent} %` : '';
    const left = duration(view.left);
    tile.querySelector('.left').textContent = left ? `about ${left} left` : '';
  }

  const failed = unit.state === 'failed';
  tile.querySelector('.failure').hidden = !(failed || not_run);
  if (failed) {
    tile.querySelector('.failed-step').textContent = unit.step ? `Failed step: ${step_name(unit.step)}` : '';
    tile.querySelector('.reason').textContent = unit.reason || 'no reason given';
  } else if (not_run) {
    tile.querySelector('.failed-step').textContent = '';
    tile.querySelector('.reason').textContent = unit.reason;
  }
  // A compact tile cuts the step and the reason to their lines: the whole text is their title.
  tile.querySelector('.reason').title = failed || not_run ? tile.querySelector('.reason').textContent : '';
  tile.querySelector('.failed-step').title = failed ? tile.querySelector('.failed-step').textContent : '';
  tile.querySelector('.history-button').setAttribute(
    'aria-label',
    unit.serial ? `History of ${unit.serial}` : `History of the unit on port ${unit.port}`,
  );

  const trace = tile.querySelector('.trace');
  trace.hidden = !(failed && unit.run);
  if (failed && unit.run) {
    trace.href = trace_path(unit.run);
    trace.download = `${unit.run}.trace`;
    trace.setAttribute('aria-label', `Download the trace of the run on port ${unit.port}`);
  }

  const print = tile.querySelector('.print-label');
  const printable = unit.state === 'passed' && Boolean(unit.run);
  print.hidden = !printable;
  if (printable) {
    print.dataset.run = unit.run;
    print.setAttribute('aria-label', `Print the label of the unit on port ${unit.port}`);
    const refused = refusal_for('operator');
    print.disabled = refused !== '';
    print.title = refused;
  }
  return tile;
}

// What the page knows of each port, and the time-left estimate of a running step.
// `current()` gives {order, firmware}: the active order's id and the job's hash, or nulls.
// `hooks.added()` is called when a tile was added, `hooks.history(unit)` when a unit's history is
// asked for.
export function bench(list_element, empty_element, current = () => ({ order: null, firmware: null }), hooks = {}) {
  const ports = new Map();  // port -> {unit, present, tile, step, since, done_then}
  list_element.addEventListener('history', (event) => {
    const entry = ports.get(event.target.dataset.port);
    if (entry && hooks.history) hooks.history(entry.unit);
  });
  list_element.addEventListener('click', (event) => {
    if (event.target.closest('button, a, input, select')) return;
    const tile = event.target.closest('.tile');
    if (tile) tile.dispatchEvent(new CustomEvent('history', { bubbles: true }));
  });

  function estimate(entry, now) {
    const unit = entry.unit;
    if (unit.state !== 'running' || !entry.present) return NaN;
    const done = Number(unit.done) || 0;
    const total = Number(unit.total) || 0;
    if (!entry.since || entry.step !== unit.step || done < entry.done_then) {
      entry.step = unit.step;
      entry.since = now;
      entry.done_then = done;
      return NaN;
    }
    const rate = (done - entry.done_then) / ((now - entry.since) / 1000);
    if (!(rate > 0) || total <= done) return NaN;
    return (total - done) / rate;
  }

  function draw(entry, now = Date.now()) {
    entry.tile = render_tile(
      { unit: entry.unit, present: entry.present, left: estimate(entry, now), current: current() },
      entry.tile,
    );
    if (!entry.tile.isConnected) {
      const after = [...ports.keys()].sort(port_order).filter((p) => port_order(p, entry.unit.port) > 0);
      const next = after.length ? ports.get(after[0]).tile : null;
      list_element.insertBefore(entry.tile, next && next.isConnected ? next : null);
      if (hooks.added) hooks.added();
    }
    empty_element.hidden = ports.size > 0;
  }

  // One unit's news (a unit event or a row of /api/units). A unit that comes back to its port
  // without a run since (a cable that slipped) keeps showing its last result, so a failed unit
  // does not look ready; units without a serial number can't be told apart, so theirs is not kept.
  function update(unit) {
    let entry = ports.get(unit.port);
    if (!entry) {
      entry = { unit, present: true };
      ports.set(unit.port, entry);
    }
    const before = entry.unit;
    const finished = ['passed', 'failed', 'stopped'];
    if (unit.state === 'idle' && unit.serial && before.serial === unit.serial && finished.includes(before.state)) {
      unit = {
        ...unit,
        state: before.state,
        step: before.step,
        reason: before.reason,
        run: before.run,
        app_version: before.app_version,
        order: before.order,
        firmware: before.firmware,
      };
    }
    entry.unit = unit;
    entry.present = true;
    draw(entry);
  }

  // A unit that went away (with its last state, when the station told it): its tile stays,
  // dimmed.
  function gone(port, unit = null) {
    const entry = ports.get(port);
    if (!entry) return;
    if (unit) entry.unit = unit;
    entry.present = false;
    draw(entry);
  }

  // The whole list of attached units: ports missing from it are dimmed.
  function replace(units) {
    const attached = new Set(units.map((u) => u.port));
    for (const unit of units) update(unit);
    for (const port of ports.keys()) if (!attached.has(port)) gone(port);
  }

  // Once a second: the time left moves on between progress events.
  setInterval(() => {
    const now = Date.now();
    for (const entry of ports.values()) if (entry.present && entry.unit.state === 'running') draw(entry, now);
  }, 1000);

  // The active order or the job changed: what "another order" means changed with it.
  function redraw() {
    for (const entry of ports.values()) draw(entry);
  }

  return { update, gone, replace, redraw };
}

// Ports in the order of their numbers: "1-2" before "1-10".
function port_order(a, b) {
  return a.localeCompare(b, undefined, { numeric: true });
}
