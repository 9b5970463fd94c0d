// Who is signed in, as the page shows it: the name and role in the header with a sign-out
// control, the controls the role may not use disabled with the reason, the audit trail for
// admins, and the dialogs that ask for a sign-in or the token.
import { get_json, on_session, on_sign_in_needed, on_token_needed, session, sign_out } from './api.js';
import { cell } from './table.js';
import { when } from './words.js';

const $ = (id) => document.getElementById(id);
const roles = ['operator', 'engineer', 'admin'];

function allowed(role, needs) {
  return roles.indexOf(role) >= roles.indexOf(needs);
}

// Why the signed-in role may not use a control that needs `needs`, or '' when it may (or no one
// signs in here): for controls drawn after the sign-in, as the tiles' are.
export function refusal_for(needs) {
  const who = session();
  return who && who.user && !allowed(who.role, needs) ? `This needs the ${needs} role.` : '';
}

// Disables what the role may not do, saying why; with no role (no sign-in asked) all is allowed.
function apply_role(role) {
  let upload_refused = '';
  for (const control of document.querySelectorAll('[data-needs]')) {
    const needs = control.dataset.needs;
    const refused = role && !allowed(role, needs) ? `This needs the ${needs} role.` : '';
    control.disabled = refused !== '';
    control.title = refused;
    if (refused && control.id === 'upload-button') upload_refused = refused;
  }
  // The line's view has no upload.
  const needs = $('upload-needs');
  if (!needs) return;
  needs.hidden = upload_refused === '';
  needs.textContent = upload_refused;
}

async function show_audit() {
  const entries = await get_json('/api/audit?limit=50');
  const body = $('audit-body');
  body.replaceChildren();
  for (const entry of entries) {
    const row = document.createElement('tr');
    cell(row, when(entry.at));
    cell(row, entry.user || '');
    cell(row, entry.role || '');
    cell(row, entry.address || '');
    cell(row, entry.action || '');
    cell(row, JSON.stringify(entry.detail || {}));
    body.append(row);
  }
}

function show(who) {
  const known = who && who.user;
  $('who').hidden = !known;
  $('who-name').textContent = known ? who.user : '';
  $('who-role').textContent = known ? who.role : '';
  $('sign-out').hidden = !(who && who.csrf);
  apply_role(known ? who.role : null);
  const admin = known && who.role === 'admin';
  if (!$('audit')) return;  // the audit trail is the bench view's
  $('audit').hidden = !admin;
  if (admin) show_audit().catch(() => {});
}

// A dialog of labelled fields and one button, the same in every view: `name` prefixes the ids of
// its parts (NAME-dialog, NAME-form, NAME-title, NAME-hint).
function make_dialog(name, title, hint, fields, button) {
  const part = (tag, id) => {
    const element = document.createElement(tag);
    if (id) element.id = `${name}-${id}`;
    return element;
  };
  const dialog = part('dialog', 'dialog');
  dialog.setAttribute('aria-labelledby', `${name}-title`);
  const form = part('form', 'form');
  form.method = 'dialog';
  const heading = part('h2', 'title');
  heading.textContent = title;
  const note = part('p', 'hint');
  note.textContent = hint;
  if (!hint) note.setAttribute('role', 'alert');
  form.append(heading, note);
  for (const field of fields) {
    const label = document.createElement('label');
    label.htmlFor = field.id;
    label.textContent = field.label;
    const input = document.createElement('input');
    input.id = field.id;
    input.name = field.name;
    input.required = true;
    if (field.type) input.type = field.type;
    input.autocomplete = field.autocomplete;
    form.append(label, input);
  }
  const submit = document.createElement('button');
  submit.type = 'submit';
  submit.textContent = button;
  form.append(submit);
  dialog.append(form);
  document.body.append(dialog);
}

function make_dialogs() {
  make_dialog('sign-in', 'Sign in to this station', '', [
    { id: 'sign-in-user', name: 'user', label: 'Name', autocomplete: 'username' },
    { id: 'sign-in-password', name: 'password', label: 'Password', type: 'password', autocomplete: 'current-password' },
  ], 'Sign in');
  make_dialog('token', 'This station needs its token', 'It is kept for this tab only.', [
    { id: 'token', name: 'token', label: 'Token', type: 'password', autocomplete: 'off' },
  ], 'Use token');
}

// The token's dialog: asked for on the first 401 of a station with --token-file.
function token_dialog() {
  on_token_needed(
    (had) =>
      new Promise((resolve) => {
        const dialog = $('token-dialog');
        $('token-hint').textContent = had
          ? 'The station did not take that token. It is kept for this tab only.'
          : 'It is kept for this tab only.';
        $('token').value = '';
        const form = $('token-form');
        const take = (event) => {
          const value = $('token').value.trim();
          if (!value) {
            event.preventDefault();
            return;
          }
          form.removeEventListener('submit', take);
          resolve(value);
        };
        form.addEventListener('submit', take);
        dialog.addEventListener('cancel', (event) => event.preventDefault());
        if (!dialog.open) dialog.showModal();
      }),
  );
}

export function access_controls() {
  make_dialogs();
  token_dialog();
  on_sign_in_needed(
    (refusal) =>
      new Promise((resolve) => {
        const dialog = $('sign-in-dialog');
        $('sign-in-hint').textContent = refusal;
        $('sign-in-password').value = '';
        const form = $('sign-in-form');
        const take = (event) => {
          const user = $('sign-in-user').value;
          const password = $('sign-in-password').value;
          if (!user || !password) {
            event.preventDefault();
            return;
          }
          form.removeEventListener('submit', take);
          resolve({ user, password });
        };
        form.addEventListener('submit', take);
        dialog.addEventListener('cancel', (event) => event.preventDefault());
        if (!dialog.open) dialog.showModal();
      }),
  );
  on_session(show);
  $('sign-out').addEventListener('click', async () => {
    await sign_out();
    // The next request asks for a sign-in.
    await get_json('/api/session').then(show).catch(() => {});
  });
  get_json('/api/session')
    .then((who) => show(who || session()))
    .catch(() => {});
  return { refresh_audit: () => (session() && session().role === 'admin' ? show_audit() : null) };
}
