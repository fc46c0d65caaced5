// Pure helpers of the planning and studio screens, as tables.
'use strict';
process.env.TZ = 'UTC';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const H = require('../../ui/src/helpers.js');

const WEEK = {
  offset: 0, today: '2024-05-08',
  days: [null, '2024-05-06', '2024-05-07', '2024-05-08', '2024-05-09', '2024-05-10', '2024-05-11', '2024-05-12'],
};

describe('planning helpers', () => {
  it('date labels and the week label', () => {
    const cases = [['2024-05-06', '6 mai'], ['2024-01-31', '31 janv.'], ['2024-02-01', '1 févr.'], ['2024-08-15', '15 août'],
      ['2024-12-09', '9 déc.'], ['2024-13-01', ''], ['2024-5-6', ''], ['', ''], [undefined, ''], [20240506, '']];
    for (const [v, want] of cases) assert.equal(H.dateLabel(v), want, String(v));
    assert.equal(H.weekLabel(WEEK), 'Semaine du 6 mai au 12 mai');
    assert.equal(H.weekLabel({ days: [null, '2024-12-30', '', '', '', '', '', '2025-01-05'] }), 'Semaine du 30 déc. au 5 janv.');
  });

  it('clamps the week offset to -8 … 12', () => {
    const cases = [[0, 0], [12, 12], [13, 12], [40, 12], [-8, -8], [-9, -8], [1.5, 1], ['x', 0], [NaN, 0]];
    for (const [v, want] of cases) assert.equal(H.clampOffset(v), want, String(v));
  });

  it('slot cards by kind', () => {
    const t = { start: '21:00', end: '23:00' };
    const cases = [
      [{ ...t, done: true, kind: 'stream', game: 'Valorant', mine: true, id: 4 }, 'done', 'Streamé · Valorant', '21:00 – 23:00', false],
      [{ ...t, done: true, kind: 'skarnel', game: 'Skarnel' }, 'done', 'Joué sur le serveur Tarvo', '21:00 – 23:00', false],
      [{ ...t, done: true, kind: 'perso' }, 'done', 'Joué', '21:00 – 23:00', false],
      [{ ...t, mine: true, kind: 'skarnel', squad: 'Les Loups', id: 1 }, 'mine play', 'Dispo Skarnel · Les Loups', '21:00 – 23:00', true],
      [{ ...t, mine: true, kind: 'stream', game: 'Skarnel', id: 2, recurring: true }, 'mine stream', 'Stream · Skarnel', '21:00 – 23:00 · chaque semaine', true],
      [{ ...t, mine: true, kind: 'perso' }, 'mine stream', 'Stream', '21:00 – 23:00 · planning perso', false],
      [{ start: '23:00', end: '01:30', next_day: '01:30', who: '<b>Zed</b>', kind: 'skarnel' }, 'other', '<b>Zed</b>', '23:00 – 01:30 (lendemain) · dispo Skarnel', false],
    ];
    for (const [slot, cls, title, line, removable] of cases) {
      assert.deepEqual(H.slotView(slot), { cls, title, line, removable }, JSON.stringify(slot));
    }
  });

  it('sorts the day\'s slots by start and skips other days', () => {
    const items = [{ date: '2024-05-08', start: '21:00' }, { date: '2024-05-09', start: '08:00' }, { date: '2024-05-08', start: '09:30' }, 'x'];
    assert.deepEqual(H.slotsOfDay(items, '2024-05-08').map((s) => s.start), ['09:30', '21:00']);
    assert.deepEqual(H.slotsOfDay(undefined, '2024-05-08'), []);
  });

  it('the form\'s first date: the chosen day, today in this week, else Monday', () => {
    assert.equal(H.slotFormDate(WEEK, '2024-05-10'), '2024-05-10');
    assert.equal(H.slotFormDate(WEEK, ''), '2024-05-08');
    assert.equal(H.slotFormDate({ ...WEEK, today: '2024-05-01' }, ''), '2024-05-06');
  });

  it('checks the slot form', () => {
    const ok = { kind: 'stream', date: '2024-05-08', start: '21:00', end: '23:00', recurring: true, game: ' Skarnel ', squad: ' x ', min: '2024-05-08' };
    assert.deepEqual(H.buildSlot(ok), { slot: { kind: 'stream', date: '2024-05-08', recurring: true, start: '21:00', end: '23:00', game: 'Skarnel', squad: 'x' } });
    const cases = [
      [{ date: '' }, 'Indique la date et les heures.'],
      [{ start: '' }, 'Indique la date et les heures.'],
      [{ end: '' }, 'Indique la date et les heures.'],
      [{ date: '2024-05-07' }, 'Indique la date et les heures.'],
      [{ end: '21:00' }, 'L\'heure de fin doit être différente du début.'],
    ];
    for (const [change, error] of cases) assert.deepEqual(H.buildSlot({ ...ok, ...change }), { error }, JSON.stringify(change));
  });

  it('share address and frame code', () => {
    const url = 'https://orvane.example/planning/zed';
    const cases = [
      [false, false, url],
      [true, false, url + '?theme=light'],
      [false, true, url + '?bg=0'],
      [true, true, url + '?theme=light&bg=0'],
    ];
    for (const [light, transparent, want] of cases) assert.equal(H.shareUrl(url, light, transparent), want);
    assert.equal(H.iframeCode(H.shareUrl(url, true, true)),
      '<iframe src="https://orvane.example/planning/zed?theme=light&amp;bg=0" width="100%" height="460" ' +
      'style="border:0;border-radius:12px" title="Planning de stream" loading="lazy"></iframe>');
    // An address cannot leave its attribute.
    assert.match(H.iframeCode('https://x/"><script>'), /^<iframe src="https:\/\/x\/&quot;&gt;&lt;script&gt;" width=/);
  });

  it('colours last saved, else the defaults', () => {
    assert.deepEqual(H.lookView(WEEK), { accent: '#9146ff', bg: '#0b121c', useBg: false, hideBrand: false });
    assert.deepEqual(H.lookView({ share: { url: 'u', look: { accent: '#00e5c0', bg: '#101010', hide_brand: true } } }),
      { accent: '#00e5c0', bg: '#101010', useBg: true, hideBrand: true });
    assert.deepEqual(H.lookView({ share: { look: { accent: 'red', bg: '' } } }),
      { accent: '#9146ff', bg: '#0b121c', useBg: false, hideBrand: false });
  });

  it('the note under the grid', () => {
    assert.equal(H.planNote(true, true), 'Tes streams et tes dispos Skarnel apparaissent sur orvane/planning. Les créneaux en pointillés sont ce que tu as vraiment joué ou streamé.');
    assert.match(H.planNote(false, false), /^Tes dispos Skarnel .* streamé \(active « Remplir mon planning avec mes parties » dans les réglages pour y ajouter tes sessions de jeu\)\.$/);
  });
});

