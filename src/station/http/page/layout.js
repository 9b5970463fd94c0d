// The bench's layout: large tiles while they fit on the screen, compact ones once the bench would
// not (16 or 32 units on one screen), or what the operator chose, kept in this browser.
const $ = (id) => document.getElementById(id);
const layout_key = 'flashlink-station-layout';
// A large tile while it runs (progress line and buttons shown): the height a bench is planned on,
// so that a state that adds a line does not push the bench off the screen.
const large_tile_px = 340;

export function bench_layout() {
  const choice = $('layout');
  const list = $('tiles');
  const saved = localStorage.getItem(layout_key);
  choice.value = ['auto', 'compact', 'large'].includes(saved) ? saved : 'auto';

  // Whether large tiles, as many as there are, would end below the window.
  function large_overflows() {
    const count = list.children.length;
    if (!count) return false;
    document.body.classList.remove('compact');
    const style = getComputedStyle(list);
    const columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
    const gap = parseFloat(style.rowGap) || 0;
    const rows = Math.ceil(count / columns);
    const top = list.getBoundingClientRect().top + window.scrollY;
    return top + rows * large_tile_px + (rows - 1) * gap > window.innerHeight;
  }

  function fit() {
    const compact = choice.value === 'compact' || (choice.value === 'auto' && large_overflows());
    document.body.classList.toggle('compact', compact);
    list.dataset.layout = compact ? 'compact' : 'large';
  }

  choice.addEventListener('change', () => {
    localStorage.setItem(layout_key, choice.value);
    fit();
  });
  window.addEventListener('resize', fit);
  return { fit };
}
