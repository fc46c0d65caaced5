// The studio screen in headless Chromium against the stub bridge, with the
// host's preview, chat and overlay routes served by the test server and the
// page's timers on Playwright's fake clock.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const h = require('./harness');
const { state, APPROVED } = require('./fixtures');

const why = h.skipReason();
const T0 = new Date('2024-05-08T20:00:00Z');

const SCENE = {
  scene: 'game', theme: 'skarnel', size: 'm', cam_on: false, cam: '', cam_name: '', cam_flip: false, cam_mirror: false,
  chat: true, hub_tarvo: false, hub_yt: false, hub_ig: false, alerts: true, feed: true, title: '', soon_until: 0,
};

function makePicture(dir) {
  const out = path.join(dir, 'preview.png');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180', '-frames:v', '1', out]);
  if (r.status !== 0) throw new Error('ffmpeg: ' + (r.stderr || '').toString());
  return out;
}

describe('studio screen', { skip: why || false, concurrency: 1 }, () => {
  let browser;
  let server;
  let tmp;
  const hits = { preview: 0, chat: 0, previewUrl: '' };
  let previewMode = 'image';
  let chatDoc = { channel: '', connected: false, msgs: [] };

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-studio-'));
    const picture = makePicture(tmp);
    server = await h.startServer({
      routes: {
        preview: (req, res) => {
          hits.preview += 1;
          hits.previewUrl = req.url;
          if (previewMode === 'image') h.serveFile(req, res, picture, 'image/png');
          else {
            res.writeHead(200, { 'content-type': 'image/jpeg', 'cache-control': 'no-store' });
            res.end();
          }
        },
        chat: (req, res) => {
          hits.chat += 1;
          res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
          res.end(JSON.stringify(chatDoc));
        },
        overlay: (req, res) => h.serveFile(req, res, picture, 'image/png'),
      },
    });
    browser = await h.launch();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  // The page on the studio tab with a linked state; commands cleared.
  async function openStudio(over = {}, opts = {}) {
    const p = await h.openPage(browser.browser, server, { clock: T0, ...opts });
    await p.push(state(over));
    await p.page.click('.tabs [data-tab="studio"]');
    return p;
  }

  const sentOf = async (p, cmd) => (await p.sent()).filter((c) => c.cmd === cmd);
  const lastScene = async (p) => (await sentOf(p, 'scene_set')).at(-1).scene;

  it('asks for the studio on showing, and sends the whole scene on each control', async () => {
    const p = await openStudio();
    try {
      const asked = (await p.sent()).map((c) => c.cmd).filter((c) => ['studio_get', 'scene_get', 'cams'].includes(c));
      assert.deepEqual(asked, ['studio_get', 'scene_get', 'cams']);
      // Nothing is sent before the first scene.
      await p.page.click('[data-scene="pause"]');
      assert.deepEqual(await sentOf(p, 'scene_set'), []);
      await p.push({ type: 'scene', scene: SCENE });
      assert.equal(await p.page.locator('#stCam option').first().textContent(), 'Recherche des webcams…');
      await p.push({ type: 'cams', cams: [{ link: 'v4l:/dev/video0', name: 'Integrated' }] });

      const steps = [
        ['[data-scene="soon"]', { scene: 'soon' }],
        ['[data-theme="sobre"]', { theme: 'sobre' }],
        ['[data-size="l"]', { size: 'l' }],
        ['#stControls input[data-skey="cam_flip"] + span', { cam_flip: true }],
        ['#stControls input[data-skey="cam_mirror"] + span', { cam_mirror: true }],
        ['#stControls input[data-skey="chat"] + span', { chat: false }],
        ['#stControls input[data-skey="alerts"] + span', { alerts: false }],
        ['#stControls input[data-skey="feed"] + span', { feed: false }],
        ['#stControls input[data-skey="cam_on"] + span', { cam_on: true, cam: 'v4l:/dev/video0', cam_name: 'Integrated' }],
        ['[data-soon="600"]', { soon_until: T0.getTime() / 1000 + 60 + 600 }],
      ];
      let want = { ...SCENE };
      for (const [sel, change] of steps) {
        await p.page.click(sel);
        want = { ...want, ...change };
        const got = await lastScene(p);
        assert.deepEqual(got, want, sel);
      }
      assert.equal((await sentOf(p, 'scene_set')).length, steps.length);
      assert.equal(await p.page.textContent('#stLeft'), '· 10:00');
      await p.page.clock.runFor(61000);
      assert.equal(await p.page.textContent('#stLeft'), '· 8:59');
      assert.equal(await p.page.getAttribute('#stTitle', 'placeholder'), 'LE STREAM VA COMMENCER');

      // Typing for a while sends one scene, 300 ms after the last key.
      const before = (await sentOf(p, 'scene_set')).length;
      await p.page.click('#stTitle');
      for (const ch of ' Ce soir ') {
        await p.page.keyboard.type(ch);
        await p.page.clock.runFor(200);
      }
      assert.equal((await sentOf(p, 'scene_set')).length, before);
      await p.page.clock.runFor(100);
      assert.equal((await sentOf(p, 'scene_set')).length, before + 1);
      assert.equal((await lastScene(p)).title, 'Ce soir');
      // While the field has the focus, an incoming scene leaves it alone.
      await p.push({ type: 'scene', scene: { ...SCENE, scene: 'soon', title: 'Autre' } });
      assert.equal(await p.page.inputValue('#stTitle'), ' Ce soir ');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('shows an unplugged webcam first and keeps it; warns when there is no webcam at all', async () => {
    const p = await openStudio();
    try {
      await p.push({ type: 'scene', scene: { ...SCENE, cam: 'usb:logi', cam_name: 'Logi <C920>' } });
      await p.push({ type: 'cams', cams: [{ link: 'v4l:/dev/video0', name: 'Integrated' }] });
      const opts = await p.page.$$eval('#stCam option', (o) => o.map((x) => [x.value, x.textContent]));
      assert.deepEqual(opts, [['usb:logi', 'Logi <C920> (débranchée)'], ['v4l:/dev/video0', 'Integrated']]);
      assert.equal(await p.page.inputValue('#stCam'), 'usb:logi');
      await p.page.selectOption('#stCam', 'v4l:/dev/video0');
      const sc = await lastScene(p);
      assert.equal(sc.cam, 'v4l:/dev/video0');
      assert.equal(sc.cam_name, 'Integrated');

      await p.push({ type: 'scene', scene: SCENE });
      await p.push({ type: 'cams', cams: [] });
      assert.deepEqual(await p.page.$$eval('#stCam option', (o) => o.map((x) => x.textContent)), ['Aucune webcam trouvée']);
      assert.equal(await p.page.isDisabled('#stCam'), true);
      await p.page.click('#stControls input[data-skey="cam_on"] + span');
      assert.equal(await p.page.textContent('#toast'), 'Aucune webcam trouvée : branche-la puis rouvre le Studio.');
      assert.equal((await lastScene(p)).cam_on, true);
    } finally {
      await p.close();
    }
  });

  it('drags and resizes a layer with clamped values, throttled, and ignores "studio" mid-drag', async () => {
    const p = await openStudio();
    try {
      const layers = [
        { file: 'logo.png', x: 0.1, y: 0.1, w: 0.2, opacity: 1, on: true },
        { file: 'cadre.png', x: 0.5, y: 0.5, w: 0.3, opacity: 0.5, on: false },
      ];
      await p.push({ type: 'studio', layers });
      assert.deepEqual(await p.page.$$eval('#stLayers .ln', (x) => x.map((e) => e.textContent)), ['logo.png', 'cadre.png · masquée']);
      assert.equal(await p.page.$$eval('#stOver .layer', (x) => x.length), 1);
      const stage = await p.page.locator('#stStage').boundingBox();
      const layer = p.page.locator('#stOver .layer').first();
      await layer.waitFor();
      await p.page.waitForFunction(() => document.querySelector('#stOver .layer img').complete);
      const box = await layer.boundingBox();
      await p.page.clock.runFor(1000);
      await p.clearSent();

      // Move far to the left and up: x stops at -w + 0.02, y at -0.5.
      await p.page.mouse.move(box.x + 5, box.y + 5);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x - stage.width, box.y + 5, { steps: 4 });
      await p.push({ type: 'studio', layers: [{ file: 'autre.png', x: 0, y: 0, w: 0.5, opacity: 1, on: true }] });
      await p.page.mouse.move(box.x - stage.width, box.y - stage.height, { steps: 2 });
      const during = await sentOf(p, 'studio_set');
      assert.equal(during.length, 1, 'one save at once, the rest waits 150 ms');
      await p.page.mouse.up();
      let sets = await sentOf(p, 'studio_set');
      assert.equal(sets.length, 2, 'the release saves at once');
      let l0 = sets.at(-1).layers[0];
      assert.ok(Math.abs(l0.x - -0.18) < 1e-9 && Math.abs(l0.y - -0.5) < 1e-9, JSON.stringify(l0));
      assert.equal(sets.at(-1).layers.length, 2, 'the mid-drag list was ignored');
      await p.page.clock.runFor(1000);
      assert.equal((await sentOf(p, 'studio_set')).length, 2, 'the pending save was cancelled');

      // Resize by the grip far to the right: w stops at 1; the slider follows.
      await p.page.click('[data-place="1,1"]');
      await p.page.clock.runFor(1000);
      const grip = await p.page.locator('#stOver .layer .grip').boundingBox();
      await p.page.mouse.move(grip.x + 7, grip.y + 7);
      await p.page.mouse.down();
      await p.page.mouse.move(grip.x + 3 * stage.width, grip.y + 7, { steps: 3 });
      await p.page.mouse.up();
      sets = await sentOf(p, 'studio_set');
      l0 = sets.at(-1).layers[0];
      assert.equal(l0.w, 1);
      assert.equal(await p.page.inputValue('#stW'), '100');

      // "↘" with the slider at 20 %.
      await p.page.locator('#stW').fill('20');
      await p.page.click('[data-place="2,2"]');
      await p.page.clock.runFor(200);
      l0 = (await sentOf(p, 'studio_set')).at(-1).layers[0];
      const hFrac = await p.page.evaluate(() => {
        const el = document.querySelector('#stOver .layer');
        return el.offsetHeight / document.getElementById('stStage').clientHeight;
      });
      assert.ok(Math.abs(l0.x - 0.78) < 1e-9, String(l0.x));
      assert.ok(Math.abs(l0.y - (1 - hFrac - 0.02 * 16 / 9)) < 0.01, String(l0.y));

      // Removing sends at once; eight layers disable the button.
      await p.page.clock.runFor(1000);
      const n = (await sentOf(p, 'studio_set')).length;
      await p.page.click('#stLayers .litem:nth-child(2) .lx');
      const after = await sentOf(p, 'studio_set');
      assert.equal(after.length, n + 1);
      assert.deepEqual(after.at(-1).layers.map((l) => l.file), ['logo.png']);
      assert.equal(await p.page.isDisabled('#stAddImg'), false);
      await p.push({ type: 'studio', layers: Array.from({ length: 8 }, (_, i) => ({ file: i + '.png', x: 0, y: 0, w: 0.1, opacity: 1, on: true })) });
      assert.equal(await p.page.isDisabled('#stAddImg'), true);
    } finally {
      await p.close();
    }
  });

  it('adds an image as a data URL, refuses one over 10 MiB', async () => {
    const p = await openStudio();
    try {
      await p.push({ type: 'studio', layers: [] });
      assert.equal(await p.page.textContent('#stLayers'), 'Aucune image pour l\'instant : ajoute ton logo, un cadre ou une bannière.');
      // A file on disk, as the file chooser gives one: the browser reads its
      // size from the file, where a buffer of that size would go through the
      // driver's protocol and the page's script, which takes over half a
      // minute on a loaded machine.
      const big = path.join(tmp, 'gros.png');
      fs.writeFileSync(big, '');
      fs.truncateSync(big, 10 * 1048576 + 1);
      await p.page.setInputFiles('#stFile', big);
      await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'Image trop lourde (10 Mo maximum).');
      assert.deepEqual(await sentOf(p, 'studio_add'), []);
      await p.page.setInputFiles('#stFile', { name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('PNG!') });
      await p.page.waitForFunction(() => window.__sent.some((c) => c.cmd === 'studio_add'));
      assert.deepEqual(await sentOf(p, 'studio_add'), [{ cmd: 'studio_add', name: 'logo.png', data: 'data:image/png;base64,UE5HIQ==' }]);
      assert.equal(await p.page.inputValue('#stFile'), '');
    } finally {
      await p.close();
    }
  });

  it('runs the preview loop only while visible', async () => {
    previewMode = 'image';
    const p = await openStudio();
    try {
      // The page counts the images it showed and the loads that failed.
      const count = (k) => p.page.$eval('#stPrev', (e, key) => Number(e.dataset[key] || 0), k);
      const counted = (k, n) => p.page.waitForFunction(([key, m]) => Number(document.getElementById('stPrev').dataset[key] || 0) > m, [k, n]);
      await counted('loads', 0);
      // Each image is asked for 500 ms after the previous one, not sooner
      // (the clock stands still while an image loads).
      for (let i = 0; i < 3; i++) {
        const shown = await count('loads');
        const n = hits.preview;
        await p.page.clock.runFor(499);
        assert.equal(hits.preview, n);
        await p.page.clock.runFor(1);
        await counted('loads', shown);
        assert.equal(hits.preview, n + 1);
      }
      assert.equal(await p.page.isVisible('#stWait'), false);
      // Each ask says the stage's width and wants an image it has not shown.
      const asked = new URL(hits.previewUrl, 'http://page/').searchParams;
      assert.equal(asked.get('next'), '1', hits.previewUrl);
      assert.ok(Number(asked.get('w')) > 0, hits.previewUrl);
      await p.page.screenshot({ path: path.join(h.artefactDir(), 'studio.png') });

      await p.page.click('.tabs [data-tab="clips"]');
      const stopped = hits.preview;
      const chatStopped = hits.chat;
      await p.page.clock.runFor(5000);
      assert.equal(hits.preview, stopped, 'no loop while the tab is hidden');
      assert.equal(hits.chat, chatStopped, 'no chat polling while the tab is hidden');

      await p.clearSent();
      let shown = await count('loads');
      await p.page.click('.tabs [data-tab="studio"]');
      assert.deepEqual((await p.sent()).map((c) => c.cmd), ['studio_get', 'scene_get', 'cams']);
      await counted('loads', shown);

      await p.push({ type: 'shown', on: false });
      const minimised = hits.preview;
      await p.page.clock.runFor(5000);
      assert.equal(hits.preview, minimised, 'no loop while minimised');
      shown = await count('loads');
      await p.push({ type: 'shown', on: true });
      await counted('loads', shown);
      assert.equal(hits.preview, minimised + 1, 'restarted on "shown"');

      // No image: the waiting text, and a retry a second later, not sooner.
      previewMode = 'empty';
      await p.page.clock.runFor(500);
      await counted('fails', 0);
      assert.equal(await p.page.isVisible('#stWait'), true);
      assert.equal(await p.page.isVisible('#stPrev'), false);
      const n = hits.preview;
      await p.page.clock.runFor(999);
      assert.equal(hits.preview, n);
      await p.page.clock.runFor(1);
      await counted('fails', 1);
      assert.equal(hits.preview, n + 1);
      assert.equal(await p.page.textContent('#stWait'), 'L\'aperçu de ton live s\'affiche ici dans un instant.');
    } finally {
      previewMode = 'image';
      await p.close();
    }
  });

  it('polls the chat, draws it as text only when it changed, and replies on the chosen channel', async () => {
    chatDoc = { channel: 'joueurtv', connected: true, msgs: [
      { seq: 1, name: 'Zed', color: '#ff0080', text: '<img src=x onerror=alert(1)> salut', system: false, mention: false, src: 'own' },
      { seq: 2, name: 'Ana', color: 'red;background:url(x)', text: '@joueurtv gg', system: false, mention: true, src: 'tarvo' },
      { seq: 3, name: '', color: '#000000', text: 'Bienvenue', system: true, mention: false, src: 'own' },
    ] };
    const info = { ...APPROVED, hub: { twitch: true, yt: true, ig: false } };
    const p = await openStudio({ stream: { info } });
    try {
      await p.push({ type: 'scene', scene: { ...SCENE, hub_tarvo: true, hub_yt: false } });
      await p.page.waitForFunction(() => document.querySelectorAll('#chList .msg').length === 3);
      assert.equal(await p.page.textContent('#chState'), '#joueurtv');
      const msgs = await p.page.$$eval('#chList .msg', (m) => m.map((e) => [e.className, e.textContent]));
      assert.deepEqual(msgs, [
        ['msg', 'Zed <img src=x onerror=alert(1)> salut'],
        ['msg mention', 'TarvoAna @joueurtv gg'],
        ['msg sys', 'Bienvenue'],
      ]);
      assert.equal(await p.page.$$eval('#chList img', (x) => x.length), 0);
      assert.equal(await p.page.$eval('#chList .msg:nth-child(2) b', (b) => b.style.color), '');
      // Partner chats: YouTube available but off, Instagram not linked.
      assert.equal(await p.page.isVisible('#stHub'), true);
      assert.equal(await p.page.isDisabled('#stHub [data-hub="hub_ig"] input'), true);
      assert.equal(await p.page.textContent('#stHub [data-hub="hub_ig"] .help'), 'Pas encore relié par Orvane');
      assert.deepEqual(await p.page.$$eval('#chTo option', (o) => o.map((x) => x.value)), ['own', 'tarvo']);

      // The same list draws nothing again, nor the same header: the list
      // counts the documents it read.
      const reads = await p.page.$eval('#chList', (e) => Number(e.dataset.reads || 0));
      await p.page.evaluate(() => {
        document.querySelector('#chList .msg').dataset.mark = '1';
        document.querySelector('#chState .gdot').dataset.mark = '1';
      });
      await p.page.clock.runFor(1000);
      await p.page.waitForFunction((n) => Number(document.getElementById('chList').dataset.reads || 0) > n, reads);
      assert.equal(await p.page.$eval('#chList .msg', (e) => e.dataset.mark), '1');
      assert.equal(await p.page.$eval('#chState .gdot', (e) => e.dataset.mark), '1');
      chatDoc = { ...chatDoc, msgs: [...chatDoc.msgs, { seq: 4, name: 'Lou', color: '#00ff00', text: 'yo', src: 'yt' }] };
      await p.page.clock.runFor(1000);
      await p.page.waitForFunction(() => document.querySelectorAll('#chList .msg').length === 4);

      await p.page.fill('#chText', '   ');
      await p.page.click('#chSend');
      assert.deepEqual(await sentOf(p, 'chat_send'), []);
      await p.page.selectOption('#chTo', 'tarvo');
      await p.page.fill('#chText', '  merci à tous ');
      await p.page.press('#chText', 'Enter');
      assert.deepEqual(await sentOf(p, 'chat_send'), [{ cmd: 'chat_send', text: 'merci à tous', to: 'tarvo' }]);
      assert.equal(await p.page.inputValue('#chText'), '');
      await p.page.screenshot({ path: path.join(h.artefactDir(), 'studio-chat.png') });
    } finally {
      chatDoc = { channel: '', connected: false, msgs: [] };
      await p.close();
    }
  });

  it('says under the preview whether the live is off, on the air or reconnecting, with the button', async () => {
    const p = await openStudio();
    try {
      const cases = [
        [{ phase: 'off', reconnecting: false }, 'Activer le stream', 'Ta scène s\'affiche sur ton live Twitch quand tu streames avec Tarvo Studio.'],
        [{ phase: 'live', reconnecting: false }, '● Arrêter le stream', 'En direct : tes changements s\'appliquent tout de suite sur ton live.'],
        [{ phase: 'live', reconnecting: true }, '● Reconnexion…', 'Reconnexion au direct… tes changements s\'appliqueront dès le retour du direct.'],
        [{ phase: 'live', reconnecting: false }, '● Arrêter le stream', 'En direct : tes changements s\'appliquent tout de suite sur ton live.'],
      ];
      for (const [stream, button, note] of cases) {
        await p.push(state({ stream }));
        assert.equal(await p.page.textContent('#streamBtn'), button, JSON.stringify(stream));
        assert.ok((await p.page.textContent('#stNote')).startsWith(note), JSON.stringify(stream));
      }
    } finally {
      await p.close();
    }
  });

  it('without Twitch: the chat says how to connect and the form is off', async () => {
    const p = await openStudio({ stream: { info: { ok: true, configured: true, status: 'approved' } } });
    try {
      await p.page.waitForFunction(() => document.querySelector('#chList .empty'));
      assert.equal(await p.page.textContent('#chState'), 'Compte Twitch non connecté');
      assert.equal(await p.page.textContent('#chList'), 'Connecte ton compte Twitch dans Réglages → Stream Twitch pour lire et écrire dans ton chat.');
      assert.equal(await p.page.isDisabled('#chText'), true);
      assert.equal(await p.page.isVisible('#stHub'), false);
      assert.equal(await p.page.isVisible('#chTo'), false);
    } finally {
      await p.close();
    }
  });
});
