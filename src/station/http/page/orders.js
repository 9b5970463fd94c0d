// The work order: the active one at the top (its number, firmware, the version expected, a bar
// of passed units against the quantity, the first-pass yield), and the form that creates an
// order from the uploaded files and makes it the active one.
import { answer as show_answer, error_of } from './answer.js';
import { get_json, post } from './api.js';

const $ = (id) => document.getElementById(id);

function percent(part, whole) {
  if (!(whole > 0)) return 0;
  return Math.min(100, Math.floor((100 * part) / whole));
}

// Shows the station's order object, or null for none.
export function show_order(order) {
  $('order-none').hidden = !!order;
  $('order-fields').hidden = !order;
  if (!order) return;
  $('order-number').textContent = order.number || '';
  const sha = String(order.firmware || '');
  $('order-firmware').textContent = sha ? `${sha.slice(0, 16)}…` : '';
  $('order-firmware').title = sha;
  $('order-version').textContent = order.expect_version || 'any';
  $('order-data').textContent = order.data ? `${String(order.data).slice(0, 16)}…` : 'none';
  $('order-readback').textContent = order.readback ? 'yes' : 'no';
  $('order-state').textContent = order.state || '';
  const passed = Number(order.passed) || 0;
  const quantity = Number(order.quantity) || 0;
  const bar = $('order-bar');
  bar.setAttribute('aria-valuenow', String(percent(passed, quantity)));
  bar.setAttribute('aria-valuetext', `${passed} of ${quantity} units passed`);
  $('order-fill').style.width = `${percent(passed, quantity)}%`;
  $('order-count').textContent = `${passed} of ${quantity} passed`;
  const finished = passed + (Number(order.failed) || 0);
  const first = Number(order.first_pass) || 0;
  // First-pass yield: units whose first run passed, of the units that have a finished run.
  $('order-yield').textContent = finished > 0 ? `${Math.round((100 * first) / finished)} % first-pass yield` : '';
}

function answer(text, good) {
  show_answer($('order-answer'), text, good);
}

// Wires the form; `firmware()` gives the current job's SHA-256 (the order's firmware), and
// `on_order(order)` is called with the order once it is active.
export function order_controls(firmware, on_order) {
  $('order-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const sha = firmware();
    if (!sha) {
      answer('Upload the firmware first: the order programs the current job.', false);
      return;
    }
    const body = {
      number: $('order-number-input').value.trim(),
      firmware: sha,
      quantity: Number($('order-quantity').value),
      readback: $('order-readback-input').checked,
    };
    const version = $('order-version-input').value;
    if (version) body.expect_version = version;
    try {
      const file = $('order-data-file').files[0];
      if (file) {
        const stored = await post(`/api/data?name=${encodeURIComponent(file.name)}`, file);
        if (stored.status !== 200 || !stored.json) {
          answer(`Data file refused: ${error_of(stored)}`, false);
          return;
        }
        body.data = stored.json.sha256;
      }
      const made = await post('/api/orders', body);
      if (made.status !== 201 || !made.json) {
        answer(`Refused: ${error_of(made)}`, false);
        return;
      }
      const active = await post(`/api/orders/${encodeURIComponent(made.json.id)}/activate`, {});
      if (active.status !== 200 || !active.json) {
        answer(`Made, not activated: ${error_of(active)}`, false);
        return;
      }
      answer(`${active.json.number} is the active order.`, true);
      on_order(active.json);
    } catch {
      answer("Not sent: the station can't be reached.", false);
    }
  });
}

// The active order as the station has it: its id from the status, then the order.
export async function active_order(status) {
  if (!status || !status.order) return null;
  return get_json(`/api/orders/${encodeURIComponent(status.order)}`);
}
