// A run's label: opened in a window of its own, and printed there. Without a token the window
// loads the label itself; with one, the label is fetched with it and shown from the answer.
import { request, token } from './api.js';

export function label_path(run, kind = 'svg') {
  return `/api/runs/${encodeURIComponent(run)}/label.${kind}`;
}

// The window's document once it holds the label (same origin: the page may print it), or null
// after ten seconds without.
function loaded(view, url) {
  return new Promise((resolve) => {
    const until = Date.now() + 10000;
    const look = () => {
      try {
        if (view.location.href === url && view.document.readyState === 'complete') return resolve(view);
      } catch {
        // between two documents: looked at again
      }
      if (view.closed || Date.now() > until) return resolve(null);
      setTimeout(look, 50);
    };
    look();
  });
}

// Opens the label of `run` (label.svg, or `kind`) in a new window, and with `print` calls print() there once
// it is loaded. The window is opened at once, while the click still allows it. True when the
// label was shown.
export async function open_label(run, print, kind = 'svg') {
  const view = window.open('', '_blank');
  if (!view) return false;
  let url = new URL(label_path(run, kind), location.href).href;
  if (token()) {
    const answer = await request(label_path(run, kind));
    if (!answer.ok) {
      view.close();
      return false;
    }
    url = URL.createObjectURL(await answer.blob());
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
  view.location.href = url;
  const shown = await loaded(view, url);
  if (!shown) return false;
  if (print) {
    shown.focus();
    shown.print();
  }
  return true;
}
