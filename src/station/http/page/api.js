// The station's HTTP API as the page uses it: requests with the tab's token, and the event stream
// read through fetch (EventSource can't send an Authorization header).

const token_key = 'flashlink-station-token';
let ask_token = null;  // set by the page: resolves with a token the operator typed
let token_wanted = null;  // the one question on screen, shared by every request that got a 401

export function on_token_needed(ask) {
  ask_token = ask;
}

export function token() {
  return sessionStorage.getItem(token_key) || '';
}

function with_token(init = {}) {
  const headers = new Headers(init.headers || {});
  const t = token();
  if (t) headers.set('Authorization', `Bearer ${t}`);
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
    if (answer.status !== 401 || !ask_token) return answer;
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
