// A table's cells as the page draws them: the text of a unit or a request is set as text, never
// as markup.
import { state_mark } from './words.js';

export function cell(row, text, class_name) {
  const td = document.createElement('td');
  if (class_name) td.className = class_name;
  td.textContent = text;
  row.append(td);
  return td;
}

// A run's result: its symbol (hidden from a screen reader, which reads the word) and its word.
export function result_cell(row, result) {
  const [icon, word] = state_mark(result);
  const td = cell(row, '', 'result');
  td.dataset.result = result || '';
  const mark = document.createElement('span');
  mark.setAttribute('aria-hidden', 'true');
  mark.textContent = `${icon} `;
  td.append(mark, word);
  return td;
}
