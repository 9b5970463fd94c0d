// The station's HTTP API as the page uses it: requests with the tab's token, and the event stream
// read through fetch (EventSource can't send an Authorization header).

const token_key = 'flashlink-station-token';
let ask_token = null;  // set by the page: resolves with a token the operator typed
let token_wanted = null;  // the one question on screen, shared by every request that got a 401

export function on_token_needed(ask) {
  ask_token = ask;
}

// Signing in, where the station asks for it: the page's form resolves with {user, password}.
let ask_sign_in = null;
let signed_in = null;  // what the station said at sign-in: {user, role, csrf}
let sign_in_wanted = null;
const session_listeners = [];

export function on_sign_in_needed(ask) {
  ask_sign_in = ask;
}

// Called with the session ({user, role, csrf}, or null once it ended) whenever it changes.
export function on_session(listener) {
  session_listeners.push(listener);
}

function session_changed(session) {
  signed_in = session;
  for (const listener of session_listeners) listener(session);
}

export function session() {
  return signed_in;
}

async function sign_in() {
  if (!sign_in_wanted) {
    sign_in_wanted = (async () => {
      let refusal = '';
      for (;;) {
        const { user, password } = await ask_sign_in(refusal);
        const answer = await fetch('/api/session', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ user, password }),
        });
        const body = await answer.json().catch(() => null);
        if (answer.ok && body) {
          session_changed(body);
          return;
        }
        refusal = (body && body.error) || `HTTP ${answer.status}`;
      }
    })().finally(() => {
      sign_in_wanted = null;
    });
  }
  return sign_in_wanted;
}

// Ends the session at the station; the page then asks for a sign-in again.
export async function sign_out() {
  await post('/api/session/end', {});
  session_changed(null);
}

export function token() {
  return sessionStorage.getItem(token_key) || '';
}

function with_token(init = {}) {
  const headers = new Headers(init.headers || {});
  const t = token();
  if (t) headers.set('Authorization', `Bearer ${t}`);
  // A session's change carries its CSRF token, which only this page can read.
  if (init.method === 'POST' && signed_in && signed_in.csrf) headers.set('X-CSRF-Token', signed_in.csrf);
  return { ...init, headers };
}

async function new_token() {
  if (!token_wanted) {
    const had = token() !== '';
    sessionStorage.removeItem(token_key);
    token_wanted = ask_token(had).then((t) => {
      sessionStorage.setItem(token_key, t);
      token_wanted = null;
    });
  }
  return token_wanted;
}

// fetch with the token; a 401 asks for the token once and tries again. Throws on a network
// failure (the station can't be reached), as fetch does.
export async function request(path, init) {
  for (;;) {
    const answer = await fetch(path, with_token(init));
    if (answer.status !== 401) return answer;
    const body = await answer.clone().json().catch(() => null);
    if (body && body.sign_in && ask_sign_in) {
      if (signed_in) session_changed(null);
      await sign_in();
      continue;
    }
    if (!ask_token) return answer;
    await new_token();
  }
}

// The JSON of a GET; throws when the station can't be reached or answers other than 2xx.
export async function get_json(path) {
  const answer = await request(path);
  if (!answer.ok) throw new Error(`${path}: HTTP ${answer.status}`);
  return answer.json();
}

// A POST of `body` (an object as JSON, or bytes as they are): {status, json} of the answer, json
// null when the answer has none.
export async function post(path, body) {
  const init = { method: 'POST' };
  if (body instanceof Blob || body instanceof ArrayBuffer) {
    init.body = body;
    init.headers = { 'Content-Type': 'application/octet-stream' };
  } else {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const answer = await request(path, init);
  let json = null;
  try {
    json = await answer.json();
  } catch {
    json = null;
  }
  return { status: answer.status, json };
}

// Saves what `path` answers as a file named `name`, through the token (a plain link can't carry
// it). True when it was saved.
export async function download(path, name) {
  const answer = await request(path);
  if (!answer.ok) return false;
  const url = URL.createObjectURL(await answer.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return true;
}

// Splits a Server-Sent Events stream into events: feed(text) calls emit(name, data) for each
// complete event; comments and ids are skipped.
export function event_parser(emit) {
  let pending = '';
  let name = '';
  let data = [];
  return (text) => {
    pending += text;
    const lines = pending.split(/\r\n|\r|\n/);
    pending = lines.pop();
    for (const line of lines) {
      if (line === '') {
        if (data.length) emit(name || 'message', data.join('\n'));
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
  };
}

// Follows /api/events for as long as the page lives: on_event(name, data) for each event,
// on_state(true) once the stream is open (the page then reloads what it shows, as events may
// have been missed) and on_state(false) when it is lost. Tries again every `retry_ms`.
export function follow_events(on_event, on_state, retry_ms = 2000) {
  const run = async () => {
    for (;;) {
      let opened = false;
      try {
        const answer = await request('/api/events', { headers: { Accept: 'text/event-stream' } });
        if (answer.ok && answer.body) {
          opened = true;
          on_state(true);
          const feed = event_parser(on_event);
          const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            feed(value);
          }
        }
      } catch {
        // the station can't be reached or the stream broke: told below, tried again
      }
      on_state(false, opened);
      await new Promise((resolve) => setTimeout(resolve, retry_ms));
    }
  };
  run();
}

// Follows the station's events; while the stream is down, `refresh` is called at once and then
// every `retry_ms`, and once more when it is back, for the events it may have missed.
export function follow_or_poll(on_event, refresh, retry_ms = 2000) {
  let poll = null;
  follow_events(on_event, (open) => {
    if (open) {
      clearInterval(poll);
      poll = null;
      refresh();
      return;
    }
    if (!poll) {
      refresh();
      poll = setInterval(refresh, retry_ms);
    }
  }, retry_ms);
}
