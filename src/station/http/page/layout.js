// The bench's layout: large tiles while they fit on the screen, compact ones once the bench would
// not (16 or 32 units on one screen), or what the operator chose, kept in this browser.
const $ = (id) => document.getElementById(id);
const layout_key = 'flashlink-station-layout';
// A large tile while it runs (progress line and buttons shown): the height a bench is planned on,
// so that a state that adds a line does not push the bench off the screen.
const large_tile_px = 340;
// A compact tile at its tallest (a failure's step and reason, the trace link and the buttons).
const compact_tile_px = 200;
// Below a compact bench the job, the counters and the record keep at least this much of the window.
const min_pane_px = 60;

export function bench_layout() {
  const choice = $('layout');
  const list = $('tiles');
  const saved = localStorage.getItem(layout_key);
  choice.value = ['auto', 'compact', 'large'].includes(saved) ? saved : 'auto';

  // Where the bench would end with its tiles `tile_px` high, in the layout shown now.
  function planned_bottom(tile_px) {
    const count = list.children.length;
    const style = getComputedStyle(list);
    const columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
    const gap = parseFloat(style.rowGap) || 0;
    const rows = Math.ceil(count / columns);
    const top = list.getBoundingClientRect().top + window.scrollY;
    return top + rows * tile_px + Math.max(0, rows - 1) * gap;
  }

  // Whether large tiles, as many as there are, would end below the window.
  function large_overflows() {
    if (!list.children.length) return false;
    document.body.classList.remove('compact', 'fits');
    return planned_bottom(large_tile_px) > window.innerHeight;
  }

  function fit() {
    const compact = choice.value === 'compact' || (choice.value === 'auto' && large_overflows());
    document.body.classList.remove('fits');
    document.body.classList.toggle('compact', compact);
    list.dataset.layout = compact ? 'compact' : 'large';
    // The page the window's height, the rest in a pane below, only while the bench fits in it;
    // a larger bench scrolls with the page.
    if (compact) {
      document.body.classList.toggle('fits', planned_bottom(compact_tile_px) + min_pane_px <= window.innerHeight);
    }
  }

  choice.addEventListener('change', () => {
    localStorage.setItem(layout_key, choice.value);
    fit();
  });
  window.addEventListener('resize', fit);
  return { fit };
}
