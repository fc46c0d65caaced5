// Test rig of the page: a small HTTP server on 127.0.0.1 that serves the
// assembled page, its logo and a real MP4 for "clip?f=", headless Chromium
// driven by playwright-core, and a stub of the host bridge that records the
// page's commands.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const UI = path.join(ROOT, 'ui');
const { assemble } = require(path.join(UI, 'build'));
const CHROMIUM = process.env.TARVO_CHROMIUM || '/usr/bin/chromium';
const PEERS = process.env.TARVO_TEST_PEERS === '1';

// Why the browser tests cannot run here, or '' when they can. Under the test
// script (TARVO_TEST_PEERS=1) a missing piece is a failure, not a skip.
function missing() {
  if (!fs.existsSync(CHROMIUM)) return 'Chromium absent (' + CHROMIUM + ')';
  try {
    require.resolve('playwright-core');
  } catch (e) {
    return 'playwright-core absent (npm ci dans tests/ui)';
  }
  return '';
}

function skipReason() {
  const why = missing();
  if (why && PEERS) throw new Error(why);
  return why;
}

// A short real H.264/AAC MP4 made with ffmpeg, or null without ffmpeg.
function makeClip(dir, seconds = 4) {
  const out = path.join(dir, 'clip.mp4');
  const r = spawnSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-shortest',
    '-movflags', '+faststart', out,
  ], { stdio: 'pipe' });
  if (r.error || r.status !== 0) {
    if (PEERS) throw new Error('ffmpeg: ' + (r.error ? r.error.message : r.stderr.toString()));
    return null;
  }
  return out;
}

function serveFile(req, res, file, type) {
  const size = fs.statSync(file).size;
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  let start = 0;
  let end = size - 1;
  if (m && (m[1] || m[2])) {
    if (m[1]) {
      start = Number(m[1]);
      if (m[2]) end = Math.min(Number(m[2]), size - 1);
    } else {
      start = Math.max(0, size - Number(m[2]));
    }
    if (start > end) {
      res.writeHead(416, { 'content-range': `bytes */${size}` });
      res.end();
      return;
    }
    res.writeHead(206, {
      'content-type': type, 'accept-ranges': 'bytes', 'content-length': end - start + 1,
      'content-range': `bytes ${start}-${end}/${size}`, 'cache-control': 'no-store',
    });
  } else {
    res.writeHead(200, { 'content-type': type, 'accept-ranges': 'bytes', 'content-length': size, 'cache-control': 'no-store' });
  }
  fs.createReadStream(file, { start, end }).pipe(res);
}

// Serves the page at "/" and under any prefix ending in "/" (so that a media
// base with a secret path works too). Records the decoded "f" of every clip
// and picture request.
// `routes` maps a last path segment to a handler (req, res, url) for the
// studio's own routes ("preview", "chat", "overlay").
// `page` is a file to serve in place of the page assembled from ui/src.
function startServer({ page = null, clip = null, routes = {} } = {}) {
  const html = page ? fs.readFileSync(page) : assemble();
  const clipRequests = [];
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    const last = u.pathname.slice(u.pathname.lastIndexOf('/') + 1);
    if (last === '' || last === 'index.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(html);
    } else if (last === 'logo.png') {
      serveFile(req, res, path.join(UI, 'logo.png'), 'image/png');
    } else if (Object.prototype.hasOwnProperty.call(routes, last)) {
      routes[last](req, res, u);
    } else if (last === 'clip') {
      clipRequests.push({ path: u.pathname, f: u.searchParams.get('f') });
      if (clip) serveFile(req, res, clip, 'video/mp4');
      else {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('introuvable');
      }
    } else if (last === 'picture') {
      // Any picture stands for a card's: the logo.
      clipRequests.push({ path: u.pathname, f: u.searchParams.get('f'), v: u.searchParams.get('v') });
      serveFile(req, res, path.join(UI, 'logo.png'), 'image/png');
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('introuvable');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        clipRequests,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      });
    });
  });
}

async function launch() {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  // Playwright gives the browser a fresh temporary profile and removes it.
  return { browser, close: () => browser.close() };
}

// Holds every page process of the browser still for `ms`, as a loaded
// machine does: the browser's network side goes on receiving meanwhile, and
// the page finds what came queued when it runs again. A page process of a
// closed page may end meanwhile; whatever was held goes on again, even when
// something fails.
async function holdPages(browser, ms) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const held = [];
  try {
    for (const { type, id } of processInfo) {
      if (type !== 'renderer') continue;
      let command = '';
      try {
        command = fs.readFileSync(`/proc/${id}/cmdline`, 'latin1');
      } catch (e) {
        continue;
      }
      if (!command.includes('--type=renderer')) continue;
      try {
        process.kill(id, 'SIGSTOP');
        held.push(id);
      } catch (e) {
        if (e.code !== 'ESRCH') throw e;
      }
    }
    if (!held.length) throw new Error('no page process to hold');
    await new Promise((r) => setTimeout(r, ms));
  } finally {
    for (const id of held) {
      try {
        process.kill(id, 'SIGCONT');
      } catch (e) {
        // Ended meanwhile.
      }
    }
  }
}

// The host's side of the bridge, installed before the page's scripts run:
// window.ipc.postMessage records each command (parsed) in window.__sent.
function bridgeScript(mediaBase) {
  return `
    window.__sent = [];
    Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (s) => window.__sent.push(JSON.parse(s)) }) });
    ${mediaBase ? `window.TARVO_MEDIA_BASE = ${JSON.stringify(mediaBase)};` : ''}
  `;
}

// Opens the page in a fresh context, with the bridge stub and the confirm
// answers taken from `confirms` (true accepts, false dismisses; shifted one
// per dialog; every question is kept in `questions`).
// `clock` (a Date) installs Playwright's fake timers before the page loads;
// once loaded the clock stands still at `clock` + 60 s until the test runs it.
async function openPage(browser, server, { mediaBase = '', width = 1180, height = 760, confirms = [], permissions = [], clock = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'fr-FR', timezoneId: 'UTC', permissions });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const questions = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    const yes = confirms.length ? confirms.shift() : false;
    (yes ? d.accept() : d.dismiss()).catch(() => {});
  });
  await page.addInitScript({ content: bridgeScript(mediaBase) });
  if (clock) await page.clock.install({ time: clock });
  await page.goto(server.url);
  await page.waitForFunction(() => window.__sent.some((c) => c.cmd === 'ready'));
  if (clock) await page.clock.pauseAt(new Date(clock.getTime() + 60000));
  return {
    page,
    errors,
    questions,
    confirms,
    push: (msg) => page.evaluate((m) => window.tarvo.receive(m), msg),
    sent: () => page.evaluate(() => window.__sent),
    clearSent: () => page.evaluate(() => { window.__sent.length = 0; }),
    close: () => context.close(),
  };
}

function artefactDir() {
  const dir = process.env.TARVO_UI_ARTEFACTS || path.join(ROOT, 'build-test', 'ui-artefacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function hasFfmpeg() {
  try {
    execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
    return true;
  } catch (e) {
    return false;
  }
}

module.exports = { ROOT, UI, skipReason, makeClip, serveFile, startServer, launch, holdPages, openPage, artefactDir, hasFfmpeg };