describe('studio helpers', () => {
  const near = (a, b) => Math.abs(a - b) < 1e-9;

  it('a move keeps 0.02 of the layer on the stage and y within -0.5 … 0.98', () => {
    const cases = [
      // x0, y0, w, dx, dy -> x, y
      [0.1, 0.1, 0.2, 0.1, 0.1, 0.2, 0.2],
      [0.1, 0.1, 0.2, -1, -1, -0.18, -0.5],
      [0.5, 0.5, 0.2, 1, 1, 0.98, 0.98],
      [0.0, 0.0, 1.0, -2, 0, -0.98, 0],
    ];
    for (const [x0, y0, w, dx, dy, x, y] of cases) {
      const r = H.layerMove(x0, y0, w, dx, dy);
      assert.ok(near(r.x, x) && near(r.y, y), JSON.stringify([x0, y0, w, dx, dy, r]));
    }
  });

  it('a resize stays within 0.02 … 1', () => {
    const cases = [[0.2, 0.1, 0.3], [0.2, -0.5, 0.02], [0.5, 0.9, 1]];
    for (const [w0, dx, w] of cases) assert.ok(near(H.layerResize(w0, dx), w), String([w0, dx]));
  });

  it('the nine placement buttons; "↘" on a 0.2 layer in 16:9', () => {
    const ratio = 16 / 9;
    const h = 0.3;
    const r = H.placeLayer(0.2, h, ratio, 2, 2);
    assert.ok(near(r.x, 0.78));
    assert.ok(near(r.y, 1 - h - 0.02 * 16 / 9));
    const c = H.placeLayer(0.2, h, ratio, 1, 1);
    assert.ok(near(c.x, 0.4) && near(c.y, 0.35));
    const tl = H.placeLayer(0.2, h, ratio, 0, 0);
    assert.ok(near(tl.x, 0.02) && near(tl.y, 0.02 * ratio));
  });

  it('fits the stage in its area', () => {
    const cases = [[1600, 900, 16 / 9, 1600, 900], [1600, 450, 16 / 9, 800, 450], [800, 0, 16 / 9, 800, 450], [400, 900, 4 / 3, 400, 300]];
    for (const [W, Hh, ratio, w, h] of cases) {
      const r = H.fitStage(W, Hh, ratio);
      assert.ok(near(r.w, w) && near(r.h, h), JSON.stringify([W, Hh, r]));
    }
  });

  it('the countdown label', () => {
    const cases = [[1000, 1000, ''], [0, 1000, ''], [999, 1000, ''], [1300, 1000, '· 5:00'], [1065, 1000, '· 1:05'], [1009, 1000.7, '· 0:09']];
    for (const [until, now, want] of cases) assert.equal(H.countdownLabel(until, now), want, String([until, now]));
  });

  it('the chat signature: channel, count and last seq', () => {
    const cases = [
      [{ channel: 'zed', msgs: [{ seq: 3 }, { seq: 9 }] }, 'zed|2|9'],
      [{ channel: 'zed', msgs: [] }, 'zed|0|'],
      [{}, '|0|'],
      [null, '|0|'],
    ];
    for (const [doc, want] of cases) assert.equal(H.chatSignature(doc), want);
    // A new line with the same count (the ring dropped its oldest) still changes it.
    assert.notEqual(H.chatSignature({ channel: 'a', msgs: [{ seq: 1 }, { seq: 2 }] }), H.chatSignature({ channel: 'a', msgs: [{ seq: 2 }, { seq: 3 }] }));
  });

  it('webcam entries put an unplugged webcam first', () => {
    const cams = [{ link: 'v4l:/dev/video0', name: 'Integrated' }];
    assert.deepEqual(H.camEntries({ cam: 'usb:1', cam_name: 'Logi' }, cams).map((c) => c.name), ['Logi (débranchée)', 'Integrated']);
    assert.deepEqual(H.camEntries({ cam: 'usb:1', cam_name: '' }, []).map((c) => c.name), ['Webcam (débranchée)']);
    assert.deepEqual(H.camEntries({ cam: 'v4l:/dev/video0' }, cams).map((c) => c.name), ['Integrated']);
    assert.deepEqual(H.camEntries({ cam: '' }, []), []);
  });

  it('reply targets follow the partner chats that are available and on', () => {
    const info = { grade: true, hub: { twitch: true, yt: false, ig: true } };
    const cases = [
      [info, { hub_tarvo: true, hub_yt: true }, ['own', 'tarvo']],
      [{ ...info, hub: { twitch: true, yt: true } }, { hub_tarvo: true, hub_yt: true }, ['own', 'tarvo', 'yt']],
      [info, { hub_tarvo: false }, ['own']],
      [{ hub: info.hub }, { hub_tarvo: true }, ['own']],
      [null, { hub_tarvo: true }, ['own']],
    ];
    for (const [i, scene, want] of cases) assert.deepEqual(H.replyTargets(i, scene), want);
  });

  // Fake timers: a clock and a list of pending calls run by advancing it.
  function fakeTimers() {
    let now = 0;
    let id = 0;
    const pending = new Map();
    return {
      now: () => now,
      setTimeout: (fn, ms) => { pending.set(++id, { fn, at: now + ms }); return id; },
      clearTimeout: (i) => pending.delete(i),
      advance(ms) {
        const end = now + ms;
        for (;;) {
          const next = [...pending.entries()].filter(([, p]) => p.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
          if (!next) break;
          pending.delete(next[0]);
          now = next[1].at;
          next[1].fn();
        }
        now = end;
      },
    };
  }

  it('debounce runs once, 300 ms after the last call', () => {
    const t = fakeTimers();
    const calls = [];
    const d = H.debounce((v) => calls.push([t.now(), v]), 300, t);
    d('a');
    t.advance(200);
    d('ab');
    t.advance(200);
    d('abc');
    t.advance(299);
    assert.deepEqual(calls, []);
    t.advance(1);
    assert.deepEqual(calls, [[700, 'abc']]);
    d('x');
    d.cancel();
    t.advance(1000);
    assert.equal(calls.length, 1);
  });

  it('throttle: at once after a quiet spell, else one run 150 ms later; "now" forces it', () => {
    const t = fakeTimers();
    const runs = [];
    const save = H.throttle(() => runs.push(t.now()), 150, t);
    t.advance(1000);
    save();            // quiet before: at once
    t.advance(50);
    save();            // too soon: scheduled at 1200
    t.advance(50);
    save();            // replaces the pending one: now at 1250
    assert.deepEqual(runs, [1000]);
    t.advance(149);
    assert.deepEqual(runs, [1000]);
    t.advance(1);
    assert.deepEqual(runs, [1000, 1250]);
    t.advance(10);
    save();            // pending again…
    save(true);        // …cancelled by the forced save
    t.advance(1000);
    assert.deepEqual(runs, [1000, 1250, 1260]);
  });
});
