// The record: the latest runs, filtered by serial number, result or station, a page at a time, and
// the CSV of the rows shown. The station column and its filter show once more than one station is
// known to write to the record (from the stations' signs of life or the rows themselves).
import { download, get_json, token } from './api.js';
import { label_path, open_label } from './label.js';
import { cell, result_cell } from './table.js';
import { step_name, trace_path, when } from './words.js';

const $ = (id) => document.getElementById(id);
const page_size = 20;

function run_row(run) {
  const row = document.createElement('tr');
  row.dataset.id = run.id;
  const time = cell(row, when(run.started_at));
  time.title = run.started_at || '';
  cell(row, run.port || '');
  cell(row, run.serial || '', 'serial');
  cell(row, run.firmware_name || '');
  const result = result_cell(row, run.result);
  // Not stored yet: in the spool for the server, or in memory for the file.
  if (run.waiting) {
    row.classList.add('waiting');
    result.append(' · waiting');
  }
  const why = [run.step && run.result !== 'passed' ? `at ${step_name(run.step)}` : '', run.reason || '']
    .filter(Boolean)
    .join(': ');
  cell(row, why, 'reason');
  cell(row, run.operator || '', 'operator');
  cell(row, run.station || '', 'station-cell');
  const trace = cell(row, '');
  if (run.trace) {
    const link = document.createElement('a');
    link.href = trace_path(run.id);
    link.download = `${run.id}.trace`;
    link.textContent = 'trace';
    link.setAttribute('aria-label', `Download the trace of the run of ${run.serial || 'this unit'}`);
    trace.append(link);
  }
  const label = cell(row, '');
  if (run.result === 'passed') {
    const link = document.createElement('a');
    link.href = label_path(run.id);
    link.target = '_blank';
    link.className = 'label-link';
    link.textContent = 'label';
    link.setAttribute('aria-label', `Open the label of ${run.serial || 'this unit'}`);
    link.addEventListener('click', (event) => {
      if (!token()) return;  // the plain link opens it; with a token it is fetched with it
      event.preventDefault();
      open_label(run.id, false);
    });
    label.append(link);
  }
  return row;
}

export function record_view() {
  let offset = 0;
  let filter = { serial: '', result: '', station: '' };
  let loading = null;
  const stations = new Set();
  const stations_every_ms = 30000;
  let stations_asked = 0;
  let server_reachable = true;

  // The stations whose signs of life the record holds, asked at most every half minute, and not
  // while the record's server can't be reached (the station would only refuse).
  async function ask_stations() {
    if (!server_reachable || Date.now() - stations_asked < stations_every_ms) return;
    stations_asked = Date.now();
    try {
      const seen = await get_json('/api/stations');
      if (Array.isArray(seen)) for (const one of seen) if (one && one.station) stations.add(one.station);
    } catch {
      // the rows still tell which stations wrote them
    }
  }

  function show_stations() {
    const many = stations.size > 1;
    for (const element of document.querySelectorAll('.by-station')) element.hidden = !many;
    for (const element of document.querySelectorAll('#runs .station-cell')) element.hidden = !many;
    const select = $('filter-station');
    const names = [...stations].sort();
    const shown = [...select.options].slice(1).map((option) => option.value);
    if (names.join('\n') === shown.join('\n')) return;
    const chosen = select.value;
    select.replaceChildren(select.options[0], ...names.map((name) => {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      return option;
    }));
    select.value = names.includes(chosen) ? chosen : '';
  }

  function query() {
    const q = new URLSearchParams({ limit: String(page_size), offset: String(offset) });
    if (filter.serial) q.set('serial', filter.serial);
    if (filter.result) q.set('result', filter.result);
    if (filter.station) q.set('station', filter.station);
    return q;
  }

  // Reloads the rows shown; a reload asked while one runs follows it once.
  async function reload() {
    if (loading) {
      loading.again = true;
      return loading.done;
    }
    loading = { again: false };
    loading.done = (async () => {
      try {
        do {
          loading.again = false;
          const q = query();
          q.set('limit', String(page_size + 1));  // one more tells whether older rows exist
          const [runs] = await Promise.all([get_json(`/api/runs?${q}`), ask_stations()]);
          for (const run of runs) if (run.station) stations.add(run.station);
          show(runs.slice(0, page_size), runs.length > page_size);
        } while (loading.again);
      } finally {
        loading = null;
      }
    })();
    return loading.done;
  }

  function show(runs, older) {
    $('runs-body').replaceChildren(...runs.map(run_row));
    show_stations();
    const first = runs.length ? offset + 1 : offset;
    const described = [filter.serial && `serial ${filter.serial}`, filter.result && `result ${filter.result}`,
      filter.station && `station ${filter.station}`]
      .filter(Boolean)
      .join(', ');
    $('runs-caption').textContent =
      `Runs ${first}–${offset + runs.length}, newest first` + (described ? ` (${described})` : '');
    $('page-label').textContent = `Page ${Math.floor(offset / page_size) + 1}`;
    $('page-newer').disabled = offset === 0;
    $('page-older').disabled = !older;
    $('csv').href = `/api/runs.csv?${query()}`;
  }

  $('record-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    filter = {
      serial: $('filter-serial').value.trim(),
      result: $('filter-result').value,
      station: $('filter-station').value,
    };
    offset = 0;
    reload().catch(() => {});
  });
  $('page-newer').addEventListener('click', () => {
    offset = Math.max(0, offset - page_size);
    reload().catch(() => {});
  });
  $('page-older').addEventListener('click', () => {
    offset += page_size;
    reload().catch(() => {});
  });
  // Links that download: plain without a token, fetched with it otherwise.
  $('record').addEventListener('click', (event) => {
    const link = event.target.closest('a[download]');
    if (!link || !token()) return;
    event.preventDefault();
    download(link.getAttribute('href'), link.download);
  });

  // What the station's status says of the record's server.
  function take_status(status) {
    server_reachable = !(status && status.server && status.server.reachable === false);
  }

  return { reload, take_status };
}
