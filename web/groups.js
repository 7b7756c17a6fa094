// The group sheets: a new group, adding people, renaming, the member list, removing a member and
// leaving.
'use strict';

// ---- Group sheets -----------------------------------------------------------------------------

const MAX_PICKS = 31;

function groupSheet(mode, groupId) {
  const f = ui.gform;
  const title = mode === 'new' ? 'New group' : mode === 'add' ? 'Add people' : 'Edit group';
  let html = closeButton() + `<h3 class="sheet-title">${title}</h3>`;
  if (mode === 'new') html += '<p class="sheet-text">Everyone in a group gets each message sealed just for them. Up to 32 people.</p>';
  if (mode === 'new' || mode === 'rename') {
    html +=
      `<label class="field"><span class="label">Name</span><input id="g-name" maxlength="40" placeholder="Lunch crew" value="${esc(f.name)}" autocomplete="off"></label>` +
      '<div class="field"><span class="label">Emoji</span><div class="av-grid">' +
      ['👥', ...EMOJI]
        .map((e) => `<button class="pick-av${f.emoji === e ? ' on' : ''}" data-act="g-emoji" data-v="${e}" aria-label="Emoji ${e}" aria-pressed="${f.emoji === e}">${emojiArt(e)}</button>`)
        .join('') +
      '</div></div>';
  }
  if (mode === 'new' || mode === 'add') {
    const members = new Set(
      mode === 'add' && chatView && chatView.id === groupId && chatView.group && Array.isArray(chatView.group.members)
        ? chatView.group.members.map((m) => m.id)
        : [],
    );
    const people = (ui.people || []).filter((p) => !p.blocked && !members.has(p.id));
    html +=
      `<div class="field"><span class="label">${mode === 'new' ? 'Who' : 'Add people'} (${f.members.length} picked, up to ${MAX_PICKS})</span>` +
      (people.length
        ? '<div class="pick-list">' +
          people
            .map((p) => {
              const on = f.members.includes(p.id);
              return `<button class="pick-person${on ? ' on' : ''}" data-act="g-pick" data-id="${esc(p.id)}" aria-pressed="${on}">${avatar(p, 36)}<span class="pp-name">${escShown(p.name)}</span>${on ? icon('Check', 'sm tick') : ''}</button>`;
            })
            .join('') +
          '</div>'
        : '<p class="muted">People you meet on the radar show up here.</p>') +
      '</div>';
  }
  const label = mode === 'new' ? 'Create group' : mode === 'add' ? 'Add' : 'Save';
  const disabled = mode !== 'rename' && !f.members.length;
  html += `<div class="sheet-foot"><button class="pill blue wide" data-act="g-save" data-mode="${mode}" data-id="${esc(groupId || '')}"${disabled ? ' disabled' : ''}>${label}</button></div>`;
  openSheet(html, true);
  ui.gmode = { mode, id: groupId };
}

function redrawGroupSheet() {
  if (!ui.gmode) return;
  const body = document.querySelector('.pick-list');
  const offset = body ? body.scrollTop : 0;
  groupSheet(ui.gmode.mode, ui.gmode.id);
  const fresh = document.querySelector('.pick-list');
  if (fresh) fresh.scrollTop = offset;
}

ACTIONS['new-group'] = async () => {
  if (!(await peopleOrSay())) return;
  ui.gform = { name: '', emoji: '👥', members: [] };
  groupSheet('new', null);
};
ACTIONS['add-people'] = async (el) => {
  if (!(await peopleOrSay())) return;
  ui.gform = { name: '', emoji: '', members: [] };
  groupSheet('add', el.dataset.id);
};
ACTIONS['rename-group'] = (el) => {
  const id = el.dataset.id;
  const p = chatView && chatView.id === id ? chatView.peer || {} : ((S.chats || []).find((c) => c.id === id) || {});
  ui.gform = { name: String(p.name ?? ''), emoji: p.emoji || '👥', members: [] };
  groupSheet('rename', id);
};
ACTIONS['g-pick'] = (el) => {
  const f = ui.gform;
  const id = el.dataset.id;
  const at = f.members.indexOf(id);
  if (at >= 0) f.members.splice(at, 1);
  else if (f.members.length < MAX_PICKS) f.members.push(id);
  redrawGroupSheet();
};
ACTIONS['g-emoji'] = (el) => {
  ui.gform.emoji = el.dataset.v;
  redrawGroupSheet();
};
ACTIONS['g-save'] = async (el) => {
  const f = ui.gform;
  const mode = el.dataset.mode;
  const id = el.dataset.id;
  closeSheet();
  // A change that would make the group too big to send is refused with a sentence to show.
  try {
    if (mode === 'new') {
      const gid = await call('create_group', { name: f.name, emoji: f.emoji, members: [...f.members] });
      if (typeof gid === 'string' && gid) await openChat(gid);
    } else if (mode === 'add') {
      await call('add_to_group', { id, people: [...f.members] });
    } else {
      await call('rename_group', { id, name: f.name, emoji: f.emoji });
    }
  } catch (err) {
    toast(String(err));
  }
};
ACTIONS.members = (el) => {
  const id = el.dataset.id;
  const v = chatView;
  if (!v || v.id !== id || !v.group) return;
  const g = v.group;
  const admin = g.admin === S.id && !!g.active;
  const members = Array.isArray(g.members) ? g.members : [];
  const near = Number(g.reachable) || 0;
  const p = v.peer || {};
  const rows = members
    .map(
      (m) =>
        `<div class="person-row">${avatar(m, 40)}<div class="row-text"><b>${escShown(m.name)}</b>${m.id === g.admin ? '<span>Admin</span>' : ''}</div>` +
        (admin && m.id !== S.id ? `<button class="pill grey" data-act="remove-member" data-id="${esc(id)}" data-member="${esc(m.id)}">Remove</button>` : '') +
        '</div>',
    )
    .join('');
  let buttons = '';
  if (admin) {
    buttons +=
      `<button class="pill grey" data-act="add-people" data-id="${esc(id)}">${icon('Plus', 'sm')}Add people</button>` +
      `<button class="pill grey" data-act="rename-group" data-id="${esc(id)}">${icon('Pencil', 'sm')}Edit</button>`;
  }
  if (g.active) buttons += `<button class="pill red" data-act="leave-group" data-id="${esc(id)}">Leave group</button>`;
  openSheet(
    closeButton() +
      `<div class="person-head">${avatar(p, 80)}<h2>${escShown(p.name, 'Group')}</h2><p class="muted">${members.length} members${near ? ` · ${near} nearby` : ''}</p></div>` +
      `<h3>Members</h3><div class="people">${rows}</div><div class="sheet-buttons">${buttons}</div>`,
    true,
  );
};
ACTIONS['remove-member'] = async (el) => {
  if (!(await callOrSay('remove_from_group', { id: el.dataset.id, member: el.dataset.member }))) return;
  closeSheet();
};
ACTIONS['leave-group'] = (el) => {
  ui.pending = el.dataset.id;
  confirmSheet('Leave this group?', 'You stop getting its messages. If you are the admin, the next member takes over.', 'leave-now', 'Leave group');
};
ACTIONS['leave-now'] = async () => {
  closeSheet();
  if (await callOrSay('leave_group', { id: ui.pending })) toast('You left the group');
};
