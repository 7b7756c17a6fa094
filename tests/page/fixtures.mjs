// Builders of the documents the page draws: Snapshot, ChatView and their records, with the keys
// in the order the native side writes them.

export const ME_ID = '00000000000000a1';
export const ROOM = '#here';

export function peer(over = {}) {
  return {
    id: '1111111111111111',
    name: 'Mira',
    emoji: '🦊',
    color: 1,
    status: 'Here for the music',
    gender: '',
    interests: ['music', 'coffee'],
    accepted: true,
    blocked: false,
    verified: false,
    timer: 0,
    pinned: false,
    archived: false,
    first_seen: Date.UTC(2026, 0, 1),
    last_seen: Date.UTC(2026, 0, 1),
    ...over,
  };
}

export function proximityOf(hops, rssi) {
  if (hops > 1) return `${hops} hops away`;
  if (rssi === null || rssi === undefined) return 'Nearby';
  if (rssi >= -55) return 'Right here';
  if (rssi >= -67) return 'Very close';
  if (rssi >= -78) return 'Nearby';
  return 'A bit further';
}

export function nearby(over = {}, hops = 1, rssi = -60) {
  return { ...peer(over), hops, rssi, proximity: proximityOf(hops, rssi) };
}

export function chatEntry(over = {}) {
  return {
    id: '1111111111111111',
    name: 'Mira',
    emoji: '🦊',
    color: 1,
    reachable: true,
    request: false,
    pinned: false,
    archived: false,
    group: false,
    snippet: 'See you at the café',
    ts: Date.now() - 60000,
    unread: 0,
    mine: false,
    status: 0,
    ...over,
  };
}

export function snapshot(over = {}) {
  return {
    id: ME_ID,
    me: { name: 'Alex', emoji: '😎', color: 0, status: 'Around', gender: '', interests: [], visible: true },
    onboarded: true,
    radio: 'Looking for people nearby',
    nearby: [],
    mesh_count: 0,
    chats: [],
    requests: 0,
    typing: [],
    read_receipts: true,
    typing_indicator: true,
    notifications: true,
    theme: 'system',
    sticker_tint: false,
    carry: true,
    crossings: true,
    key: ['🐶', '🦊', '🌵', '🚀', '🎲', '🔑'],
    ext: { media: {}, games: { waiting: 0 }, boardnet: {}, badges: {}, extras: {} },
    ...over,
  };
}

let seq = 0;
export function message(over = {}) {
  seq++;
  return {
    id: over.id || `msg${String(seq).padStart(8, '0')}`,
    convo: '1111111111111111',
    sender: '1111111111111111',
    kind: 'text',
    body: 'Hello there',
    ts: Date.now() - 120000,
    status: 10,
    mine: false,
    expires: 0,
    reactions: {},
    reply_to: null,
    quote: null,
    quote_author: null,
    edited: false,
    ...over,
  };
}

export function chatView(over = {}) {
  const id = over.id || '1111111111111111';
  const base = {
    id,
    peer: id === ROOM ? null : peer({ id }),
    reachable: true,
    hops: id === ROOM ? null : 1,
    request: false,
    safety: ['🐶', '🐱', '🦊', '🐻', '🐼', '🐨'],
    messages: [],
    names: { [ME_ID]: 'You', [id]: '🦊 Mira' },
    typing: false,
    group: null,
  };
  return { ...base, ...over };
}

export function groupView(over = {}, groupOver = {}) {
  const id = over.id || 'g:00000000000000aa';
  const members = groupOver.members || [
    peer({ id: ME_ID, name: 'You', emoji: '😎', color: 0 }),
    peer({ id: '1111111111111111' }),
    peer({ id: '2222222222222222', name: 'Jonas', emoji: '🐼', color: 2 }),
  ];
  return chatView({
    id,
    peer: peer({ id, name: 'Lunch crew', emoji: '👥', color: -16744193 }),
    hops: null,
    safety: [],
    names: { [ME_ID]: 'You', '1111111111111111': '🦊 Mira', '2222222222222222': '🐼 Jonas' },
    group: { admin: ME_ID, active: true, members, reachable: 1, ...groupOver },
    ...over,
  });
}

