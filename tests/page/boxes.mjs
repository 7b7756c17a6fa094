// Layout checks measured in the page with getBoundingClientRect: where boxes lie, whether one
// holds another, whether a text is cut. The two window sizes every layout case runs at are the
// window's first size and its smallest.
export const SIZES = [
  { width: 1120, height: 760 },
  { width: 760, height: 560 },
];

export const sizeName = (v) => `${v.width}×${v.height}`;

// The box of the first element matching the selector, or null.
export function box(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  }, selector);
}

// The boxes of every element matching the selector.
export function boxes(page, selector) {
  return page.evaluate((sel) =>
    [...document.querySelectorAll(sel)].map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    }),
  selector);
}

// Whether box a lies inside box b (half a pixel of rounding allowed).
export function inside(a, b, slack = 0.5) {
  return a.left >= b.left - slack && a.top >= b.top - slack && a.right <= b.right + slack && a.bottom <= b.bottom + slack;
}

export function overlap(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

export function viewport(v) {
  return { left: 0, top: 0, right: v.width, bottom: v.height, width: v.width, height: v.height };
}

// Every element below the root whose box leaves the root's box, with its tag and class, so a
// failure names what overflows. Invisible and zero-sized elements do not count. across: only
// the left and right edges count (a root that scrolls downwards).
export function escapees(page, rootSelector, across = false) {
  return page.evaluate(
    ([sel, x]) => {
      const root = document.querySelector(sel);
      if (!root) return ['no ' + sel];
      const r = root.getBoundingClientRect();
      const out = [];
      for (const el of root.querySelectorAll('*')) {
        const b = el.getBoundingClientRect();
        if (!b.width || !b.height || getComputedStyle(el).visibility === 'hidden') continue;
        const outX = b.left < r.left - 0.5 || b.right > r.right + 0.5;
        const outY = b.top < r.top - 0.5 || b.bottom > r.bottom + 0.5;
        if (outX || (!x && outY)) {
          out.push(`${el.tagName.toLowerCase()}.${el.className} [${Math.round(b.left)},${Math.round(b.top)},${Math.round(b.right)},${Math.round(b.bottom)}] outside [${Math.round(r.left)},${Math.round(r.top)},${Math.round(r.right)},${Math.round(r.bottom)}]`);
        }
      }
      return out;
    },
    [rootSelector, across],
  );
}

// Whether the first element matching the selector shows its whole text (nothing cut, no ellipsis).
export function textWhole(page, selector) {
  return page.$eval(selector, (el) => el.scrollWidth <= el.clientWidth + 0.5 && el.scrollHeight <= el.clientHeight + 0.5);
}

// Whether the element is what a click at its centre would reach (it is on top, not covered),
// once scrolled into view.
export function onTop(page, selector) {
  return page.$eval(selector, (el) => {
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  });
}
