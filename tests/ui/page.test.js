// The embedded page in headless Chromium, with a stub of the host bridge:
// canned messages go in through window.tarvo.receive, the commands the page
// posts are read back from the stub.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('./harness');
const startDripServer = require('./drip_server');
const { CLIPS, SETTINGS, APPROVED, state } = require('./fixtures');

const why = h.skipReason();

function clipSkip() {
  if (h.hasFfmpeg()) return false;
  if (process.env.TARVO_TEST_PEERS === '1') return false; // makeClip fails loudly then
  return 'ffmpeg absent: pas de clip MP4 pour le lecteur';
}

// A real clip in a folder of its own and a page server that serves it, made
// before the calling suite's tests and removed after them; read `clip` and
// `server` once the tests run.
function useClipServer() {
  const served = {};
  let tmp;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-ui-'));
    served.clip = h.makeClip(tmp);
    served.server = await h.startServer({ clip: served.clip });
  });
  after(async () => {
    if (served.server) await served.server.close();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });
  return served;
}

// Waits until the page's player knows its clip (its metadata loaded).
function playerLoaded(page) {
  return page.waitForFunction(() => {
    const v = document.querySelector('#player video');
    return v && v.readyState >= 1;
  }, null, { timeout: 30000 });
}

describe('page', { skip: why || false, concurrency: 4 }, () => {
  const served = useClipServer();
  let browser;
  let server;
  let clip;

  before(async () => {
    ({ server, clip } = served);
    browser = await h.launch();
  });

  after(async () => {
    if (browser) await browser.close();
  });

  async function open(opts) {
    return h.openPage(browser.browser, server, opts);
  }

  const cardTexts = (page) => page.$$eval('#list .card', (cs) => cs.map((c) => ({
    title: c.querySelector('.ctitle').textContent,
    line: c.querySelector('.cline').textContent,
    badge: c.querySelector('.badge').textContent,
    kind: c.querySelector('.badge').className,
    sel: c.classList.contains('sel'),
  })));

  // Answers the page's own confirmation sheet: `how` is 'yes', 'no', 'escape'
  // or 'backdrop'. Gives back the question and the confirming button's text.
  async function answer(page, how) {
    const sheet = page.locator('#mConfirm');
    await sheet.waitFor({ state: 'visible' });
    const asked = [await page.locator('#confirmText').textContent(), await page.locator('#confirmYes').textContent()];
    if (how === 'yes') await page.locator('#confirmYes').click();
    else if (how === 'no') await page.locator('#confirmNo').click();
    else if (how === 'escape') await page.keyboard.press('Escape');
    else await sheet.click({ position: { x: 5, y: 5 } });
    await sheet.waitFor({ state: 'hidden' });
    return asked;
  }

  const playerState = (page) => page.evaluate(() => {
    const v = document.querySelector('#player video');
    return v ? { src: v.getAttribute('src'), autoplay: v.autoplay, paused: v.paused } : null;
  });

  it('lists the clips in order with their badges and selects the first without playing it', async () => {
    const p = await open();
    try {
      const first = await p.sent();
      assert.deepEqual(first, [{ cmd: 'ready' }]);
      assert.equal(await p.page.locator('#pillText').textContent(), 'Démarrage…');
      await p.push(state());
      assert.deepEqual(await cardTexts(p.page), [
        { title: 'Skarnel 2024-05-03 21-14-00', line: 'Skarnel · 03/05 21:14 · 12,4 Mo', badge: 'Envoi…', kind: 'badge up', sel: true },
        { title: 'Clip auto · 3 kills', line: 'Skarnel · 02/05 20:00 · 1024 Ko · clip auto', badge: 'Sur ta fiche', kind: 'badge web', sel: false },
        { title: 'a+b & c', line: '30/04 18:00 · 1,0 Mo', badge: 'Sur ton PC', kind: 'badge pc', sel: false },
      ]);
      const pl = await playerState(p.page);
      assert.equal(pl.src, 'clip?f=' + encodeURIComponent(CLIPS[0].path));
      assert.equal(pl.autoplay, false);
      await p.page.waitForTimeout(300);
      assert.equal((await playerState(p.page)).paused, true);
      assert.equal(await p.page.locator('#dTitle').textContent(), CLIPS[0].title);
      assert.equal(await p.page.locator('#dMeta').textContent(), '03/05 21:14 · 12,4 Mo · Skarnel 2024-05-03 21-14-00');
      assert.equal(await p.page.locator('#pillText').textContent(), 'Enregistrement · Skarnel');
      assert.equal(await p.page.locator('#pill').getAttribute('class'), 'pill ok');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('keeps card elements between states and reselects after the selected clip left', async () => {
    const p = await open();
    try {
      await p.push(state());
      await p.page.evaluate(() => { document.querySelectorAll('#list .card')[1].__mark = 'kept'; });
      await p.push(state({ clips: CLIPS.slice(1) }));
      const titles = await p.page.$$eval('#list .card', (cs) => cs.map((c) => [c.querySelector('.ctitle').textContent, c.__mark || '']));
      assert.deepEqual(titles, [['Clip auto · 3 kills', 'kept'], ['a+b & c', '']]);
      const pl = await playerState(p.page);
      assert.equal(pl.src, 'clip?f=' + encodeURIComponent(CLIPS[1].path));
      assert.equal(pl.autoplay, false);
      assert.equal(await p.page.locator('#list .card.sel .ctitle').textContent(), 'Clip auto · 3 kills');
    } finally {
      await p.close();
    }
  });

  it('shows the empty list with the hot key and the player placeholders', async () => {
    const p = await open();
    try {
      await p.push(state({ clips: [], settings: { hotkey: 'F10' } }));
      assert.equal(await p.page.locator('#list .empty').textContent(), 'Pas encore de clip.Lance un jeu et appuie sur F10 après une belle action.');
      assert.equal(await p.page.locator('#list .empty b').nth(1).textContent(), 'F10');
      assert.equal(await p.page.locator('#player .ph').textContent(), 'Tes clips apparaîtront ici.');
      assert.equal(await p.page.locator('#detail').isHidden(), true);
      // No hot key in the settings: F9.
      await p.push(state({ clips: [], settings: { ...SETTINGS, hotkey: undefined } }));
      assert.equal(await p.page.locator('#list .empty b').nth(1).textContent(), 'F9');
      // Clips come: the empty text goes; with them gone again the player
      // lets go of the last clip.
      await p.push(state());
      assert.equal(await p.page.locator('#list .empty').count(), 0);
      assert.equal(await p.page.locator('#list .card').count(), 3);
      await p.push(state({ clips: [] }));
      assert.equal(await p.page.locator('#player video').count(), 0);
      assert.equal(await p.page.locator('#player .ph').textContent(), 'Tes clips apparaîtront ici.');
    } finally {
      await p.close();
    }
  });

  it('deletes only after confirmation in its own sheet, detaching the player first', async () => {
    const p = await open();
    try {
      await p.push(state());
      await p.page.locator('#list .card').nth(1).click();
      await p.clearSent();
      const del = p.page.locator('#dActions [data-act=delete]');
      const onSite = ['Supprimer ce clip de ton PC ? Il reste sur ta fiche.', 'Supprimer'];
      // "Annuler", Escape and the backdrop all keep the clip.
      for (const how of ['no', 'escape', 'backdrop']) {
        await del.click();
        assert.deepEqual(await answer(p.page, how), onSite, how);
        assert.deepEqual(await p.sent(), [], how);
        assert.notEqual((await playerState(p.page)).src, null, how);
      }
      await del.click();
      assert.deepEqual(await answer(p.page, 'yes'), onSite);
      await p.page.waitForFunction(() => window.__sent.length === 1);
      assert.deepEqual(await p.sent(), [{ cmd: 'delete', path: CLIPS[1].path }]);
      assert.equal((await playerState(p.page)).src, null);
      // The host could not delete it: the clip is still listed and playable.
      await p.push(state());
      assert.deepEqual(await playerState(p.page), { src: 'clip?f=' + encodeURIComponent(CLIPS[1].path), autoplay: false, paused: true });
      await p.page.locator('#list .card').nth(2).click();
      await p.clearSent();
      await del.click();
      assert.deepEqual(await answer(p.page, 'yes'), ['Supprimer ce clip de ton PC ?', 'Supprimer']);
      await p.page.waitForFunction(() => window.__sent.length === 1);
      assert.deepEqual(await p.sent(), [{ cmd: 'delete', path: CLIPS[2].path }]);
      // Never the web view's own script dialog.
      assert.deepEqual(p.questions, []);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('offers the actions that fit the clip', async () => {
    const p = await open({ permissions: ['clipboard-read', 'clipboard-write'] });
    try {
      const actions = () => p.page.$$eval('#dActions button', (bs) => bs.map((b) => [b.textContent, b.disabled, b.title]));
      await p.push(state());
      assert.deepEqual(await actions(), [
        ['Envoi en cours…', true, ''], ['Afficher dans le dossier', false, ''], ['Supprimer du PC', false, ''],
      ]);
      await p.page.locator('#list .card').nth(1).click();
      assert.deepEqual((await actions()).map((a) => a[0]), [
        'Voir sur ma fiche', 'Copier le lien', 'Retirer de ma fiche', 'Afficher dans le dossier', 'Supprimer du PC',
      ]);
      await p.clearSent();
      const unpublish = ['Retirer ce clip de ta fiche ? Il reste sur ton PC.', 'Retirer'];
      await p.page.locator('#dActions [data-act=view]').click();
      await p.page.locator('#dActions [data-act=unpublish]').click();
      assert.deepEqual(await answer(p.page, 'no'), unpublish);
      await p.page.locator('#dActions [data-act=unpublish]').click();
      assert.deepEqual(await answer(p.page, 'yes'), unpublish);
      await p.page.locator('#dActions [data-act=reveal]').click();
      assert.deepEqual(await p.sent(), [
        { cmd: 'open', url: CLIPS[1].url },
        { cmd: 'unpublish', path: CLIPS[1].path },
        { cmd: 'reveal', path: CLIPS[1].path },
      ]);
      assert.deepEqual(p.questions, []);
      await p.page.locator('#dActions [data-act=copy]').click();
      await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'Lien copié.');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), CLIPS[1].url);

      await p.page.locator('#list .card').nth(2).click();
      await p.clearSent();
      await p.page.locator('#dActions [data-act=upload]').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'upload', path: CLIPS[2].path }]);
      await p.push(state({ account: { linked: false, name: '' } }));
      assert.deepEqual((await actions())[0], ['Envoyer sur ma fiche', true, 'Lie d\'abord ton compte Steam']);
    } finally {
      await p.close();
    }
  });

  describe('trim', { skip: clipSkip() }, () => {
    const setHandles = (page, a, b) => page.evaluate(([x, y]) => {
      for (const [id, v] of [['ra', x], ['rb', y]]) {
        const el = document.getElementById(id);
        el.value = v;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }, [a, b]);

    async function ready() {
      const p = await open();
      await p.push(state({ clips: [CLIPS[2]] }));
      await p.page.waitForFunction(() => {
        const v = document.querySelector('#player video');
        return v && v.readyState >= 1 && v.duration > 3;
      });
      await p.clearSent();
      return p;
    }

    it('refuses a range shorter than a second and sends a valid one', async () => {
      const p = await ready();
      try {
        const make = p.page.locator('#tMake');
        await setHandles(p.page, 100, 300); // 0.4 s … 1.2 s of 4 s
        assert.equal(await p.page.locator('#tLen').textContent(), 'Extrait de 0:00');
        await make.click();
        assert.deepEqual(await p.sent(), []);
        assert.equal(await p.page.locator('#toast').textContent(), 'L\'extrait doit durer au moins une seconde.');
        assert.match(await p.page.locator('#toast').getAttribute('class'), /\berr\b/);
        assert.equal(await make.isEnabled(), true);

        // Crossed handles: the lower one is the start.
        await setHandles(p.page, 750, 250);
        assert.deepEqual(
          await p.page.$$eval('.times span', (s) => s.map((e) => e.textContent)),
          ['0:01', 'Extrait de 0:02', '0:03'],
        );
        await make.click();
        const sent = await p.sent();
        assert.equal(sent.length, 1);
        assert.equal(sent[0].cmd, 'trim');
        assert.equal(sent[0].path, CLIPS[2].path);
        assert.ok(Math.abs(sent[0].start - 1) < 0.05 && Math.abs(sent[0].end - 3) < 0.05, JSON.stringify(sent[0]));
        assert.equal(await make.isEnabled(), false);
        await p.push({ type: 'toast', text: 'Extrait créé', ok: true });
        assert.equal(await make.isEnabled(), true);
        assert.doesNotMatch(await p.page.locator('#toast').getAttribute('class'), /\berr\b/);
      } finally {
        await p.close();
      }
    });

    it('loops the preview inside the range', async () => {
      const p = await ready();
      try {
        await setHandles(p.page, 250, 500); // 1 s … 2 s
        await p.page.evaluate(() => {
          const v = document.querySelector('#player video');
          window.__loops = 0;
          let last = 0;
          v.addEventListener('timeupdate', () => {
            if (v.currentTime < last - 0.5) window.__loops++;
            last = v.currentTime;
          });
        });
        const btn = p.page.locator('#tPreview');
        await btn.click();
        assert.equal(await btn.textContent(), 'Arrêter l\'aperçu');
        await p.page.waitForFunction(() => window.__loops >= 1, null, { timeout: 30000 });
        const t = await p.page.evaluate(() => document.querySelector('#player video').currentTime);
        assert.ok(t >= 0.9 && t <= 2.3, 'stays inside the range: ' + t);
        await btn.click();
        assert.equal(await btn.textContent(), 'Voir l\'extrait');
        assert.equal(await p.page.evaluate(() => document.querySelector('#player video').paused), true);
      } finally {
        await p.close();
      }
    });

    it('sets the handles from the player position and seeks when a handle moves', async () => {
      const p = await ready();
      try {
        await p.page.evaluate(() => { document.querySelector('#player video').currentTime = 2; });
        await p.page.waitForFunction(() => !document.querySelector('#player video').seeking);
        await p.page.locator('#tEnd').click();
        assert.equal(await p.page.locator('#rb').inputValue(), String(Math.round(2 / (await duration(p.page)) * 1000)));
        await setHandles(p.page, 250, Number(await p.page.locator('#rb').inputValue()));
        const t = await p.page.evaluate(() => document.querySelector('#player video').currentTime);
        assert.ok(Math.abs(t - 2) < 0.1, 'seeked to the moved handle: ' + t);
        await p.page.locator('#tStart').click();
        assert.equal(await p.page.locator('#ra').inputValue(), String(Math.round(t / (await duration(p.page)) * 1000)));
      } finally {
        await p.close();
      }
    });
  });

  it('starts the clip again where it stood when its stream stalls while it plays', { skip: clipSkip() }, async () => {
    // Every transfer of the clip's own address sends the first half and then
    // nothing more, as a connection dropped while the player sat paused;
    // only the player's fresh requests after a stall are answered whole.
    const held = [];
    let requests = 0;
    let fresh = 0;
    const freshNames = new Set();
    const stalling = await h.startServer({
      routes: {
        clip: (req, res, u) => {
          requests += 1;
          if (u.searchParams.has('r')) {
            freshNames.add(u.searchParams.get('f'));
            fresh += 1;
            h.serveFile(req, res, clip, 'video/mp4');
            return;
          }
          const size = fs.statSync(clip).size;
          res.writeHead(200, { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-length': size, 'cache-control': 'no-store' });
          res.write(fs.readFileSync(clip).subarray(0, Math.floor(size / 2)));
          held.push(res);
        },
      },
    });
    const p = await h.openPage(browser.browser, stalling);
    try {
      await p.push(state());
      // The first clip is selected without playing; the user presses play.
      await playerLoaded(p.page);
      await p.page.locator('#ra').fill('200');
      await p.page.locator('#ra').dispatchEvent('input');
      const range = await p.page.locator('#ra').inputValue();
      await p.page.evaluate(() => { document.querySelector('#player video').play(); });
      const playerNow = () => p.page.evaluate(() => {
        const v = document.querySelector('#player video');
        return v && { paused: v.paused, time: v.currentTime, ready: v.readyState, network: v.networkState };
      });
      await p.page.waitForFunction(() => {
        const v = document.querySelector('#player video');
        return v && !v.paused && v.currentTime > 3;
      }, null, { timeout: 30000 }).catch(async (e) => {
        throw new Error(e.message + ' ' + JSON.stringify({ requests, fresh, player: await playerNow() }));
      });
      assert.ok(fresh >= 1, 'the clip was asked for afresh: ' + requests);
      assert.deepEqual([...freshNames], [CLIPS[0].path]);
      // The trim range survives the restart.
      assert.equal(await p.page.locator('#ra').inputValue(), range);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
      for (const res of held) res.destroy();
      await stalling.close();
    }
  });

  it('plays the clip that a "select" message names', { skip: clipSkip() }, async () => {
    const p = await open();
    try {
      await p.push(state());
      await p.push({ type: 'select', path: CLIPS[2].path });
      await p.page.waitForFunction(() => {
        const v = document.querySelector('#player video');
        return v && !v.paused && v.currentTime > 0;
      });
      const pl = await playerState(p.page);
      assert.equal(pl.src, 'clip?f=' + encodeURIComponent(CLIPS[2].path));
      assert.equal(await p.page.locator('#list .card.sel .ctitle').textContent(), 'a+b & c');
      // Unknown messages change nothing.
      await p.push({ type: 'nope', path: CLIPS[0].path });
      assert.equal((await playerState(p.page)).src, pl.src);
      assert.deepEqual(p.errors, []);

      // A hidden window stills the page, and shown again it plays on.
      await p.push({ type: 'shown', on: false });
      assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('still')), true);
      await p.push({ type: 'shown', on: true });
      assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('still')), false);
      assert.equal((await playerState(p.page)).src, pl.src);
    } finally {
      await p.close();
    }
  });

  it('sends each setting with its key and value', async () => {
    const p = await open();
    try {
      await p.push(state());
      await p.page.locator('#settingsBtn').click();
      await p.clearSent();
      const keys = ['auto_upload', 'auto_kill', 'mic', 'overlay', 'autostart', 'obs', 'reminders', 'share_sessions'];
      // The session start of this platform, not Windows' start.
      assert.equal(await p.page.locator('.row:has(input[data-key=autostart]) .t').textContent(), 'Lancer à l\'ouverture de session');
      for (const key of keys) await p.page.locator(`label.switch:has(input[data-key=${key}])`).click();
      assert.deepEqual(await p.sent(), keys.map((key) => ({ cmd: 'set', key, value: true })));

      const all = Object.fromEntries(keys.map((k) => [k, true]));
      await p.push(state({ settings: { ...all, obs: false } }));
      await p.clearSent();
      await p.page.locator('label.switch:has(input[data-key=mic])').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'set', key: 'mic', value: false }]);

      const choices = [
        ['#sHotkey', 'F10', { key: 'hotkey', value: 'F10' }],
        ['#sClip', '60', { key: 'clip_seconds', value: 60 }],
        ['#sPerf', 'balanced', { key: 'perf', value: 'balanced' }],
        ['#sQuality', '1080p60', { key: 'stream_quality', value: '1080p60' }],
        ['#sDelay', '120', { key: 'stream_delay', value: 120 }],
      ];
      for (const [sel, value, want] of choices) {
        await p.clearSent();
        await p.page.locator(sel).selectOption(value);
        assert.deepEqual(await p.sent(), [{ cmd: 'set', ...want }], sel);
      }
    } finally {
      await p.close();
    }
  });

  it('draws the settings from the state', async () => {
    const p = await open();
    try {
      const view = () => p.page.evaluate(() => {
        const g = (id) => document.getElementById(id);
        return {
          hotkey: g('sHotkey').value,
          clip: g('sClip').value,
          clipOptions: [...g('sClip').options].map((o) => o.textContent),
          clipOff: g('sClip').disabled,
          perf: g('sPerf').value,
          perfOff: g('sPerf').disabled,
          quality: g('sQuality').value,
          qualityOff: g('sQuality').disabled,
          delay: g('sDelay').value,
          delayOff: g('sDelay').disabled,
          helps: [g('hHotkey').textContent, g('hClip').textContent, g('hPerf').textContent],
          checked: [...document.querySelectorAll('#mSettings input[data-key]')].filter((i) => i.checked).map((i) => i.dataset.key),
          version: g('version').textContent,
        };
      });
      await p.push(state({
        settings: { clip_seconds: 100, hotkey: 'F11', perf: 'balanced', mic: true, reminders: true },
        stream: { quality: '1080p60', delay: 60 },
      }));
      let v = await view();
      assert.deepEqual(v.clipOptions, ['15 s', '30 s', '45 s', '1 min', '1 min 30', '1 min 40', '2 min', '3 min', '4 min', '5 min']);
      assert.equal(v.clip, '100');
      assert.equal(v.hotkey, 'F11');
      assert.equal(v.perf, 'balanced');
      assert.deepEqual([v.clipOff, v.perfOff, v.qualityOff, v.delayOff], [false, false, false, false]);
      assert.deepEqual(v.helps, [
        'Clipper ce qui vient de se passer (1 min 40)',
        'Ce que garde la touche de clip (les clips de kill auto restent à 30 s). Plus c\'est long, plus le clip est lourd.',
        'Deux fois moins d\'images à encoder, la définition reste nette.',
      ]);
      assert.deepEqual(v.checked, ['mic', 'reminders']);
      assert.equal([v.quality, v.delay].join(), '1080p60,60');
      assert.equal(v.version, 'Tarvo Studio 1.7.1');

      await p.push(state({ settings: { obs: true, perf: 'odd' } }));
      v = await view();
      assert.deepEqual([v.clipOff, v.perfOff, v.qualityOff, v.delayOff], [true, true, false, true]);
      assert.equal(v.perf, 'max');
      assert.deepEqual(v.helps, [
        'Clipper avec le tampon de relecture d\'OBS',
        'Avec OBS, la durée se règle dans OBS (Paramètres → Sortie → Tampon de relecture).',
        'Avec OBS, la qualité se règle dans OBS.',
      ]);
      assert.match(await p.page.locator('#streamBox').textContent(), /Avec OBS, règle-le dans OBS \(Paramètres → Avancé → Délai de diffusion\)\./);

      await p.push(state({ settings: { perf: 'light' }, stream: { quality: '1080p60' } }));
      v = await view();
      assert.equal(v.qualityOff, true);
      assert.match(await p.page.locator('#streamBox').textContent(), /Mode PC léger : ton live part en 720p 30 ips/);
    } finally {
      await p.close();
    }
  });

  it('opens the stream settings when the host asks and keeps the consent box across states', async () => {
    const p = await open();
    try {
      const ask = { ...APPROVED, status: 'none' };
      await p.push(state({ stream: { info: ask } }));
      assert.equal(await p.page.locator('#mSettings').isHidden(), true);
      await p.clearSent();
      await p.push(state({ stream: { info: ask, open: true } }));
      assert.equal(await p.page.locator('#mSettings').isVisible(), true);
      assert.deepEqual(await p.sent(), [{ cmd: 'stream_opened' }]);

      await p.clearSent();
      await p.page.locator('#streamBox [data-act=request]').click();
      assert.equal(await p.page.locator('#toast').textContent(), 'Coche l\'accord de diffusion pour demander l\'accès.');
      assert.deepEqual(await p.sent(), []);
      await p.page.locator('#sConsent').check();
      await p.push(state({ stream: { info: ask } }));
      assert.equal(await p.page.locator('#sConsent').isChecked(), true);
      await p.page.locator('#streamBox [data-act=request]').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'stream_request', consent: true }]);

      // Escape and the backdrop close the modal.
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('#mSettings').isHidden(), true);
      await p.page.locator('#settingsBtn').click();
      await p.page.mouse.click(5, 5);
      assert.equal(await p.page.locator('#mSettings').isHidden(), true);
    } finally {
      await p.close();
    }
  });

  it('sends the bare commands of the header, banners and stream box', async () => {
    const p = await open();
    try {
      await p.push(state({ account: { linked: false, name: '' }, stream: { phase: 'live' } }));
      assert.equal(await p.page.locator('#streamBtn').isHidden(), true);
      assert.equal(await p.page.locator('#profileBtn').isHidden(), true);
      assert.equal(await p.page.locator('#acct').textContent(), '');
      await p.clearSent();
      await p.page.locator('#linkBanner button').click();
      await p.page.locator('#folderBtn').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'link' }, { cmd: 'folder' }]);

      const phases = [['live', '● Arrêter le stream', true], ['starting', 'Connexion…', false], ['off', 'Activer le stream', false]];
      for (const [phase, text, live] of phases) {
        await p.push(state({ stream: { phase } }));
        assert.equal(await p.page.locator('#streamBtn').textContent(), text);
        assert.equal(await p.page.locator('#streamBtn').evaluate((b) => b.classList.contains('live')), live);
      }
      assert.equal(await p.page.locator('#linkBanner').isHidden(), true);
      assert.equal(await p.page.locator('#acct').textContent(), 'Fiche : Joueur');
      await p.clearSent();
      await p.page.locator('#streamBtn').click();
      await p.page.locator('#profileBtn').click();
      await p.page.locator('#settingsBtn').click();
      await p.page.locator('#streamBox [data-cmd=stream_twitch]').click();
      await p.page.locator('#unlinkBtn').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'stream_toggle' }, { cmd: 'profile' }, { cmd: 'stream_twitch' }, { cmd: 'unlink' }]);

      await p.push(state({ account: { linked: true, name: '' }, stream: { info: { ok: true } } }));
      assert.equal(await p.page.locator('#acct').textContent(), 'Fiche : compte Steam lié');
      assert.equal(await p.page.locator('#streamBox').textContent(), 'Le stream depuis Tarvo Studio arrive bientôt sur orvane.');
      await p.push(state({ stream: { info: null } }));
      await p.clearSent();
      await p.page.locator('#streamBox [data-cmd=stream_refresh]').click();
      assert.deepEqual(await p.sent(), [{ cmd: 'stream_refresh' }]);
    } finally {
      await p.close();
    }
  });

  it('counts a delayed live down to its start and shows a live that reconnects', async () => {
    const dir = h.artefactDir();
    // The page's own clock, run by the test: the count-down is read second by second.
    const p = await open({ clock: new Date('2024-05-08T20:00:00Z') });
    try {
      const btn = p.page.locator('#streamBtn');
      // Every text the button shows, in order.
      await btn.evaluate((b) => {
        window.seenTexts = [];
        new MutationObserver(() => window.seenTexts.push(b.textContent)).observe(b, { childList: true, characterData: true, subtree: true });
      });
      await p.push(state({ stream: { phase: 'starting', starts_in: 3 } }));
      // The button counts down by itself, then waits for the connection.
      const expected = ['Démarre sur Twitch dans 3 s', 'Démarre sur Twitch dans 2 s', 'Démarre sur Twitch dans 1 s', 'Connexion…'];
      assert.equal(await btn.textContent(), expected[0]);
      for (const text of expected.slice(1)) {
        await p.page.clock.runFor(1000);
        assert.equal(await btn.textContent(), text);
      }
      await p.page.clock.runFor(5000);
      const seen = await p.page.evaluate(() => window.seenTexts);
      assert.deepEqual(seen.slice(-4), expected);
      // A new state restarts the count from the host's figure; a cancel ends it.
      await p.push(state({ stream: { phase: 'starting', starts_in: 125 } }));
      assert.match(await btn.textContent(), /^Démarre sur Twitch dans 2 min [0-5] s$/);
      await p.page.locator('header').screenshot({ path: path.join(dir, 'header-delayed-start.png') });
      await p.push(state({ stream: { phase: 'off', starts_in: 0 } }));
      assert.equal(await btn.textContent(), 'Activer le stream');

      await p.push(state({ stream: { phase: 'live', reconnecting: true } }));
      assert.equal(await btn.textContent(), '● Reconnexion…');
      assert.equal(await btn.evaluate((b) => b.classList.contains('reconnecting') && !b.classList.contains('live')), true);
      assert.match(await btn.getAttribute('title'), /se reconnecte/);
      await p.page.locator('header').screenshot({ path: path.join(dir, 'header-reconnecting.png') });
      await p.clearSent();
      await btn.click();
      assert.deepEqual(await p.sent(), [{ cmd: 'stream_toggle' }]);
      await p.push(state({ stream: { phase: 'live', reconnecting: false } }));
      assert.equal(await btn.textContent(), '● Arrêter le stream');
      assert.equal(await btn.evaluate((b) => b.classList.contains('live') && !b.classList.contains('reconnecting')), true);
    } finally {
      await p.close();
    }
  });

  it('edits the profile and refuses an empty name', async () => {
    const p = await open();
    try {
      const noBio = { ...APPROVED, profile: { ...APPROVED.profile, bio: '' } };
      await p.push(state({ stream: { info: noBio } }));
      assert.equal(await p.page.locator('#profBanner').isVisible(), true);
      await p.page.locator('#settingsBtn').click();
      await p.page.locator('#streamBox [data-act=profile]').click();
      assert.equal(await p.page.locator('#mSettings').isHidden(), true);
      assert.equal(await p.page.locator('#mProfile').isVisible(), true);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pf-name');
      assert.equal(await p.page.locator('#pf-games').inputValue(), 'Skarnel');

      await p.clearSent();
      await p.page.locator('#pf-name').fill('   ');
      await p.page.locator('#profileSave').click();
      assert.deepEqual(await p.sent(), []);
      assert.equal(await p.page.locator('#toast').textContent(), 'Indique le pseudo affiché sur ta fiche.');
      assert.equal(await p.page.locator('#mProfile').isVisible(), true);

      await p.page.locator('#pf-name').fill('  Joueur TV ');
      await p.page.locator('#pf-bio').fill('Le soir, sur Skarnel.\n');
      await p.page.locator('#profileLink').click();
      await p.page.locator('#profileSave').click();
      assert.deepEqual(await p.sent(), [
        { cmd: 'open', url: 'https://orvane.example/streamer/joueur' },
        {
          cmd: 'stream_profile',
          profile: {
            name: 'Joueur TV', tagline: '', bio: 'Le soir, sur Skarnel.', games: 'Skarnel', youtube: '', x: '',
            instagram: '', discord: '', banner: '', video_url: '',
          },
        },
      ]);
      assert.equal(await p.page.locator('#mProfile').isHidden(), true);

      // "Plus tard" hides the banner for the life of the page.
      await p.page.locator('#profLater').click();
      await p.push(state({ stream: { info: noBio } }));
      assert.equal(await p.page.locator('#profBanner').isHidden(), true);
    } finally {
      await p.close();
    }
  });

  it('shows host texts as text, never as markup', async () => {
    const p = await open();
    try {
      const evil = '<img src=x onerror="window.__pwned=1">';
      const clips = [{ ...CLIPS[2], title: evil, game: evil, name: evil }];
      await p.push(state({
        clips,
        account: { linked: true, name: evil },
        status: { ok: false, text: evil },
        stream: { info: { ...APPROVED, twitch: { name: evil } } },
        hotkeys: ['F8', evil],
        settings: { hotkey: evil },
      }));
      await p.push({ type: 'toast', text: evil, ok: false });
      assert.equal(await p.page.locator('#acct b').textContent(), evil);
      assert.match(await p.page.locator('#streamBox').textContent(), /Chaîne Twitch : <img src=x/);
      await p.push(state({ clips: [], settings: { hotkey: evil }, status: { text: evil } }));
      await p.page.waitForTimeout(200);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      const outsideCards = () => p.page.evaluate(() => [...document.images].filter((i) => !i.closest('.thumb') && i.id !== 'stPrev').length);
      assert.equal(await outsideCards(), 1); // the logo (the studio's preview is the page's own)
      assert.equal(await p.page.locator('#pillText').textContent(), evil);
      assert.equal(await p.page.locator('#toast').textContent(), evil);
      assert.equal(await p.page.locator('#list .empty b').nth(1).textContent(), evil);
      await p.push(state({ clips }));
      assert.equal(await p.page.locator('#list .ctitle').textContent(), evil);
      assert.equal(await p.page.locator('#dTitle').textContent(), evil);
      assert.equal(await outsideCards(), 1);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('shows the pairing code in the link banner until the account is linked or the pairing ends', async () => {
    const p = await open();
    try {
      const invite = 'Lie ton compte Steam pour que tes clips arrivent sur ta fiche orvane. Sans ça, ils restent sur ton PC.';
      const code = 'Connecte-toi avec Steam dans ton navigateur (code K7<b>Q2).';
      await p.push(state({ account: { linked: false, name: '' } }));
      assert.equal(await p.page.locator('#linkText').textContent(), invite);

      await p.push({ type: 'pairing', text: code, ok: true });
      assert.equal(await p.page.locator('#linkText').textContent(), code);
      assert.equal(await p.page.locator('#linkText b').count(), 1);
      assert.equal(await p.page.locator('#toast').textContent(), code);
      assert.doesNotMatch(await p.page.locator('#toast').getAttribute('class'), /\berr\b/);
      // Later states keep the code in view while the pairing runs.
      await p.push(state({ account: { linked: false, name: '' } }));
      assert.equal(await p.page.locator('#linkText').textContent(), code);

      // The pairing ends without a link: the reason as an error, the invitation back.
      await p.push({ type: 'pairing', text: 'Le code a expiré, recommence.', ok: false });
      assert.equal(await p.page.locator('#linkText').textContent(), invite);
      assert.equal(await p.page.locator('#toast').textContent(), 'Le code a expiré, recommence.');
      assert.match(await p.page.locator('#toast').getAttribute('class'), /\berr\b/);

      // Linked: the banner goes, and after an unlink it invites again.
      await p.push({ type: 'pairing', text: code, ok: true });
      await p.push(state({ account: { linked: true, name: 'Kiro' } }));
      assert.equal(await p.page.locator('#linkBanner').isHidden(), true);
      await p.push(state({ account: { linked: false, name: '' } }));
      assert.equal(await p.page.locator('#linkText').textContent(), invite);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('asks to link Twitch again on chat_relink, as an error toast', async () => {
    const p = await open();
    try {
      await p.push(state());
      await p.push({ type: 'chat_relink' });
      assert.equal(await p.page.locator('#toast').textContent(),
        'Reconnecte ton compte Twitch (Réglages → Stream Twitch → Changer de compte) ' +
        'pour écrire dans le chat et recevoir les alertes followers.');
      assert.match(await p.page.locator('#toast').getAttribute('class'), /\berr\b/);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('shows the status halo still, moves nothing while hidden and leaves an unchanged page alone', async () => {
    const p = await open();
    try {
      const running = () => p.page.evaluate(() => document.getAnimations()
        .filter((a) => a.playState === 'running').map((a) => [a.animationName, a.effect.getTiming().iterations]));
      await p.push(state({ status: { ok: false, text: 'Prêt' } }));
      assert.deepEqual(await running(), []);
      await p.push(state());
      // The halo is there, and nothing repaints it: no animation, no
      // transition.
      assert.deepEqual(await running(), []);
      const dot = await p.page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('.pill .dot'));
        return { shadow: s.boxShadow, animation: s.animationName, transition: s.transitionDuration };
      });
      assert.match(dot.shadow, /rgba\(0, 229, 192, 0\.25\) 0px 0px 0px 3px/);
      assert.equal(dot.animation, 'none');
      assert.equal(dot.transition, '0s');

      await p.push({ type: 'shown', on: false });
      assert.deepEqual(await running(), []);
      // A toast while hidden moves nothing either.
      await p.push({ type: 'toast', text: 'Extrait créé', ok: true });
      assert.deepEqual(await p.page.evaluate(() => document.getAnimations().length), 0);
      await p.push({ type: 'shown', on: true });
      assert.deepEqual(await running(), []);

      // The same state again, as the host sends it after every event: the
      // document stays as it is (no card, text or button made again). The
      // toast above goes away on its own timer first, so that its leaving is
      // not counted.
      await p.page.waitForFunction(() => !document.getElementById('toast').classList.contains('on'), null, { timeout: 10000 });
      await p.page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((list) => { window.__mutations += list.length; })
          .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await p.push(state());
      await p.push(state());
      assert.equal(await p.page.evaluate(() => window.__mutations), 0);
      // A real change still shows.
      await p.push(state({ status: { ok: true, text: 'Enregistre Skarnel (F10 = clip)' } }));
      assert.equal(await p.page.locator('#pillText').textContent(), 'Enregistre Skarnel (F10 = clip)');
      assert.ok(await p.page.evaluate(() => window.__mutations) > 0);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('takes the clip address from the media base that the host injects', { skip: clipSkip() }, async () => {
    const base = server.url + 's3cr3t/';
    const p = await open({ mediaBase: base });
    try {
      await p.push(state());
      const src = (await playerState(p.page)).src;
      assert.equal(src, base + 'clip?f=' + encodeURIComponent(CLIPS[0].path));
      await p.page.waitForFunction(() => [...document.querySelectorAll('#list .thumb .dur')].every((d) => !d.hidden));
      const thumbs = await p.page.$$eval('#list .thumb video', (vs) => vs.map((v) => v.getAttribute('src')));
      assert.deepEqual(thumbs, CLIPS.map((c) => base + 'clip?f=' + encodeURIComponent(c.path)));
      assert.deepEqual(await p.page.$$eval('#list .thumb .dur', (ds) => ds.map((d) => d.textContent)), ['0:04', '0:04', '0:04']);
      // Each card shows the host's picture of its clip, whose address
      // changes with the clip's size and time.
      await p.page.waitForFunction(() => [...document.querySelectorAll('#list .thumb img')]
        .every((i) => !i.hidden && i.complete && i.naturalWidth > 0));
      const pics = await p.page.$$eval('#list .thumb img', (is) => is.map((i) => i.getAttribute('src')));
      assert.deepEqual(pics, CLIPS.map((c) => base + 'picture?f=' + encodeURIComponent(c.path) + '&v=' + c.size + '-' + c.at));
      const asked = server.clipRequests.filter((r) => r.path === '/s3cr3t/picture').map((r) => r.f);
      assert.ok(asked.includes(CLIPS[2].path), 'the decoded path reaches the server unchanged');
      // The same clip, trimmed in place: a new picture; the others keep
      // theirs.
      const trimmed = CLIPS.map((c, i) => (i === 1 ? { ...c, size: c.size - 1000, at: c.at + 5 } : c));
      await p.push(state({ clips: trimmed }));
      assert.equal(await p.page.$$eval('#list .thumb img', (is) => is[1].getAttribute('src')),
        base + 'picture?f=' + encodeURIComponent(CLIPS[1].path) + '&v=' + (CLIPS[1].size - 1000) + '-' + (CLIPS[1].at + 5));
      assert.equal(await p.page.$$eval('#list .thumb img', (is) => is[0].getAttribute('src')), pics[0]);
      const played = server.clipRequests.filter((r) => r.path === '/s3cr3t/clip').map((r) => r.f);
      assert.ok(played.includes(CLIPS[2].path), 'the decoded path reaches the server unchanged');
    } finally {
      await p.close();
    }
  });

  it('looks right: screenshots of the clips screen and the settings', async () => {
    const dir = h.artefactDir();
    const p = await open({ mediaBase: server.url });
    try {
      await p.push(state({ status: { ok: true, text: 'Enregistrement · Skarnel (1080p 60 ips)' } }));
      if (clip) {
        await p.page.waitForFunction(() => [...document.querySelectorAll('#list .thumb img')]
          .every((i) => !i.hidden && i.complete));
        await p.page.evaluate(() => { document.getElementById('rb').value = 800; document.getElementById('rb').dispatchEvent(new Event('input')); });
      }
      await p.page.waitForTimeout(300);
      await p.page.screenshot({ path: path.join(dir, 'clips.png') });
      await p.page.locator('#settingsBtn').click();
      await p.page.screenshot({ path: path.join(dir, 'settings.png') });
      await p.page.locator('#streamBox').scrollIntoViewIfNeeded();
      await p.page.screenshot({ path: path.join(dir, 'settings-stream.png') });
      await p.page.keyboard.press('Escape');
      await p.page.locator('.side').evaluate((s) => { s.scrollTop = s.scrollHeight; });
      await p.page.screenshot({ path: path.join(dir, 'clips-trim.png') });
      await p.page.locator('#dActions [data-act=delete]').click();
      await p.page.screenshot({ path: path.join(dir, 'confirm-delete.png') });
      await p.page.keyboard.press('Escape');
      await p.push(state({ stream: { info: { ...APPROVED, profile: { ...APPROVED.profile, bio: '' } } } }));
      await p.page.locator('#profFill').click();
      await p.page.screenshot({ path: path.join(dir, 'profile.png') });
      await p.page.keyboard.press('Escape');
      await p.page.setViewportSize({ width: 760, height: 560 });
      await p.page.screenshot({ path: path.join(dir, 'clips-narrow.png') });
      await p.page.setViewportSize({ width: 1180, height: 760 });
      await p.push(state({ clips: [], account: { linked: false, name: '' }, status: { ok: false, text: 'En attente d\'un jeu' } }));
      await p.page.screenshot({ path: path.join(dir, 'empty-unlinked.png') });
      const bg = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(5, 9, 15)');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'fr');
      assert.equal(await p.page.title(), 'Tarvo Studio');
      // The page itself never scrolls.
      assert.equal(await p.page.evaluate(() => document.documentElement.scrollHeight <= innerHeight), true);
    } finally {
      await p.close();
    }
  });

  async function duration(page) {
    return page.evaluate(() => document.querySelector('#player video').duration);
  }
});

// Alone, after the others: the page's player must tell a clip that arrives
// slowly from a stream that stopped, and the only stillness it meets here is
// the test's own, not that of the other tests' pages sharing the processors.
describe('page, a clip that arrives slowly', { skip: why || clipSkip() }, () => {
  const served = useClipServer();

  it('leaves alone a player whose clip arrives slowly, and one the user paused', async () => {
    // The clip comes from a server that drips it far slower than it plays:
    // the player plays, then waits for data that keeps coming.
    const dripping = await startDripServer(fs.readFileSync(served.clip));
    const restarts = async () => (await dripping.requests()).filter((q) => q.includes('&r='));
    // A browser of its own, whose page processes the test holds still.
    const own = await h.launch();
    const p = await h.openPage(own.browser, served.server, { mediaBase: dripping.url });
    // Runs the page's own clock `ms` on while the player works.
    const pageWait = (ms) => p.page.evaluate((d) => new Promise((r) => setTimeout(r, d)), ms);
    const player = () => p.page.evaluate(() => {
      const v = document.querySelector('#player video');
      return { src: v.getAttribute('src'), paused: v.paused, time: v.currentTime, ready: v.readyState, network: v.networkState };
    });
    try {
      await p.push(state());
      await playerLoaded(p.page);
      const src = (await player()).src;
      assert.ok(src.startsWith(dripping.url + 'clip?'), src);
      // Playing until the data runs short: the player waits, time standing still.
      await p.page.evaluate(() => { document.querySelector('#player video').play(); });
      await p.page.waitForFunction(() => {
        const v = document.querySelector('#player video');
        return !v.paused && v.currentTime > 0 && v.readyState < 3;
      }, null, { timeout: 30000 });
      // Twice as long as any stall the page would act on, while the data
      // drips; the page is held still twice meanwhile for longer than such a
      // stall, as on a loaded machine, and finds the bytes that came when it
      // runs again.
      for (const ms of [1000, 1000]) {
        await pageWait(ms);
        await h.holdPages(own.browser, 3500);
      }
      await pageWait(4000);
      let now = await player();
      assert.deepEqual(await restarts(), [], 'no restart while the clip arrives: ' + JSON.stringify(now));
      assert.equal(now.src, src);
      assert.equal(now.paused, false);

      // The user pauses: the player stays paused where it stood.
      const at = await p.page.evaluate(() => {
        const v = document.querySelector('#player video');
        v.pause();
        return v.currentTime;
      });
      await pageWait(6000);
      now = await player();
      assert.equal(now.paused, true, JSON.stringify(now));
      assert.equal(now.time, at, 'the paused player keeps its place');
      assert.equal(now.src, src);
      assert.deepEqual(await restarts(), []);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
      await own.close();
      await dripping.close();
    }
  });
});
