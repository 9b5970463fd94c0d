// The words the page shows for the station's codes, and small formatters. Each in one place.

// The steps of a run, as an operator calls them.
const step_words = {
  Rdf: 'Header check',
  Upg: 'Programming',
  Vrf: 'Verifying',
  Red: 'Version check',
  // After programming, under a work order.
  Rbt: 'Rebooting',
  Dow: 'Sending data',
  Upl: 'Reading back',
};

export function step_name(step) {
  if (!step) return '';
  const words = step_words[step];
  return words ? `${words} (${step})` : step;
}

// A state or result: its word and a symbol, so that it never rests on colour alone.
const state_marks = {
  idle: ['●', 'Ready'],
  running: ['▶', 'Running'],
  passed: ['✔', 'Passed'],
  failed: ['✖', 'Failed'],
  stopped: ['■', 'Stopped'],
  interrupted: ['■', 'Interrupted'],
  unplugged: ['⏏', 'Unplugged'],
  done: ['✔', 'Already done'],
  main: ['◆', 'Main firmware, left alone'],
  held: ['■', 'Not run'],
};

export function state_mark(state) {
  return state_marks[state] || ['?', state || 'unknown'];
}

export function mode_name(mode) {
  if (mode === 'bootloader' || mode === 'boot') return 'Bootloader';
  if (mode === 'main') return 'Main firmware';
  return mode || '';
}

export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// An ISO 8601 UTC time as the operator's clock shows it: the time alone for today.
export function when(iso) {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  const today = new Date();
  const time = t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  if (t.toDateString() === today.toDateString()) return time;
  return `${t.toLocaleDateString()} ${time}`;
}

export function readback_path(run) {
  return `/api/runs/${encodeURIComponent(run)}/readback`;
}

export function trace_path(run) {
  return `/api/runs/${encodeURIComponent(run)}/trace`;
}

// The main firmware's half of a run under a work order has a trace of its own.
export function main_trace_path(run) {
  return `/api/runs/${encodeURIComponent(run)}/main-trace`;
}
