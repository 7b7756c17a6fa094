// The snapshot's badges part and the module's answers, as the native side writes them.
import * as F from '../fixtures.mjs';

// A proven badge (officials entry, or the own one).
export function badge(over = {}) {
  return { name: 'Mira Quell', role: 'Mayor of Brightwater', issuer: 'Brightwater Council', gender: null, expires: Date.UTC(2027, 5, 30) / 1000, ...over };
}

// The badges part: officials by peer id, the own badge (or null), lists (not drawn).
export function part(over = {}) {
  return { officials: {}, mine: null, lists: [], ...over };
}

// A small world whose Mira (nearby, in the chat list, open chat) proved a badge.
export function world(over = {}) {
  const w = F.world();
  w.snapshot.ext.badges = part({ officials: { [F.peer().id]: badge() }, ...over });
  return w;
}

export const CODE = 'korvane-id:{"k":"q2Xw","p":"Zm9v","n":"Alex","g":"","e":"😎","c":0}';

// Answers of the badges module: import refusals are results, not errors.
export function handler(calls = {}) {
  return (args) => {
    if (args.module !== 'badges') throw 'unknown module ' + args.module;
    const answer = calls[args.action];
    if (typeof answer === 'function') return answer(args.args);
    if (answer !== undefined) return answer;
    if (args.action === 'code') return { code: CODE };
    if (args.action === 'import') return { ok: false, msg: 'Invalid issuer appointment' };
    return null;
  };
}
