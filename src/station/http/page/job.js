// The job: the firmware the station programs, its upload, auto mode and "program all attached".
import { answer, error_of } from './answer.js';
import { post } from './api.js';

const $ = (id) => document.getElementById(id);

// The header's fields as an operator reads them.
const header_words = {
  lines: 'Lines',
  product: 'Product',
  firmware: 'Firmware version',
  date: 'Date',
  comment: 'Comment',
};

// Shows the station's firmware object ({name, sha256, size, header, warnings}) or null.
export function show_firmware(firmware) {
  $('firmware-none').hidden = !!firmware;
  $('firmware-fields').hidden = !firmware;
  const header = $('firmware-header');
  const warnings = $('firmware-warnings');
  header.replaceChildren();
  warnings.replaceChildren();
  header.hidden = true;
  warnings.hidden = true;
  if (!firmware) return;

  $('firmware-name').textContent = firmware.name || '';
  const sha = String(firmware.sha256 || '');
  $('firmware-sha256').textContent = sha ? `${sha.slice(0, 16)}…` : '';
  $('firmware-sha256').title = sha;
  $('firmware-size').textContent = Number.isFinite(firmware.size) ? `${firmware.size.toLocaleString()} bytes` : '';

  if (firmware.header && typeof firmware.header === 'object') {
    for (const [key, value] of Object.entries(firmware.header)) {
      const term = document.createElement('dt');
      term.textContent = header_words[key] || key;
      const detail = document.createElement('dd');
      detail.textContent = String(value);
      header.append(term, detail);
    }
    header.hidden = header.childElementCount === 0;
  } else {
    const term = document.createElement('dt');
    term.textContent = 'Header';
    const detail = document.createElement('dd');
    detail.textContent = 'none';
    header.append(term, detail);
    header.hidden = false;
  }

  for (const warning of firmware.warnings || []) {
    const item = document.createElement('li');
    item.textContent = String(warning);
    warnings.append(item);
  }
  warnings.hidden = warnings.childElementCount === 0;
}

export function show_auto(on) {
  $('auto').checked = !!on;
}

// Wires the controls; `on_firmware(firmware)` is called with the station's answer to an upload.
export function job_controls(on_firmware) {
  const upload_answer = $('upload-answer');
  $('upload').addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = $('firmware-file').files[0];
    if (!file) {
      answer(upload_answer, 'Choose a file first.', false);
      return;
    }
    answer(upload_answer, `Uploading ${file.name}…`, true);
    try {
      const result = await post(`/api/firmware?name=${encodeURIComponent(file.name)}`, file);
      if (result.status === 200 && result.json) {
        answer(upload_answer, `The station took ${result.json.name}.`, true);
        on_firmware(result.json);
      } else {
        answer(upload_answer, `Refused: ${error_of(result)}`, false);
      }
    } catch {
      answer(upload_answer, "Not sent: the station can't be reached.", false);
    }
  });

  const control_answer = $('control-answer');
  $('auto').addEventListener('change', async (event) => {
    const on = event.target.checked;
    try {
      const result = await post('/api/auto', { on });
      if (result.status === 200) answer(control_answer, on ? 'Auto mode is on.' : 'Auto mode is off.', true);
      else {
        event.target.checked = !on;
        answer(control_answer, `Refused: ${error_of(result)}`, false);
      }
    } catch {
      event.target.checked = !on;
      answer(control_answer, "Not sent: the station can't be reached.", false);
    }
  });

  $('program-all').addEventListener('click', async () => {
    try {
      const result = await post('/api/program', {});
      if (result.status === 202) answer(control_answer, 'Programming every attached unit.', true);
      else answer(control_answer, `Refused: ${error_of(result)}`, false);
    } catch {
      answer(control_answer, "Not sent: the station can't be reached.", false);
    }
  });
}
