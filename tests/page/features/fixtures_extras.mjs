// The snapshot's extras part, as the native side writes it.
import * as F from '../fixtures.mjs';

// One find session (keys in the back end's order).
export function find(over = {}) {
  return { asked: false, incoming: false, until: 0, declined: false, accepted_at: 0, note: '', live: false, rssi: null, hops: null, ...over };
}

// A live session allowed ten seconds before `now` (long enough to show a distance), shared for
// ten minutes from then.
export function live(now, over = {}) {
  return find({ asked: true, until: now + 590000, accepted_at: now - 10000, live: true, ...over });
}

export function part(over = {}) {
  return { finds: {}, crossed: {}, met: 0, carrying: 0, ...over };
}

export function world(over = {}) {
  const w = F.world();
  w.snapshot.ext.extras = part(over);
  return w;
}

export const MIRA = F.peer().id;
export const JONAS = '2222222222222222';
export const SAM = '3333333333333333';
