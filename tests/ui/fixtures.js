// Canned host messages for the page tests.
'use strict';

const DIR = '/home/joueur/Vidéos/Tarvo Studio/';

// Newest first, as the host lists them.
const CLIPS = [
  {
    at: 1714770840, clip_id: 0, game: 'Skarnel', name: 'Skarnel 2024-05-03 21-14-00',
    path: DIR + 'Skarnel 2024-05-03 21-14-00.mp4', size: 12998144, title: 'Skarnel 2024-05-03 21-14-00',
    trigger: 'hotkey', uploading: true, url: '',
  },
  {
    at: 1714680000, clip_id: 42, game: 'Skarnel', name: 'Skarnel 2024-05-02 20-00-00',
    path: DIR + 'Skarnel 2024-05-02 20-00-00.mp4', size: 1048576, title: 'Clip auto · 3 kills',
    trigger: 'kill', uploading: false, url: 'https://orvane.example/clips/42',
  },
  {
    at: 1714500000, clip_id: 0, game: '', name: 'a+b & c',
    path: DIR + 'a+b & c.mp4', size: 1048577, title: 'a+b & c',
    trigger: '', uploading: false, url: '',
  },
];

const SETTINGS = {
  auto_kill: false, auto_upload: false, autostart: false, clip_seconds: 30, hotkey: 'F9', mic: false,
  obs: false, overlay: false, perf: 'max', reminders: false, share_sessions: false,
};

const APPROVED = {
  ok: true, configured: true, status: 'approved', grade: true,
  twitch: { name: 'JoueurTV', login: 'joueurtv' },
  profile: { name: 'Joueur', tagline: '', bio: 'Je streame le soir.', games: 'Skarnel', url: 'https://orvane.example/streamer/joueur' },
};

// A full "state" message; `over` replaces top-level parts, and its
// settings/stream/account/status parts are merged into the defaults.
function state(over = {}) {
  const base = {
    type: 'state',
    version: '1.7.1',
    hotkeys: ['F8', 'F9', 'F10', 'F11'],
    clips: CLIPS,
    account: { linked: true, name: 'Joueur' },
    status: { ok: true, text: 'Enregistrement · Skarnel' },
    settings: SETTINGS,
    stream: { delay: 0, info: APPROVED, login: '', open: false, phase: 'off', quality: '720p60', reconnecting: false, starts_in: 0 },
  };
  const out = { ...base, ...over };
  for (const k of ['settings', 'stream', 'account', 'status']) {
    if (over[k]) out[k] = { ...base[k], ...over[k] };
  }
  return out;
}

module.exports = { CLIPS, SETTINGS, APPROVED, state };

// A "schedule" message: the week of Monday 6 May 2024, today Wednesday 8.
function week(over = {}) {
  const data = {
    offset: 0, today: '2024-05-08', can_stream: true,
    days: [null, '2024-05-06', '2024-05-07', '2024-05-08', '2024-05-09', '2024-05-10', '2024-05-11', '2024-05-12'],
    share: { url: 'https://orvane.example/planning/joueur' },
    items: [
      { id: 11, date: '2024-05-08', start: '21:00', end: '23:00', kind: 'stream', mine: true, game: 'Skarnel', recurring: true },
      { id: 12, date: '2024-05-08', start: '14:00', end: '16:00', kind: 'skarnel', mine: true, squad: 'Les Loups' },
      { date: '2024-05-09', start: '23:00', end: '01:30', next_day: '01:30', kind: 'skarnel', who: '<img src=x onerror=alert(1)>Zed' },
      { id: 13, date: '2024-05-06', start: '20:00', end: '22:00', kind: 'stream', mine: true, done: true, game: 'Valorant' },
    ],
    ...over,
  };
  return { type: 'schedule', data };
}

module.exports.week = week;
