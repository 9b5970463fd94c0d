// A unit's history: its runs in the record, newest first, in a dialog that Esc or Close ends.
// The serial number is the unit's own text: bound in the query, shown as text.
import { get_json } from './api.js';
import { cell, result_cell } from './table.js';
import { step_name, when } from './words.js';

const $ = (id) => document.getElementById(id);
const history_limit = 100;

function history_row(run) {
  const row = document.createElement('tr');
  row.dataset.id = run.id;
  cell(row, when(run.started_at)).title = run.started_at || '';
  result_cell(row, run.result);
  cell(row, step_name(run.step));
  cell(row, run.reason || '', 'reason');
  cell(row, run.operator || '', 'operator');
  cell(row, run.order || '', 'order');
  cell(row, run.port || '');
  return row;
}

export function history_view() {
  const dialog = $('history-dialog');
  let asked = 0;  // the latest question: an older answer that comes late is dropped

  $('history-close').addEventListener('click', () => dialog.close());

  async function open(unit) {
    const serial = unit.serial || '';
    const mine = ++asked;
    $('history-title').textContent = serial ? `History of ${serial}` : `History of the unit on port ${unit.port}`;
    $('history-body').replaceChildren();
    $('history-table').hidden = true;
    $('history-note').textContent = serial
      ? 'Reading the record…'
      : 'This unit has no serial number yet, so the record cannot tell its runs apart.';
    if (!dialog.open) dialog.showModal();
    if (!serial) return;
    try {
      // One more than is shown: whether the record holds older runs than these.
      const q = new URLSearchParams({ serial, limit: String(history_limit + 1) });
      const found = await get_json(`/api/runs?${q}`);
      if (mine !== asked) return;
      const runs = found.slice(0, history_limit);
      $('history-body').replaceChildren(...runs.map(history_row));
      $('history-caption').textContent = found.length > history_limit
        ? `The latest ${history_limit} runs, newest first; the record holds older ones`
        : `${runs.length} run${runs.length === 1 ? '' : 's'}, newest first`;
      $('history-table').hidden = runs.length === 0;
      $('history-note').textContent = runs.length ? '' : 'The record holds no run of this unit yet.';
    } catch {
      if (mine === asked) $('history-note').textContent = "The record can't be read: the station can't be reached.";
    }
  }

  return { open };
}
