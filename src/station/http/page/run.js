// A run's own page, /runs/ID (where a label's QR code leads): its record, its trace and its label,
// above the bench. The id comes from the location: it is only looked up, and shown as text.
import { download, request, token } from './api.js';
import { refusal_for } from './access.js';
import { label_path, open_label } from './label.js';
import { main_trace_path, state_mark, step_name, trace_path, when } from './words.js';

const $ = (id) => document.getElementById(id);

// The run the location names, or null on the bench's own page.
export function run_of_location(path = location.pathname) {
  const match = /^\/runs\/([^/]+)$/.exec(path);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

function fact(list, term, text) {
  const dt = document.createElement('dt');
  dt.textContent = term;
  const dd = document.createElement('dd');
  dd.textContent = text;
  list.append(dt, dd);
  return dd;
}

// `here`: this station's name. A run of another station sharing the record has its traces in
// that station's data folder, not here: no link that could only answer 404.
function show(id, run, here) {
  $('run-missing').hidden = Boolean(run);
  $('run-fields').hidden = !run;
  $('run-links').hidden = !run;
  if (!run) {
    $('run-missing').textContent = `No run ${id} is in the record.`;
    return;
  }
  const list = $('run-fields');
  list.replaceChildren();
  fact(list, 'Serial', run.serial || '—').classList.add('run-serial');
  const [icon, word] = state_mark(run.result);
  fact(list, 'Result', `${icon} ${word}${run.waiting ? ' · waiting' : ''}`).classList.add('run-result');
  if (run.result !== 'passed' && (run.step || run.reason)) {
    fact(list, 'Why', [run.step ? `at ${step_name(run.step)}` : '', run.reason || ''].filter(Boolean).join(': '));
  }
  fact(list, 'Product', `0x${Number(run.product_id || 0).toString(16).toUpperCase().padStart(4, '0')}`);
  fact(list, 'Version', run.version || '');
  if (run.app_version) fact(list, 'Came up as', run.app_version);
  fact(list, 'Firmware', run.firmware_name || '');
  fact(list, 'SHA-256', run.firmware_sha256 || '').classList.add('mono');
  if (run.order) fact(list, 'Order', run.order).classList.add('mono');
  fact(list, 'Port', run.port || '');
  fact(list, 'Station', run.station || '');
  fact(list, 'Started', when(run.started_at));
  fact(list, 'Finished', when(run.finished_at));
  if (run.operator) fact(list, 'Operator', run.operator);

  const kept_here = run.trace && (!here || run.station === here);
  const trace = $('run-trace');
  trace.hidden = !kept_here;
  trace.href = trace_path(run.id);
  trace.download = `${run.id}.trace`;
  // Kept only when the run went on to the main firmware: asked for, shown when it is there.
  const main = $('run-main-trace');
  main.hidden = true;
  main.href = main_trace_path(run.id);
  main.download = `${run.id}.main.trace`;
  if (kept_here && run.order) {
    request(main_trace_path(run.id), { method: 'HEAD' })
      .then((answer) => {
        main.hidden = !answer.ok;
      })
      .catch(() => {});
  }
  $('run-label').href = label_path(run.id, 'svg');
  $('run-label-png').href = label_path(run.id, 'png');
  const refused = refusal_for('operator');
  $('run-print').disabled = refused !== '';
  $('run-print').title = refused;
}

// The run's panel, when the location names one: {reload}, or null.
export function run_view() {
  const id = run_of_location();
  if (id === null) return null;
  $('run').hidden = false;
  $('run-id').textContent = id;
  document.title = `Run ${id} · flashlink station`;
  $('run-print').addEventListener('click', () => open_label(id, true));
  for (const link of [$('run-trace'), $('run-main-trace')]) {
    link.addEventListener('click', (event) => {
      if (!token()) return;
      event.preventDefault();
      download(link.getAttribute('href'), link.download);
    });
  }
  for (const [link, kind] of [[$('run-label'), 'svg'], [$('run-label-png'), 'png']]) {
    link.addEventListener('click', (event) => {
      if (!token()) return;  // the plain link opens it; with a token it is fetched with it
      event.preventDefault();
      open_label(id, false, kind);
    });
  }

  // Throws when the station can't be reached, as the page's other requests do.
  async function reload(here) {
    const answer = await request(`/api/runs/${encodeURIComponent(id)}`);
    if (answer.status === 404) return show(id, null);
    if (!answer.ok) throw new Error(`run ${id}: HTTP ${answer.status}`);
    show(id, await answer.json(), here);
  }
  return { reload };
}
