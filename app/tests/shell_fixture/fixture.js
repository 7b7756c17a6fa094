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

(async () => {
  await T.event.listen('changed', () => { results.changed = true; report(); });
  // Set-up runs from the loop after the window exists: wait for the record.
  for (let i = 0; i < 100; i++) {
    const snap = await answer('snapshot', {});
    if (snap.ok) { results.snapshot = typeof snap.ok.id; break; }
    await new Promise((r) => setTimeout(r, 100));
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