// A small world: people around, a few chats, a conversation with most kinds of message.
export function world(over = {}) {
  const now = Date.now();
  const mira = peer();
  const jonas = peer({ id: '2222222222222222', name: 'Jonas', emoji: '🐼', color: 2, status: 'Studying' });
  const sam = peer({ id: '3333333333333333', name: 'Sam', emoji: '🚀', color: 4, status: '' });
  const w = {
    people: [mira, jonas, sam],
    snapshot: snapshot({
      nearby: [nearby(mira, 1, -50), nearby(jonas, 1, -70), nearby(sam, 2, null)],
      mesh_count: 3,
      chats: [
        chatEntry({ unread: 2, ts: now - 60000 }),
        chatEntry({ id: 'g:00000000000000aa', name: 'Lunch crew', emoji: '👥', color: -16744193, group: true, snippet: 'Pizza?', ts: now - 3600000, unread: 1 }),
        chatEntry({ id: '2222222222222222', name: 'Jonas', emoji: '🐼', color: 2, snippet: 'ok!', mine: true, status: 3, ts: now - 86400000 * 2, pinned: true }),
        chatEntry({ id: ROOM, name: 'Here', emoji: '👥', color: 0, snippet: 'hi all', unread: 4 }),
      ],
    }),
    chats: {},
    emptyChat: (id) => chatView({ id, peer: null, reachable: false, hops: null, safety: [], names: { [ME_ID]: 'You' } }),
    ...over,
  };
  w.chats['1111111111111111'] = chatView({
    messages: [
      message({ id: 'a0000001', body: 'Hey! Are you at the library?', ts: now - 3600000 * 26 }),
      message({ id: 'a0000002', sender: ME_ID, mine: true, body: 'Yes, second floor', ts: now - 3600000 * 25, status: 3 }),
      message({ id: 'a0000003', body: 'Coming over', ts: now - 600000, reactions: { [ME_ID]: '👍' } }),
      message({ id: 'a0000004', body: 'Bring coffee ☕', ts: now - 590000, reply_to: 'a0000002', quote: 'Yes, second floor', quote_author: ME_ID }),
      message({ id: 'a0000005', sender: ME_ID, mine: true, kind: 'sticker', body: 'kor:party\t🥳', ts: now - 300000, status: 2 }),
      message({ id: 'a0000006', kind: 'poll', body: JSON.stringify({ q: 'Lunch where?', o: ['Pizza', 'Sushi', 'Tacos'] }), ts: now - 200000, reactions: { [ME_ID]: 'v:0', '1111111111111111': 'v:0', '2222222222222222': 'v:2' } }),
      message({ id: 'a0000007', kind: 'sys', body: 'Messages now disappear after 1 hour', ts: now - 150000 }),
      message({ id: 'a0000008', sender: ME_ID, mine: true, body: 'On my way!', ts: now - 60000, status: 1, edited: true }),
    ],
  });
  w.chats['g:00000000000000aa'] = groupView({
    messages: [
      message({ id: 'b0000001', convo: 'g:00000000000000aa', body: 'Pizza?', ts: now - 3600000 }),
      message({ id: 'b0000002', convo: 'g:00000000000000aa', sender: '2222222222222222', body: 'Yes!', ts: now - 3500000 }),
    ],
  });
  w.chats[ROOM] = chatView({
    id: ROOM,
    peer: null,
    hops: null,
    safety: [],
    names: { [ME_ID]: 'You', '1111111111111111': '🦊 Mira', '3333333333333333': '🚀 Sam' },
    messages: [
      message({ id: 'c0000001', convo: ROOM, kind: 'room', body: 'hi all', ts: now - 900000 }),
      message({ id: 'c0000002', convo: ROOM, kind: 'room', sender: '3333333333333333', body: 'Anyone up for chess?', ts: now - 800000 }),
      message({ id: 'c0000003', convo: ROOM, kind: 'room', sender: ME_ID, mine: true, body: 'Me!', ts: now - 700000, status: 1 }),
    ],
  });
  return w;
}

// Fifteen people, for the radar's cap and spreading.
export function crowd(n = 15) {
  return Array.from({ length: n }, (_, i) =>
    nearby({ id: (0x1000000000000000n + BigInt(i) * 7919n).toString(16), name: `Person ${i + 1}`, emoji: ['🦊', '🐼', '🐙', '🦄', '🐸'][i % 5], color: i % 8 }, i % 4 === 3 ? 2 : 1, -50 - i * 3),
  );
}
