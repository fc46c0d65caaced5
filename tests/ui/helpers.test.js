// The page's pure helpers, loaded as a module under node's test runner.
'use strict';
process.env.TZ = 'UTC';
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const fs = require('fs');
const H = require('../../ui/src/helpers.js');
const { state, APPROVED } = require('./fixtures');

describe('formats', () => {
  it('durations as m:ss', () => {
    const cases = [[0, '0:00'], [65, '1:05'], [750, '12:30'], [59.99, '0:59'], [-3, '0:00'], [undefined, '0:00'],
      [NaN, '0:00'], [Infinity, '0:00'], [3600, '60:00']];
    for (const [v, want] of cases) assert.equal(H.fmtDur(v), want, String(v));
  });

  it('sizes in Ko up to one mebibyte, then Mo with a decimal comma', () => {
    const cases = [[0, '0 Ko'], [511, '0 Ko'], [512, '1 Ko'], [1048576, '1024 Ko'], [1048577, '1,0 Mo'],
      [13002342, '12,4 Mo'], [undefined, '0 Ko']];
    for (const [v, want] of cases) assert.equal(H.fmtSize(v), want, String(v));
  });

  it('dates as day/month hour:minute in French', () => {
    assert.equal(H.fmtDate(1714770840), '03/05 21:14');
    assert.equal(H.fmtDate(0), '01/01 00:00');
  });

  it('duration labels', () => {
    const cases = [[15, '15 s'], [45, '45 s'], [60, '1 min'], [90, '1 min 30'], [100, '1 min 40'], [120, '2 min'], [300, '5 min']];
    for (const [v, want] of cases) assert.equal(H.durLabel(v), want, String(v));
    assert.equal(H.delayLabel(0), 'Aucun (direct)');
    assert.equal(H.delayLabel(180), '3 min');
  });

  it('escapes the five markup characters', () => {
    assert.equal(H.esc('<a href="x" title=\'y\'>&amp;</a>'), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
    assert.equal(H.esc(null), '');
    assert.equal(H.esc(5), '5');
  });

  it('clip addresses: media base or relative, path fully encoded', () => {
    const p = '/home/j/Vidéos/Tarvo Studio/a+b & c#1?.mp4';
    assert.equal(H.clipUrl('', p), 'clip?f=%2Fhome%2Fj%2FVid%C3%A9os%2FTarvo%20Studio%2Fa%2Bb%20%26%20c%231%3F.mp4');
    assert.equal(H.clipUrl(undefined, 'x.mp4'), 'clip?f=x.mp4');
    assert.equal(H.clipUrl('http://127.0.0.1:5000/abc/', 'x.mp4'), 'http://127.0.0.1:5000/abc/clip?f=x.mp4');
    // A card's picture: the same encoded path, with the clip's size and time.
    assert.equal(H.pictureUrl('http://127.0.0.1:5000/abc/', { path: p, size: 1048577, at: 1714500000 }),
      'http://127.0.0.1:5000/abc/picture?f=' + encodeURIComponent(p) + '&v=1048577-1714500000');
    assert.equal(H.pictureUrl('', null), 'picture?f=&v=0-0');
  });
});

describe('clip durations offered', () => {
  it('adds the current value in order when the list lacks it', () => {
    assert.deepEqual(H.clipDurations(30), [15, 30, 45, 60, 90, 120, 180, 240, 300]);
    assert.deepEqual(H.clipDurations(100), [15, 30, 45, 60, 90, 100, 120, 180, 240, 300]);
    assert.deepEqual(H.clipDurations(10), [10, 15, 30, 45, 60, 90, 120, 180, 240, 300]);
    assert.equal(H.clipSeconds({}), 30);
    assert.equal(H.clipSeconds({ clip_seconds: '60' }), 30);
  });
});

describe('trim range', () => {
  it('runs from the lower to the higher handle', () => {
    assert.deepEqual(H.rangeSeconds(250, 750, 4), { start: 1, end: 3 });
    assert.deepEqual(H.rangeSeconds(750, 250, 4), { start: 1, end: 3 });
    assert.deepEqual(H.rangeSeconds(0, 1000, Infinity), { start: 0, end: 0 });
    assert.deepEqual(H.rangeSeconds(0, 1000, NaN), { start: 0, end: 0 });
  });

  it('refuses less than one second', () => {
    const msg = 'L\'extrait doit durer au moins une seconde.';
    assert.equal(H.trimError({ start: 2, end: 2.9 }), msg);
    assert.equal(H.trimError({ start: 0, end: 0 }), msg);
    assert.equal(H.trimError({ start: 2, end: 3 }), '');
  });

  it('places a handle at the player time only when the duration is known', () => {
    assert.equal(H.handleAt(2, 4), 500);
    assert.equal(H.handleAt(1.2345, 10), 123);
    assert.equal(H.handleAt(5, 4), 1000);
    assert.equal(H.handleAt(1, NaN), null);
    assert.equal(H.handleAt(1, Infinity), null);
  });
});

describe('clips', () => {
  it('badges: uploading, then on the site, then on the PC', () => {
    const cases = [
      [{ uploading: true, clip_id: 7 }, 'Envoi…'],
      [{ uploading: false, clip_id: 7 }, 'Sur ta fiche'],
      [{ uploading: false, clip_id: 0 }, 'Sur ton PC'],
      [{}, 'Sur ton PC'],
    ];
    for (const [c, want] of cases) assert.equal(H.clipBadge(c).text, want, JSON.stringify(c));
  });

  it('selection follows the list', () => {
    const clips = [{ path: 'a' }, { path: 'b' }];
    assert.deepEqual(H.pickSelection('b', clips), { path: 'b', drop: false, auto: false });
    assert.deepEqual(H.pickSelection('gone', clips), { path: 'a', drop: true, auto: true });
    assert.deepEqual(H.pickSelection(null, clips), { path: 'a', drop: false, auto: true });
    assert.deepEqual(H.pickSelection('gone', []), { path: null, drop: true, auto: false });
    assert.deepEqual(H.pickSelection(null, []), { path: null, drop: false, auto: false });
  });

  it('a state of the wrong kinds reads as empty parts', () => {
    const s = H.normalizeState({ clips: [{ path: 'a' }, null, { path: 5 }, 'x'], account: [], settings: null, stream: 3 });
    assert.deepEqual(s.clips, [{ path: 'a' }]);
    assert.deepEqual([s.account, s.settings, s.status, s.stream, s.hotkeys, s.version], [{}, {}, {}, {}, [], '']);
    assert.deepEqual(H.normalizeState('nope').clips, []);
  });
});

describe('stream box', () => {
  const S = (over) => H.normalizeState(state(over));

  it('chooses its case by the first matching rule', () => {
    const cases = [
      [{ account: { linked: false }, stream: { info: APPROVED } }, 'unlinked'],
      [{ stream: { info: null } }, 'loading'],
      [{ stream: { info: { ...APPROVED, ok: 1 } } }, 'loading'],
      [{ stream: { info: { ok: true } } }, 'soon'],
      [{ stream: { info: { ok: true, configured: true, status: 'blocked' } } }, 'blocked'],
      [{ stream: { info: { ok: true, configured: true, status: 'pending' } } }, 'pending'],
      [{ stream: { info: { ok: true, configured: true, status: 'what' } } }, 'request'],
      [{ stream: { info: { ok: true, configured: true } } }, 'request'],
      [{ stream: { info: APPROVED } }, 'approved'],
    ];
    for (const [over, want] of cases) assert.equal(H.streamCase(S(over)), want, JSON.stringify(over));
  });

  it('approved: Twitch name (else login), profile row only for a streamer of the site', () => {
    let html = H.streamBoxHtml(S({ stream: { info: { ...APPROVED, twitch: { login: 'bob' } } } }));
    assert.match(html, /Chaîne Twitch : <b>bob<\/b>/);
    assert.match(html, /Remplir ma fiche/);
    html = H.streamBoxHtml(S({ stream: { info: { ...APPROVED, twitch: undefined, grade: false } } }));
    assert.match(html, /Connecte ta chaîne Twitch/);
    assert.doesNotMatch(html, /Remplir ma fiche/);
    assert.equal(H.streamQuality({}), '720p60');
    assert.equal(H.streamDelay({}), 0);
  });

  it('the markup does not change with the selected quality or delay', () => {
    const a = H.streamBoxHtml(S({ stream: { quality: '720p60', delay: 0 } }));
    const b = H.streamBoxHtml(S({ stream: { quality: '1080p60', delay: 300 } }));
    assert.equal(a, b);
  });
});

describe('header and banners', () => {
  it('stream button by phase, reconnection and delayed start', () => {
    const cases = [
      ['live', undefined, '● Arrêter le stream', true, false],
      ['live', { reconnecting: true }, '● Reconnexion…', false, true],
      ['live', { reconnecting: 'yes' }, '● Arrêter le stream', true, false],
      ['starting', undefined, 'Connexion…', false, false],
      ['starting', { startsIn: 30 }, 'Démarre sur Twitch dans 30 s', false, false],
      ['starting', { startsIn: 29.2 }, 'Démarre sur Twitch dans 30 s', false, false],
      ['starting', { startsIn: 90 }, 'Démarre sur Twitch dans 1 min 30 s', false, false],
      ['starting', { startsIn: 120 }, 'Démarre sur Twitch dans 2 min', false, false],
      ['starting', { startsIn: 0 }, 'Connexion…', false, false],
      ['starting', { startsIn: -3 }, 'Connexion…', false, false],
      ['starting', { reconnecting: true }, 'Connexion…', false, false],
      ['off', { startsIn: 30, reconnecting: true }, 'Activer le stream', false, false],
      [undefined, undefined, 'Activer le stream', false, false],
    ];
    for (const [phase, more, html, live, reconnecting] of cases) {
      const b = H.streamButton(phase, more);
      assert.deepEqual([b.html, b.live, b.reconnecting], [html, live, reconnecting], JSON.stringify([phase, more]));
    }
  });

  it('delays written as the delayed-live notice writes them', () => {
    const cases = [[0, '0 s'], [45, '45 s'], [59, '59 s'], [60, '1 min'], [125, '2 min 5 s'], [300, '5 min']];
    for (const [s, text] of cases) assert.equal(H.delayText(s), text);
  });

  it('profile banner: linked streamer without a presentation, until dismissed', () => {
    const S = (over) => H.normalizeState(state(over));
    const noBio = { ...APPROVED, profile: { name: 'x', bio: '' } };
    const cases = [
      [S({ stream: { info: noBio } }), false, true],
      [S({ stream: { info: { ...APPROVED, profile: undefined } } }), false, true],
      [S({ stream: { info: noBio } }), true, false],
      [S({ stream: { info: APPROVED } }), false, false],
      [S({ stream: { info: { ...noBio, grade: false } } }), false, false],
      [S({ account: { linked: false }, stream: { info: noBio } }), false, false],
    ];
    for (const [s, dismissed, want] of cases) assert.equal(H.showProfileBanner(s, dismissed), want);
  });
});

describe('settings view', () => {
  it('speaks of OBS and locks the choices it owns', () => {
    const v = H.settingsView(H.normalizeState(state({ settings: { obs: true, perf: 'light', clip_seconds: 45 } })));
    assert.equal(v.durationDisabled, true);
    assert.equal(v.perfDisabled, true);
    assert.equal(v.hotkeyHelp, 'Clipper avec le tampon de relecture d\'OBS');
    assert.equal(v.perfHelp, 'Avec OBS, la qualité se règle dans OBS.');
    const w = H.settingsView(H.normalizeState(state({ settings: { perf: 'turbo' } })));
    assert.equal(w.perf, 'max');
    assert.equal(w.perfHelp, H.PERF.max.help);
    assert.equal(w.hotkeyHelp, 'Clipper ce qui vient de se passer (30 s)');
  });
});

describe('profile form', () => {
  it('trims every field and needs a name', () => {
    assert.deepEqual(H.buildProfile({ name: '  \t ' }), { error: 'Indique le pseudo affiché sur ta fiche.' });
    const { profile } = H.buildProfile({ name: ' Jo ', bio: '\nsalut\n', extra: 'no' });
    assert.deepEqual(Object.keys(profile), ['name', 'tagline', 'bio', 'games', 'youtube', 'x', 'instagram', 'discord', 'banner', 'video_url']);
    assert.equal(profile.name, 'Jo');
    assert.equal(profile.bio, 'salut');
    assert.equal(profile.tagline, '');
  });
});

describe('assembled page', () => {
  it('holds the sources in one style and one private script element', () => {
    const { assemble } = require('../../ui/build');
    const page = assemble();
    const src = (name) => fs.readFileSync(path.join(__dirname, '..', '..', 'ui', 'src', name), 'utf8');
    assert.equal(page.match(/<style>/g).length, 1);
    assert.equal(page.match(/<script>/g).length, 1);
    assert.ok(!page.includes('<!-- @style -->') && !page.includes('<!-- @script -->'));
    assert.ok(page.includes('<style>\n' + src('page.css') + '</style>'));
    assert.ok(page.includes("(function () {\n'use strict';\n" + src('helpers.js') + '\n' + src('page.js') + '})();'));
  });
});
