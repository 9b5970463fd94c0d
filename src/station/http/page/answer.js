// The answer line under a form: what the station said to what the operator asked, good or bad
// (a word and a colour, so that it never rests on colour alone).
export function answer(element, text, good) {
  element.textContent = text;
  element.classList.toggle('bad', !good);
  element.classList.toggle('good', good);
}

// The reason of a refused POST (post()'s {status, json}): the station's own words, else its status.
export function error_of(result) {
  if (result.json && typeof result.json.error === 'string') return result.json.error;
  return `the station answered HTTP ${result.status}`;
}
