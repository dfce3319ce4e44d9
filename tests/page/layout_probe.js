// Layout probe of the visible screen, shared by the page tests (Chromium) and the end-to-end
// test of the real window at each GDK_DPI_SCALE (WebKit): one function expression, evaluated in
// the page, giving the list of problems found (empty when none).
//
// Text boxes (one per line of each text node) and the boxes of the few controls without text,
// with what the test needs to know about the place of each.
(function layoutProblems() {
  const problems = [];
  const width = document.documentElement.clientWidth;
  const screen = document.querySelector(".screen:not([hidden])");
  const boxes = [];
  const label = (el, text) => `${el.id || el.className || el.tagName}${text ? ` "${text.slice(0, 24)}"` : ""}`;
  // The part of a box that is painted: what every clipping ancestor lets through.
  const visiblePart = (el, rect) => {
    let [left, top, right, bottom] = [rect.left, rect.top, rect.right, rect.bottom];
    for (let a = el; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      const clip = a.getBoundingClientRect();
      if (style.overflowX !== "visible") [left, right] = [Math.max(left, clip.left), Math.min(right, clip.right)];
      if (style.overflowY !== "visible") [top, bottom] = [Math.max(top, clip.top), Math.min(bottom, clip.bottom)];
    }
    return { left, top, right, bottom };
  };
  const add = (el, rect, text) => {
    if (rect.width > 0 && rect.height > 0) boxes.push({ el, rect, seen: visiblePart(el, rect), name: label(el, text) });
  };
  const walker = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    const text = node.textContent.trim();
    if (!text || !node.parentElement.checkVisibility({ visibilityProperty: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) add(node.parentElement, rect, text);
  }
  for (const el of screen.querySelectorAll("input, .status-dot, .auth-control")) {
    if (el.checkVisibility()) add(el, el.getBoundingClientRect(), "");
  }

  for (const b of boxes) {
    if (b.seen.left < -0.5 || b.seen.right > width + 0.5) problems.push(`leaves the window: ${b.name}`);
    // Cut by a box that clips. The one-line summary of an activity row is cut with an ellipsis
    // on purpose (the row's tooltip has it whole); scrolling containers only clip vertically.
    if (b.el.closest(".activity-summary")) continue;
    for (let a = b.el.parentElement ?? b.el; a && a !== screen; a = a.parentElement) {
      const style = getComputedStyle(a);
      const clip = a.getBoundingClientRect();
      if (style.overflowX !== "visible" && (b.rect.left < clip.left - 0.5 || b.rect.right > clip.right + 0.5)) {
        problems.push(`cut by ${label(a)}: ${b.name}`);
      }
      if (style.overflowY === "hidden" && (b.rect.top < clip.top - 0.5 || b.rect.bottom > clip.bottom + 0.5)) {
        problems.push(`cut by ${label(a)}: ${b.name}`);
      }
    }
  }

  // Overlaps between the painted parts of unrelated boxes; the new-activity button floats over
  // the content on purpose.
  const solid = boxes.filter((b) => !b.el.closest("#activity-notice"));
  for (let i = 0; i < solid.length; i++) {
    for (let j = i + 1; j < solid.length; j++) {
      const [a, b] = [solid[i], solid[j]];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const x = Math.min(a.seen.right, b.seen.right) - Math.max(a.seen.left, b.seen.left);
      const y = Math.min(a.seen.bottom, b.seen.bottom) - Math.max(a.seen.top, b.seen.top);
      if (x > 1 && y > 1) problems.push(`overlap: ${a.name} / ${b.name}`);
    }
  }
  return [...new Set(problems)];
})
