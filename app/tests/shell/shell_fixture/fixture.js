// Exercises the window's bridge and policy; the findings go into the document title, which the
// test reads back.
const T = window.__KORVANE__;
const results = {};
const report = () => { document.title = JSON.stringify(results); };

document.addEventListener('securitypolicyviolation', (e) => {
  results.csp = e.violatedDirective;
  report();
});

const answer = async (cmd, args) => {
  try {
    return { ok: await T.invoke(cmd, args) };
  } catch (text) {
    return { error: typeof text === 'string' ? text : 'not a string' };
  }
};

// Files dragged onto the window: the events in order (a run of drag-over counted once) and the
// paths they carried.
for (const name of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave']) {
  T.event.listen(name, ({ event, payload }) => {
    const seen = (results.drag = results.drag || []);
    if (!(event === 'drag-over' && seen[seen.length - 1] === 'drag-over')) seen.push(event);
    if (event === 'drag-enter') results.enterPaths = payload.paths;
    if (event === 'drag-drop') {
      results.dropPaths = payload.paths;
      results.dropAt = typeof payload.position.x === 'number' && typeof payload.position.y === 'number';
    }
    report();
  });
}

(async () => {
  await T.event.listen('changed', () => { results.changed = true; report(); });
  // Set-up runs from the loop after the window exists: wait for the record.
  let me = null;
  for (let i = 0; i < 100; i++) {
    const snap = await answer('snapshot', {});
    if (snap.ok) { results.snapshot = typeof snap.ok.id; me = snap.ok.me; break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  // A test that named the profile so asks for one "Erase everything": the window starts again,
  // and its page loads once more (on a profile that has no name now).
  if (me && me.name === 'Wipe me') {
    await answer('wipe', {});
    return;
  }
  results.about = (await answer('about', {})).ok;
  results.unknown = (await answer('no_such', {})).error;
  results.inline = await answer('set_pref', { key: 'theme', value: 'dark' });
  results.task = await answer('send', { convo: 'ffffffffffffffff', kind: 'text', body: 'hi' });
  const img = new Image();
  img.src = 'https://example.com/remote.png';
  document.body.appendChild(img);
  report();
  setTimeout(() => {
    location.href = 'file:///etc/hostname';
    setTimeout(() => { results.stayed = location.protocol; report(); }, 500);
  }, 300);
})();
