// The page script: runs once, inside the private scope that the build wraps
// around it and the helpers. Everything it knows comes from the host's
// messages (window.tarvo.receive); everything it does goes out as commands
// (window.ipc.postMessage).
const H = TarvoHelpers;
const $ = (id) => document.getElementById(id);
const MEDIA_BASE = typeof window.TARVO_MEDIA_BASE === 'string' ? window.TARVO_MEDIA_BASE : '';

let state = H.normalizeState({});
let selected = null;
let video = null;
let previewing = false;
let tab = 'clips';
let profileDismissed = false;

// Writers that touch the document only when the value changes: the host
// sends the whole state after every event, and each needless write makes the
// web view lay out and paint again.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setHtml(el, html) {
  if (el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

function send(cmd) {
  try {
    window.ipc.postMessage(JSON.stringify(cmd));
  } catch (e) {
    // No host bridge (a plain browser): nothing to send to.
  }
}

// ---- toast -----------------------------------------------------------------

const CHAT_RELINK = 'Reconnecte ton compte Twitch (Réglages → Stream Twitch → Changer de compte) ' +
  'pour écrire dans le chat et recevoir les alertes followers.';

let toastTimer = 0;
function toast(text, error) {
  const t = $('toast');
  t.textContent = H.str(text);
  t.classList.toggle('err', !!error);
  t.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('on'), 3800);
}

// ---- modals ----------------------------------------------------------------

function openModal(id) {
  $(id).hidden = false;
}

function closeModal(id) {
  $(id).hidden = true;
  if (id === 'mConfirm') settleConfirm(false);
}

for (const m of document.querySelectorAll('.modal')) {
  m.addEventListener('click', (e) => {
    if (e.target === m || (e.target.closest('[data-close]') && m.contains(e.target))) closeModal(m.id);
  });
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  for (const m of document.querySelectorAll('.modal')) closeModal(m.id);
});

// ---- confirmation ----------------------------------------------------------

// Asks a question in the page's own sheet; resolves true when the user
// confirms, false on "Annuler", the backdrop or Escape. A new question
// answers the previous one with false.
let confirmDone = null;
function settleConfirm(yes) {
  const done = confirmDone;
  confirmDone = null;
  if (done) done(yes);
}

function ask(question, yesLabel) {
  settleConfirm(false);
  $('confirmText').textContent = question;
  $('confirmYes').textContent = yesLabel;
  openModal('mConfirm');
  $('confirmNo').focus();
  return new Promise((resolve) => { confirmDone = resolve; });
}

$('confirmYes').addEventListener('click', () => {
  $('mConfirm').hidden = true;
  settleConfirm(true);
});

// Generic command buttons: an element naming a command sends it, bare.
document.addEventListener('click', (e) => {
  const b = e.target.closest('[data-cmd]');
  if (b && !b.disabled) send({ cmd: b.dataset.cmd });
});

// ---- header and banners ----------------------------------------------------

// The pairing under way: the text with its code, shown in the link banner
// until the account is linked or the pairing ends ('' when none runs).
let pairingText = '';
let linkInvite = null;

function drawHeader() {
  const st = state.status;
  const text = H.str(st.text);
  const pill = $('pill');
  if (pill.title !== text) pill.title = text;
  setText($('pillText'), text);
  pill.classList.toggle('ok', st.ok === true);

  const linked = H.linked(state);
  setHtml($('acct'), H.accountHtml(state.account));
  const sb = $('streamBtn');
  const look = H.streamButton(state.stream.phase, {
    reconnecting: state.stream.reconnecting,
    startsIn: liveStartsAt === null ? 0 : (liveStartsAt - performance.now()) / 1000,
  });
  setHidden(sb, !linked);
  setText(sb, look.html);
  if (sb.title !== look.title) sb.title = look.title;
  sb.classList.toggle('live', look.live);
  sb.classList.toggle('reconnecting', look.reconnecting);
  countDownLiveStart();
  setHidden($('profileBtn'), !linked);
  setHidden($('linkBanner'), linked);
  // While a pairing runs, the banner shows its code in place of its invitation.
  if (linkInvite === null) linkInvite = $('linkText').innerHTML;
  setHtml($('linkText'), pairingText ? '<b>' + H.esc(pairingText) + '</b>' : linkInvite);
  setHidden($('profBanner'), !H.showProfileBanner(state, profileDismissed));
}

// A delayed live that is starting: when it goes on the air (performance.now()
// time), and the tick that counts the button down to it.
let liveStartsAt = null;
let liveStartTick = null;

function countDownLiveStart() {
  const counting = liveStartsAt !== null && state.stream.phase === 'starting' && liveStartsAt > performance.now();
  if (counting && liveStartTick === null) liveStartTick = setInterval(drawHeader, 250);
  if (!counting && liveStartTick !== null) {
    clearInterval(liveStartTick);
    liveStartTick = null;
  }
}

$('streamBtn').addEventListener('click', () => send({ cmd: 'stream_toggle' }));
$('profileBtn').addEventListener('click', () => send({ cmd: 'profile' }));
$('folderBtn').addEventListener('click', () => send({ cmd: 'folder' }));
$('settingsBtn').addEventListener('click', () => openModal('mSettings'));
$('profLater').addEventListener('click', () => {
  profileDismissed = true;
  $('profBanner').hidden = true;
});
$('profFill').addEventListener('click', () => openProfile());

// ---- tabs ------------------------------------------------------------------

function setTab(name) {
  tab = name;
  for (const b of document.querySelectorAll('.tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === name);
  for (const s of document.querySelectorAll('main > .screen')) s.hidden = s.id !== 'scr-' + name;
  if (name !== 'clips' && video) video.pause();
  if (name === 'plan') planning.load();
  studio.visibility();
}

for (const b of document.querySelectorAll('.tabs [data-tab]')) {
  b.addEventListener('click', () => setTab(b.dataset.tab));
}


// ---- clip list -------------------------------------------------------------

const cards = new Map(); // path -> card parts, kept between drawings
const thumbWatch = 'IntersectionObserver' in window
  ? new IntersectionObserver(onThumbNear, { root: $('list'), rootMargin: '200px' })
  : null;

// A card's clip is read only once the card comes near the visible part of
// the list: its picture from the host, and its metadata (the duration).
function loadThumb(card) {
  card.near = true;
  if (!card.vid.getAttribute('src')) card.vid.src = H.clipUrl(MEDIA_BASE, card.el.dataset.path);
  if (card.pic.getAttribute('src') !== card.picUrl) card.pic.src = card.picUrl;
}

function onThumbNear(entries) {
  for (const e of entries) {
    if (!e.isIntersecting) continue;
    thumbWatch.unobserve(e.target);
    const card = cards.get(e.target.dataset.path);
    if (card && card.el === e.target) loadThumb(card);
  }
}

function makeCard(path) {
  const el = document.createElement('div');
  el.className = 'card';
  el.dataset.path = path;
  el.innerHTML = '<div class="thumb"><video muted preload="metadata"></video><img alt="" hidden>' +
    '<span class="dur" hidden></span></div>' +
    '<div class="cinfo"><div class="ctitle"></div><div class="cline"></div><span class="badge"></span></div>';
  const card = {
    el,
    near: false,
    picUrl: '',
    vid: el.querySelector('video'),
    pic: el.querySelector('img'),
    dur: el.querySelector('.dur'),
    title: el.querySelector('.ctitle'),
    line: el.querySelector('.cline'),
    badge: el.querySelector('.badge'),
  };
  card.vid.muted = true;
  card.vid.addEventListener('loadedmetadata', () => {
    card.dur.textContent = H.fmtDur(card.vid.duration);
    card.dur.hidden = false;
  });
  // The picture is shown once it arrived; a clip without one keeps the
  // black box.
  card.pic.addEventListener('load', () => { card.pic.hidden = false; });
  card.pic.addEventListener('error', () => { card.pic.hidden = true; });
  el.addEventListener('click', () => select(path, true));
  return card;
}

function dropCard(path, card) {
  if (thumbWatch) thumbWatch.unobserve(card.el);
  card.vid.removeAttribute('src');
  card.vid.load();
  card.pic.removeAttribute('src');
  card.el.remove();
  cards.delete(path);
}

function drawList() {
  const list = $('list');
  const clips = state.clips;
  const seen = new Set();
  let at = 0;
  for (const c of clips) {
    let card = cards.get(c.path);
    if (!card) {
      card = makeCard(c.path);
      cards.set(c.path, card);
      if (thumbWatch) thumbWatch.observe(card.el);
      else card.near = true;
    }
    const picUrl = H.pictureUrl(MEDIA_BASE, c);
    if (card.picUrl !== picUrl) {
      card.picUrl = picUrl;
      if (card.near) loadThumb(card);
    }
    const title = H.str(c.title);
    setText(card.title, title);
    if (card.title.title !== title) card.title.title = title;
    setText(card.line, H.clipLine(c));
    const badge = H.clipBadge(c);
    setText(card.badge, badge.text);
    if (card.badge.className !== 'badge ' + badge.kind) card.badge.className = 'badge ' + badge.kind;
    card.el.classList.toggle('sel', c.path === selected);
    // Moved only when out of place: a card taken out and put back is laid
    // out and painted again.
    if (list.children[at] !== card.el) list.insertBefore(card.el, list.children[at] || null);
    at++;
    seen.add(c.path);
  }
  for (const [path, card] of cards) if (!seen.has(path)) dropCard(path, card);

  let empty = $('emptyList');
  if (clips.length) {
    if (empty) empty.remove();
  } else {
    if (!empty) {
      empty = document.createElement('div');
      empty.id = 'emptyList';
      empty.className = 'empty';
      list.appendChild(empty);
    }
    setHtml(empty, H.emptyListHtml(state.settings.hotkey));
  }
}

// ---- player and detail -----------------------------------------------------

function currentClip() {
  return state.clips.find((c) => c.path === selected) || null;
}

// Lets go of the file: a cleared source closes it.
function detach(v) {
  v.pause();
  v.removeAttribute('src');
  v.load();
}

function clearPlayer() {
  if (video) detach(video);
  video = null;
  stopPreview();
  $('ra').value = 0;
  $('rb').value = 1000;
  $('head').style.left = '0';
  drawRange();
}

function drawPlayer() {
  if (video) return;
  const text = H.playerPlaceholder(state.clips);
  const old = $('player').firstElementChild;
  if (old && old.className === 'ph') {
    setText(old, text);
    return;
  }
  const ph = document.createElement('div');
  ph.className = 'ph';
  ph.textContent = text;
  $('player').replaceChildren(ph);
}

function select(path, play = true) {
  if (path === selected && video && video.getAttribute('src')) return;
  selected = path;
  stopPreview();
  const v = document.createElement('video');
  v.controls = true;
  v.preload = 'metadata';
  v.autoplay = play;
  v.src = H.clipUrl(MEDIA_BASE, path);
  v.addEventListener('loadedmetadata', () => {
    // Loaded again after a stall: back to where it stood, range kept.
    if (typeof v.__resumeAt === 'number') {
      v.currentTime = v.__resumeAt;
      delete v.__resumeAt;
      return;
    }
    $('ra').value = 0;
    $('rb').value = 1000;
    drawRange();
  });
  watchStall(v);
  v.addEventListener('timeupdate', onTime);
  v.addEventListener('ended', () => {
    if (previewing) {
      v.currentTime = range().start;
      v.play().catch(() => {});
    }
  });
  if (video) detach(video);
  video = v;
  $('player').replaceChildren(v);
  drawList();
  drawDetail();
}

// A player that says it plays while its time stands still and no byte of
// the clip comes in has lost the clip's stream (its connection ended while
// it sat paused or loaded only the start): it loads the clip again from where
// it stood and plays on. A paused, ended or seeking player is left alone, and
// so is one that waits for a transfer still going, however slowly (its
// "progress" events). The stall is timed on the page's clock, not counted in
// ticks of the timer, which come late and bunched under load; but a tick
// that comes late counts for at most two ticks' time: the page itself was
// held up (a busy or frozen machine), and the bytes that came meanwhile wait
// in its queue behind that tick. Each press of play allows a few such
// restarts, so a clip that cannot play is not asked for over and over.
const STALL_TICK_MS = 500;
const STALL_MS = 2500;
const STALL_RESTARTS = 3;

function watchStall(v) {
  let timer = null;
  let last = -1;
  let still = 0;
  let lastTick = 0;
  let restarts = 0;
  const stop = () => {
    clearInterval(timer);
    timer = null;
  };
  const moving = () => {
    last = v.currentTime;
    still = 0;
  };
  const tick = () => {
    const now = performance.now();
    const since = Math.min(now - lastTick, 2 * STALL_TICK_MS);
    lastTick = now;
    if (video !== v || v.paused || v.ended || v.error) {
      stop();
      return;
    }
    if (v.seeking || v.currentTime !== last || typeof v.__resumeAt === 'number') {
      moving();
      return;
    }
    still += since;
    if (still < STALL_MS || restarts >= STALL_RESTARTS) return;
    restarts += 1;
    restartPlayer(v);
    moving();
  };
  // Bytes of the clip came in: the player is waiting for data, not stuck.
  v.addEventListener('progress', () => {
    still = 0;
  });
  v.addEventListener('play', () => {
    if (!v.__restarting) restarts = 0;
    v.__restarting = false;
    last = -1;
    still = 0;
    lastTick = performance.now();
    if (!timer) timer = setInterval(tick, STALL_TICK_MS);
  });
}

// The address changes with each restart, so that the browser asks for the
// clip afresh and never waits on the stalled transfer it may keep for the
// old one. Only play() starts it again: a pause pressed while it loads holds.
let restartSerial = 0;
function restartPlayer(v) {
  const src = v.getAttribute('src');
  if (!src || v.paused) return;
  v.__resumeAt = v.currentTime;
  v.__restarting = true;
  v.autoplay = false;
  v.removeAttribute('src');
  v.load();
  restartSerial += 1;
  v.src = src.replace(/&r=\d+$/, '') + '&r=' + restartSerial;
  v.play().catch(() => {});
}

function drawDetail() {
  const c = currentClip();
  setHidden($('detail'), !c);
  if (!c) return;
  setText($('dTitle'), H.str(c.title));
  setText($('dMeta'), H.detailLine(c));
  setHtml($('dActions'), H.actionsHtml(c, H.linked(state)));
}

function copyText(text) {
  const done = () => toast('Lien copié.');
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => {});
    return;
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  document.body.appendChild(ta);
  ta.select();
  try {
    if (document.execCommand('copy')) done();
  } catch (e) {
    // Clipboard refused: nothing to show.
  }
  ta.remove();
}

$('dActions').addEventListener('click', (e) => {
  const b = e.target.closest('[data-act]');
  const c = currentClip();
  if (!b || b.disabled || !c) return;
  switch (b.dataset.act) {
    case 'view':
      send({ cmd: 'open', url: H.str(c.url) });
      break;
    case 'copy':
      copyText(H.str(c.url));
      break;
    case 'unpublish':
      ask('Retirer ce clip de ta fiche ? Il reste sur ton PC.', 'Retirer').then((yes) => {
        if (yes) send({ cmd: 'unpublish', path: c.path });
      });
      break;
    case 'upload':
      send({ cmd: 'upload', path: c.path });
      break;
    case 'reveal':
      send({ cmd: 'reveal', path: c.path });
      break;
    case 'delete':
      ask(H.deleteQuestion(c), 'Supprimer').then((yes) => {
        if (!yes) return;
        // The player may show another clip by now: it lets go of its file
        // only when it is this one.
        if (video && selected === c.path) detach(video);
        send({ cmd: 'delete', path: c.path });
      });
      break;
    default:
      break;
  }
});

// ---- trim ------------------------------------------------------------------

function duration() {
  const d = video ? video.duration : 0;
  return Number.isFinite(d) && d > 0 ? d : 0;
}

function range() {
  return H.rangeSeconds(Number($('ra').value), Number($('rb').value), duration());
}

function drawRange() {
  const a = Number($('ra').value);
  const b = Number($('rb').value);
  const band = $('band');
  band.style.left = Math.min(a, b) / 10 + '%';
  band.style.width = Math.abs(b - a) / 10 + '%';
  const r = range();
  $('tA').textContent = H.fmtDur(r.start);
  $('tLen').textContent = 'Extrait de ' + H.fmtDur(r.end - r.start);
  $('tB').textContent = H.fmtDur(r.end);
}

function onTime() {
  const d = duration();
  if (!video || !d) return;
  $('head').style.left = Math.min(100, video.currentTime / d * 100) + '%';
  if (previewing) {
    const r = range();
    if (video.currentTime >= r.end) video.currentTime = r.start;
  }
}

function seekTo(handle) {
  const d = duration();
  drawRange();
  if (d) video.currentTime = Number(handle.value) / 1000 * d;
}

for (const id of ['ra', 'rb']) {
  $(id).addEventListener('input', () => seekTo($(id)));
}

function setHandle(id) {
  if (!video) return;
  const v = H.handleAt(video.currentTime, video.duration);
  if (v === null) return;
  $(id).value = v;
  drawRange();
}

$('tStart').addEventListener('click', () => setHandle('ra'));
$('tEnd').addEventListener('click', () => setHandle('rb'));

function stopPreview() {
  previewing = false;
  $('tPreview').textContent = 'Voir l\'extrait';
}

$('tPreview').addEventListener('click', () => {
  if (previewing) {
    stopPreview();
    if (video) video.pause();
    return;
  }
  if (!video) return;
  previewing = true;
  $('tPreview').textContent = 'Arrêter l\'aperçu';
  video.currentTime = range().start;
  video.play().catch(() => {});
});

$('tMake').addEventListener('click', () => {
  if (selected === null || !video) return;
  const r = range();
  const err = H.trimError(r);
  if (err) {
    toast(err, true);
    return;
  }
  $('tMake').disabled = true;
  send({ cmd: 'trim', path: selected, start: r.start, end: r.end });
});

// ---- settings modal --------------------------------------------------------

function switchRow(sw) {
  return '<div class="row"><div class="lbl"><b class="t">' + H.esc(sw.label) + '</b>' +
    (sw.help ? '<div class="help">' + H.esc(sw.help) + '</div>' : '') + '</div>' +
    '<label class="switch"><input type="checkbox" data-key="' + sw.key + '"><span></span></label></div>';
}

$('switches').innerHTML = H.SWITCHES.map(switchRow).join('');
$('planSwitches').innerHTML = H.PLAN_SWITCHES.map(switchRow).join('');
$('sPerf').innerHTML = Object.keys(H.PERF)
  .map((k) => '<option value="' + k + '">' + H.esc(H.PERF[k].text) + '</option>').join('');

for (const input of document.querySelectorAll('#mSettings input[data-key]')) {
  input.addEventListener('change', () => send({ cmd: 'set', key: input.dataset.key, value: input.checked }));
}
$('sHotkey').addEventListener('change', () => send({ cmd: 'set', key: 'hotkey', value: $('sHotkey').value }));
$('sClip').addEventListener('change', () => send({ cmd: 'set', key: 'clip_seconds', value: Number($('sClip').value) }));
$('sPerf').addEventListener('change', () => send({ cmd: 'set', key: 'perf', value: $('sPerf').value }));

let clipOptionsKey = '';
function drawSettings() {
  const s = state.settings;
  const v = H.settingsView(state);

  const hk = $('sHotkey');
  if (hk.options.length !== state.hotkeys.length) {
    hk.innerHTML = state.hotkeys.map((k) => '<option value="' + H.esc(k) + '">' + H.esc(k) + '</option>').join('');
  }
  hk.value = v.hotkey;
  setText($('hHotkey'), v.hotkeyHelp);

  const key = v.durations.join(',');
  const clip = $('sClip');
  if (key !== clipOptionsKey) {
    clip.innerHTML = v.durations.map((d) => '<option value="' + d + '">' + H.esc(H.durLabel(d)) + '</option>').join('');
    clipOptionsKey = key;
  }
  clip.value = String(v.clipSeconds);
  clip.disabled = v.durationDisabled;
  setText($('hClip'), v.durationHelp);

  $('sPerf').value = v.perf;
  $('sPerf').disabled = v.perfDisabled;
  setText($('hPerf'), v.perfHelp);

  for (const input of document.querySelectorAll('#mSettings input[data-key]')) {
    input.checked = s[input.dataset.key] === true;
  }
  setText($('version'), 'Tarvo Studio ' + state.version);
  setHidden($('unlinkBtn'), !H.linked(state));
}

// ---- stream box ------------------------------------------------------------

let lastBox = null;
function drawStreamBox() {
  const box = $('streamBox');
  const html = H.streamBoxHtml(state);
  if (html !== lastBox) {
    box.innerHTML = html;
    lastBox = html;
  }
  const q = $('sQuality');
  if (q) q.value = H.streamQuality(state.stream);
  const d = $('sDelay');
  if (d) d.value = String(H.streamDelay(state.stream));
  if (state.stream.open === true) {
    closeModal('mProfile');
    openModal('mSettings');
    box.scrollIntoView({ block: 'center' });
    send({ cmd: 'stream_opened' });
  }
}

$('streamBox').addEventListener('change', (e) => {
  if (e.target.id === 'sQuality') send({ cmd: 'set', key: 'stream_quality', value: e.target.value });
  if (e.target.id === 'sDelay') send({ cmd: 'set', key: 'stream_delay', value: Number(e.target.value) });
});

$('streamBox').addEventListener('click', (e) => {
  const b = e.target.closest('[data-act]');
  if (!b) return;
  if (b.dataset.act === 'request') {
    const consent = $('sConsent');
    if (!consent || !consent.checked) toast('Coche l\'accord de diffusion pour demander l\'accès.', true);
    else send({ cmd: 'stream_request', consent: true });
  } else if (b.dataset.act === 'profile') {
    openProfile();
  }
});

// ---- profile modal ---------------------------------------------------------

$('profileForm').innerHTML = H.PROFILE_FIELDS.map((f) => {
  const attrs = ' id="pf-' + f.key + '"' + (f.max ? ' maxlength="' + f.max + '"' : '') +
    (f.placeholder ? ' placeholder="' + H.esc(f.placeholder) + '"' : '');
  const field = f.rows ? '<textarea rows="' + f.rows + '"' + attrs + '></textarea>' : '<input type="text"' + attrs + '>';
  return '<label for="pf-' + f.key + '">' + H.esc(f.label) + '</label>' + field;
}).join('');

let profileUrl = '';
function openProfile() {
  const info = H.streamInfo(state);
  if (!info || !H.isObj(info.profile)) return;
  const p = info.profile;
  for (const f of H.PROFILE_FIELDS) {
    const v = p[f.key];
    $('pf-' + f.key).value = typeof v === 'string' ? v : (v == null ? '' : String(v));
  }
  profileUrl = H.str(p.url);
  $('profileLink').hidden = !profileUrl;
  closeModal('mSettings');
  openModal('mProfile');
  $('pf-name').focus();
}

$('profileLink').addEventListener('click', (e) => {
  e.preventDefault();
  if (profileUrl) send({ cmd: 'open', url: profileUrl });
});

$('profileSave').addEventListener('click', () => {
  const values = {};
  for (const f of H.PROFILE_FIELDS) values[f.key] = $('pf-' + f.key).value;
  const res = H.buildProfile(values);
  if (res.error) {
    toast(res.error, true);
    return;
  }
  send({ cmd: 'stream_profile', profile: res.profile });
  closeModal('mProfile');
});

// ---- planning screen -------------------------------------------------------

// Asks a yes/no question in the page's own sheet and runs `yes` on a yes.
function askThen(question, yes) {
  ask(question, 'Supprimer').then((ok) => { if (ok) yes(); });
}

function copyField(id) {
  const el = $(id);
  const done = () => toast('Copié.');
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(el.value).then(done, () => {});
    return;
  }
  el.select();
  try {
    if (document.execCommand('copy')) done();
  } catch (e) {
    // Clipboard refused: nothing to show.
  }
}

const planning = {
  offset: 0,
  data: null,
  drawnKey: '',

  load(offset = this.offset) {
    this.offset = H.clampOffset(offset);
    if (H.linked(state)) send({ cmd: 'schedule', offset: this.offset });
    this.draw();
  },

  receive(data) {
    if (!H.isObj(data)) return;
    this.data = data;
    this.draw();
  },

  shown() {
    return this.data && this.data.offset === this.offset ? this.data : null;
  },

  draw() {
    if (tab !== 'plan') return;
    const linked = H.linked(state);
    $('pAdd').disabled = !linked || !this.data;
    const grid = $('pGrid');
    if (!linked) {
      $('pWeek').textContent = '';
      $('pNote').textContent = '';
      $('pShare').hidden = true;
      this.wide('unlinked', () => {
        const b = document.createElement('b');
        b.textContent = 'Lie ton compte Steam';
        return [b, ' pour gérer ton planning sur orvane.'];
      });
      return;
    }
    if (!this.data) {
      this.wide('loading', () => ['Chargement du planning…']);
      return;
    }
    // Another week than the shown one: the requested week is on its way.
    const data = this.shown();
    if (!data) return;
    $('pWeek').textContent = H.weekLabel(data);
    $('pShare').hidden = !(H.isObj(data.share) && H.str(data.share.url));
    $('pNote').textContent = H.planNote(data.can_stream === true, state.settings.share_sessions === true);
    const key = JSON.stringify([data.days, data.today, data.items]);
    if (key === this.drawnKey && grid.querySelector('.day')) return;
    this.drawnKey = key;
    const today = H.str(data.today);
    grid.replaceChildren(...H.weekDays(data).map((date, i) => this.dayPanel(data, date, i, today)));
  },

  // One wide message in place of the grid.
  wide(key, parts) {
    this.drawnKey = '';
    const grid = $('pGrid');
    const cur = grid.firstElementChild;
    if (cur && cur.dataset.wide === key) return;
    const el = document.createElement('div');
    el.className = 'wide';
    el.dataset.wide = key;
    el.append(...parts());
    grid.replaceChildren(el);
  },

  dayPanel(data, date, i, today) {
    const el = document.createElement('div');
    el.className = 'day' + (date && date === today ? ' today' : '');
    el.dataset.date = date;
    const head = document.createElement('div');
    head.className = 'dhead';
    const name = document.createElement('b');
    name.textContent = H.DAY_NAMES[i];
    const label = document.createElement('span');
    label.className = 'muted';
    label.textContent = H.dateLabel(date);
    head.append(name, label);
    if (date && (!today || date >= today)) {
      const add = document.createElement('button');
      add.className = 'dadd';
      add.title = 'Ajouter un créneau ce jour';
      add.textContent = '+';
      add.addEventListener('click', () => this.openSlot(date));
      head.append(add);
    }
    el.append(head);
    for (const slot of H.slotsOfDay(data.items, date)) el.append(this.slotCard(slot));
    return el;
  },

  slotCard(slot) {
    const v = H.slotView(slot);
    const el = document.createElement('div');
    el.className = 'slot ' + v.cls;
    const t = document.createElement('div');
    t.className = 'st';
    t.textContent = v.title;
    const l = document.createElement('div');
    l.className = 'sl';
    l.textContent = v.line;
    el.append(t, l);
    if (v.removable) {
      const x = document.createElement('button');
      x.className = 'sx';
      x.title = 'Supprimer';
      x.textContent = '×';
      x.addEventListener('click', () => {
        const q = slot.recurring === true ? 'Supprimer ce créneau pour toutes les semaines ?' : 'Supprimer ce créneau ?';
        askThen(q, () => send({ cmd: 'schedule_delete', id: slot.id, offset: this.offset }));
      });
      el.append(x);
    }
    return el;
  },

  openSlot(day) {
    const data = this.shown() || this.data;
    if (!data || !H.linked(state)) return;
    const can = data.can_stream === true;
    $('slStreamOpt').textContent = can ? 'Stream (planning Orvane)' : 'Stream (mon planning perso)';
    const today = H.str(data.today);
    $('slDate').min = today;
    $('slDate').value = H.slotFormDate(data, day);
    $('slWeekly').checked = false;
    // The texts of a cancelled or sent slot never carry over to the next one.
    $('slGame').value = '';
    $('slSquad').value = '';
    const games = [...new Set(state.clips.map((c) => H.str(c.game)).filter(Boolean))];
    $('slGames').replaceChildren(...games.map((g) => {
      const o = document.createElement('option');
      o.value = g;
      return o;
    }));
    this.slotFields();
    openModal('mSlot');
  },

  slotFields() {
    const stream = $('slKind').value === 'stream';
    for (const el of document.querySelectorAll('#mSlot .fstream')) el.hidden = !stream;
    for (const el of document.querySelectorAll('#mSlot .fplay')) el.hidden = stream;
    const can = !!(this.data && this.data.can_stream === true);
    $('slHelp').textContent = !stream
      ? 'Indique quand tu joues sur le serveur Skarnel Tarvo : les autres joueurs voient qui est dispo.'
      : can ? 'Ton créneau de stream apparaît dans le planning Orvane et sur ton planning perso.'
        : 'Ton créneau apparaît sur ton planning perso : partage-le sur ton site, ton Discord ou ta chaîne avec « Partager mon planning ».';
  },

  addSlot() {
    const res = H.buildSlot({
      kind: $('slKind').value, date: $('slDate').value, recurring: $('slWeekly').checked,
      start: $('slStart').value, end: $('slEnd').value, game: $('slGame').value, squad: $('slSquad').value,
      min: $('slDate').min,
    });
    if (res.error) {
      toast(res.error, true);
      return;
    }
    send({ cmd: 'schedule_add', offset: this.offset, slot: res.slot });
    closeModal('mSlot');
  },

  shareAddress() {
    const data = this.shown() || this.data;
    const url = data && H.isObj(data.share) ? H.str(data.share.url) : '';
    return H.shareUrl(url, $('shLight').checked, $('shClear').checked);
  },

  fillShare() {
    const address = this.shareAddress();
    $('shUrl').value = address;
    $('shCode').value = H.iframeCode(address);
  },

  openShare() {
    const look = H.lookView(this.shown() || this.data);
    $('lkAccent').value = look.accent;
    $('lkBg').value = look.bg;
    $('lkUseBg').checked = look.useBg;
    $('lkHide').checked = look.hideBrand;
    this.fillShare();
    openModal('mShare');
  },

  saveLook() {
    send({
      cmd: 'schedule_look',
      data: { accent: $('lkAccent').value, bg: $('lkUseBg').checked ? $('lkBg').value : '', hide_brand: $('lkHide').checked },
    });
  },
};

$('pPrev').addEventListener('click', () => planning.load(planning.offset - 1));
$('pNext').addEventListener('click', () => planning.load(planning.offset + 1));
$('pToday').addEventListener('click', () => planning.load(0));
$('pAdd').addEventListener('click', () => planning.openSlot(''));
$('pShare').addEventListener('click', () => planning.openShare());
$('slKind').addEventListener('change', () => planning.slotFields());
$('slAdd').addEventListener('click', () => planning.addSlot());
$('shLight').addEventListener('change', () => planning.fillShare());
$('shClear').addEventListener('change', () => planning.fillShare());
$('lkSave').addEventListener('click', () => planning.saveLook());
for (const b of document.querySelectorAll('#mShare [data-copy]')) b.addEventListener('click', () => copyField(b.dataset.copy));
$('shView').addEventListener('click', (e) => {
  e.preventDefault();
  send({ cmd: 'open', url: planning.shareAddress() });
});

// ---- studio screen ---------------------------------------------------------

const SCENE_TITLES = { soon: 'LE STREAM VA COMMENCER', pause: 'JE REVIENS VITE' };
const MAX_LAYERS = 8;
// The preview's pace: each image costs the web view an allocation, a clearing
// and a paint of the whole stage, and the window's own process showing it as
// much again, about 4 % of a core per image a second on a busy machine
// without a GPU; two a second keep the open studio near a tenth of a core.
const PREVIEW_GAP_MS = 500;
const MAX_IMAGE_BYTES = 10 * 1048576;
const HUB_NOTES = { hub_tarvo: 'tarvo', hub_yt: 'yt', hub_ig: 'ig' };
const SRC_TITLES = { tarvo: 'Twitch Orvane', yt: 'YouTube Orvane', ig: 'Instagram Orvane' };
const REPLY_TEXTS = { own: 'Répondre sur ma chaîne', tarvo: 'Répondre sur Twitch Orvane', yt: 'Répondre sur YouTube Orvane' };

const studio = {
  scene: null,
  cams: null,
  layers: [],
  sel: -1,
  aspect: 16 / 9,
  drag: null,
  run: 0,
  timer: 0,
  sig: null,
  shown: true,
  camsKey: null,
  targetsKey: 'own',
  save: null,

  visible() {
    return tab === 'studio' && this.shown && !document.hidden;
  },

  // Recomputed on every tab change, "shown" message and document visibility change.
  visibility() {
    this.run += 1;
    clearInterval(this.timer);
    this.timer = 0;
    if (!this.visible()) return;
    send({ cmd: 'studio_get' });
    send({ cmd: 'scene_get' });
    send({ cmd: 'cams' });
    this.note();
    this.poll();
    this.timer = setInterval(() => {
      this.poll();
      this.countdown();
    }, 1000);
    this.fit();
    this.preview(this.run);
  },

  receive(msg) {
    switch (msg.type) {
      case 'scene':
        if (!H.isObj(msg.scene)) return;
        this.scene = Object.assign({}, msg.scene);
        this.drawScene();
        break;
      case 'studio':
        if (this.drag || !Array.isArray(msg.layers)) return;
        this.layers = msg.layers.filter(H.isObj).map((l) => Object.assign({}, l));
        if (this.sel >= this.layers.length) this.sel = this.layers.length - 1;
        this.drawLayers();
        break;
      case 'cams':
        this.cams = Array.isArray(msg.cams) ? msg.cams : [];
        this.drawCams();
        break;
      case 'shown':
        this.shown = msg.on === true;
        this.visibility();
        break;
      default:
        break;
    }
  },

  // ---- preview and stage ----

  // One image load at a time, each asked PREVIEW_GAP_MS after the previous
  // one (at most 2 a second; the host answers no sooner than it has a new
  // image) and never sooner than 20 ms after it was shown.
  preview(run) {
    if (run !== this.run) return;
    const img = $('stPrev');
    const asked = Date.now();
    img.onload = () => {
      if (run !== this.run) return;
      img.dataset.loads = String(Number(img.dataset.loads || 0) + 1);
      setHidden(img, false);
      setHidden($('stWait'), true);
      const ratio = img.naturalWidth / img.naturalHeight;
      if (Number.isFinite(ratio) && ratio > 0 && Math.abs(ratio - this.aspect) > 0.01) {
        this.aspect = ratio;
        this.fit();
      }
      setTimeout(() => this.preview(run), Math.max(20, PREVIEW_GAP_MS - (Date.now() - asked)));
    };
    img.onerror = () => {
      if (run !== this.run) return;
      img.dataset.fails = String(Number(img.dataset.fails || 0) + 1);
      setHidden(img, true);
      setHidden($('stWait'), false);
      setTimeout(() => this.preview(run), 1000);
    };
    // The page's own address: the web view reads it from the program
    // directly, where the media base would go through its network process
    // for every image.
    // "w": the stage's width in screen pixels, so that the host makes no
    // larger image than the stage shows. "next": the host answers with an
    // image this loop has not shown yet, waiting for it if need be, so that
    // the page follows the host's pace (slower while the live falls behind)
    // and never loads and paints the same image twice.
    const shown = Math.round($('stStage').clientWidth * (window.devicePixelRatio || 1));
    img.src = 'preview?t=' + Date.now() + (shown > 0 ? '&w=' + shown : '') + '&next=1';
  },

  fit() {
    const area = $('stArea');
    const r = H.fitStage(area.clientWidth, area.clientHeight, this.aspect);
    const stage = $('stStage');
    stage.style.aspectRatio = 'auto';
    stage.style.width = r.w + 'px';
    stage.style.height = r.h + 'px';
  },

  note() {
    const n = $('stNote');
    const obs = state.settings.obs === true;
    n.classList.toggle('obs', obs);
    if (obs) {
      n.textContent = 'Tu enregistres avec OBS : place tes images directement dans OBS, le Studio ne s\'applique qu\'à l\'enregistrement intégré.';
    } else if (state.stream.phase === 'live' && state.stream.reconnecting === true) {
      const b = document.createElement('b');
      b.textContent = 'Reconnexion au direct…';
      n.replaceChildren(b, ' tes changements s\'appliqueront dès le retour du direct.');
    } else if (state.stream.phase === 'live') {
      const b = document.createElement('b');
      b.textContent = 'En direct :';
      n.replaceChildren(b, ' tes changements s\'appliquent tout de suite sur ton live.');
    } else {
      n.textContent = 'Ta scène s\'affiche sur ton live Twitch quand tu streames avec Tarvo Studio. Tes clips restent propres, sans scène ni images.';
    }
    this.drawHub();
  },

  // ---- scene ----

  edit(key, value) {
    if (!this.scene) return;
    this.scene[key] = value;
    this.drawScene();
    send({ cmd: 'scene_set', scene: this.scene });
  },

  drawScene() {
    const sc = this.scene;
    if (!sc) return;
    const key = H.str(sc.scene);
    for (const b of document.querySelectorAll('[data-scene]')) b.classList.toggle('on', b.dataset.scene === key);
    const titled = key === 'soon' || key === 'pause';
    $('stTitleBox').hidden = !titled;
    const title = $('stTitle');
    title.placeholder = SCENE_TITLES[key] || '';
    // The field keeps what is being typed in it.
    if (document.activeElement !== title && title.value !== H.str(sc.title)) title.value = H.str(sc.title);
    $('stCount').hidden = key !== 'soon';
    this.countdown();
    for (const b of document.querySelectorAll('[data-theme]')) b.classList.toggle('on', b.dataset.theme === sc.theme);
    for (const b of document.querySelectorAll('[data-size]')) b.classList.toggle('on', b.dataset.size === sc.size);
    for (const i of document.querySelectorAll('#stControls input[data-skey]')) i.checked = sc[i.dataset.skey] === true;
    this.drawCams();
    this.drawHub();
  },

  countdown() {
    if (!this.scene) return;
    const left = H.countdownLabel(this.scene.soon_until, Date.now() / 1000);
    setText($('stLeft'), left);
    $('stCount').querySelector('[data-soon="0"]').classList.toggle('on', !left);
  },

  drawCams() {
    if (!this.scene || !this.cams) return;
    const entries = H.camEntries(this.scene, this.cams);
    const sel = $('stCam');
    const key = JSON.stringify(entries);
    if (key !== this.camsKey) {
      this.camsKey = key;
      if (!entries.length) {
        const o = document.createElement('option');
        o.textContent = 'Aucune webcam trouvée';
        sel.replaceChildren(o);
      } else {
        sel.replaceChildren(...entries.map((c) => {
          const o = document.createElement('option');
          o.value = c.link;
          o.textContent = c.name;
          return o;
        }));
      }
    }
    sel.disabled = !entries.length;
    if (entries.length) {
      const cam = H.str(this.scene.cam);
      sel.value = entries.some((c) => c.link === cam) ? cam : entries[0].link;
    }
  },

  camOn(on) {
    if (!this.scene) return;
    if (on && !H.str(this.scene.cam)) {
      const first = (this.cams || []).find((c) => H.isObj(c) && H.str(c.link));
      if (first) {
        this.scene.cam = H.str(first.link);
        this.scene.cam_name = H.str(first.name);
      } else {
        toast('Aucune webcam trouvée : branche-la puis rouvre le Studio.', true);
      }
    }
    this.edit('cam_on', on);
  },

  drawHub() {
    const hub = H.hubChannels(H.streamInfo(state));
    setHidden($('stHub'), !hub);
    if (!hub) return;
    for (const row of document.querySelectorAll('#stHub [data-hub]')) {
      const k = row.dataset.hub;
      const ok = hub[HUB_NOTES[k]];
      const input = row.querySelector('input');
      input.disabled = !ok;
      input.checked = ok && !!this.scene && this.scene[k] === true;
      row.classList.toggle('off', !ok);
      setText(row.querySelector('.help'), ok ? row.dataset.note : 'Pas encore relié par Orvane');
    }
    const targets = H.replyTargets(H.streamInfo(state), this.scene);
    const key = targets.join(',');
    if (key === this.targetsKey) return;
    this.targetsKey = key;
    const to = $('chTo');
    const chosen = to.value;
    to.replaceChildren(...targets.map((t) => {
      const o = document.createElement('option');
      o.value = t;
      o.textContent = REPLY_TEXTS[t];
      return o;
    }));
    to.value = targets.includes(chosen) ? chosen : 'own';
    to.hidden = targets.length < 2;
  },

  // ---- image layers ----

  layerUrl(l) {
    return MEDIA_BASE + 'overlay?f=' + encodeURIComponent(H.str(l.file));
  },

  drawLayers() {
    $('stAddImg').disabled = this.layers.length >= MAX_LAYERS;
    const list = $('stLayers');
    if (!this.layers.length) {
      const e = document.createElement('div');
      e.className = 'empty muted';
      e.textContent = 'Aucune image pour l\'instant : ajoute ton logo, un cadre ou une bannière.';
      list.replaceChildren(e);
    } else {
      list.replaceChildren(...this.layers.map((l, i) => {
        const el = document.createElement('div');
        el.className = 'litem' + (i === this.sel ? ' sel' : '');
        const img = document.createElement('img');
        img.src = this.layerUrl(l);
        img.alt = '';
        const n = document.createElement('span');
        n.className = 'ln';
        n.textContent = H.str(l.file) + (l.on === false ? ' · masquée' : '');
        const x = document.createElement('button');
        x.className = 'lx';
        x.title = 'Retirer';
        x.textContent = '×';
        x.addEventListener('click', (e) => {
          e.stopPropagation();
          this.layers.splice(i, 1);
          this.sel = -1;
          this.drawLayers();
          this.save(true);
        });
        el.addEventListener('click', () => {
          this.sel = i;
          this.drawLayers();
        });
        el.append(img, n, x);
        return el;
      }));
    }
    this.drawEditor();
    this.drawStageLayers();
  },

  drawEditor() {
    const l = this.layers[this.sel];
    $('stEditor').hidden = !l;
    if (!l) return;
    $('stW').value = String(Math.round(H.num(l.w) * 100));
    $('stOp').value = String(Math.round(H.num(l.opacity) * 100));
    $('stOn').checked = l.on !== false;
  },

  drawStageLayers() {
    const over = $('stOver');
    const els = [];
    this.layers.forEach((l, i) => {
      if (l.on === false) return;
      const el = document.createElement('div');
      el.className = 'layer' + (i === this.sel ? ' sel' : '');
      el.dataset.i = String(i);
      const img = document.createElement('img');
      img.src = this.layerUrl(l);
      img.alt = '';
      img.draggable = false;
      el.append(img);
      if (i === this.sel) {
        const g = document.createElement('div');
        g.className = 'grip';
        el.append(g);
      }
      this.place(el, l);
      els.push(el);
    });
    over.replaceChildren(...els);
  },

  place(el, l) {
    el.style.left = H.num(l.x) * 100 + '%';
    el.style.top = H.num(l.y) * 100 + '%';
    el.style.width = H.num(l.w) * 100 + '%';
    el.style.opacity = String(H.num(l.opacity));
  },

  redrawLayer(i) {
    const el = $('stOver').querySelector('.layer[data-i="' + i + '"]');
    if (el) this.place(el, this.layers[i]);
  },

  // The layer's shown height as a fraction of the stage height (its width when not shown).
  shownHeight(i) {
    const el = $('stOver').querySelector('.layer[data-i="' + i + '"]');
    const stage = $('stStage');
    if (!el || !el.offsetHeight || !stage.clientHeight) return H.num(this.layers[i].w);
    return el.offsetHeight / stage.clientHeight;
  },

  editLayer(change) {
    const l = this.layers[this.sel];
    if (!l) return;
    change(l);
    this.drawLayers();
    this.save();
  },

  addImage(file) {
    if (!file) return;
    if (file.size > MAX_IMAGE_BYTES) {
      toast('Image trop lourde (10 Mo maximum).', true);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      this.sel = this.layers.length;
      send({ cmd: 'studio_add', name: file.name, data: String(reader.result) });
    };
    reader.readAsDataURL(file);
  },

  pointerDown(e) {
    const stage = $('stStage');
    const el = e.target.closest('.layer');
    if (!el) {
      if (this.sel !== -1) {
        this.sel = -1;
        this.drawLayers();
      }
      return;
    }
    const i = Number(el.dataset.i);
    const grip = !!e.target.closest('.grip');
    if (this.sel !== i) {
      this.sel = i;
      this.drawLayers();
    }
    const l = this.layers[i];
    this.drag = {
      i, resize: grip, px: e.clientX, py: e.clientY,
      x0: H.num(l.x), y0: H.num(l.y), w0: H.num(l.w), sw: stage.clientWidth, sh: stage.clientHeight,
    };
    stage.setPointerCapture(e.pointerId);
    e.preventDefault();
  },

  pointerMove(e) {
    const d = this.drag;
    if (!d || !d.sw || !d.sh) return;
    const dx = (e.clientX - d.px) / d.sw;
    const dy = (e.clientY - d.py) / d.sh;
    const l = this.layers[d.i];
    if (d.resize) {
      l.w = H.layerResize(d.w0, dx);
      $('stW').value = String(Math.round(l.w * 100));
    } else {
      const r = H.layerMove(d.x0, d.y0, H.num(l.w), dx, dy);
      l.x = r.x;
      l.y = r.y;
    }
    this.redrawLayer(d.i);
    this.save();
  },

  pointerUp() {
    if (!this.drag) return;
    this.drag = null;
    this.save(true);
  },

  // ---- chat ----

  poll() {
    // A document read by the script: the page's own address, which the web
    // view lets it read (the media base is another origin).
    fetch('chat?t=' + Date.now())
      .then((r) => r.json())
      .then((doc) => this.drawChat(doc))
      .catch(() => {});
  },

  drawChat(doc) {
    const d = H.isObj(doc) ? doc : {};
    const info = H.streamInfo(state);
    const twitch = !!info && H.isObj(info.twitch);
    const head = $('chState');
    const channel = H.str(d.channel);
    // Polled every second: the header is touched only when it changes.
    const headKey = d.connected === true ? '#' + channel : '';
    if (d.connected === true) {
      if (head.__key !== headKey) {
        const dot = document.createElement('span');
        dot.className = 'gdot';
        head.replaceChildren(dot, headKey);
      }
    } else {
      setText(head, channel || twitch ? 'Connexion au chat…' : 'Compte Twitch non connecté');
    }
    head.__key = headKey;
    $('chText').disabled = !twitch;
    $('chSend').disabled = !twitch;
    this.drawHub();
    const list = $('chList');
    // The documents read, counted (no style depends on it).
    list.dataset.reads = String(Number(list.dataset.reads || 0) + 1);
    const sig = H.chatSignature(d);
    if (sig === this.sig) return;
    this.sig = sig;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= 40;
    const msgs = Array.isArray(d.msgs) ? d.msgs.filter(H.isObj) : [];
    if (!msgs.length) {
      const e = document.createElement('div');
      e.className = 'empty muted';
      e.textContent = twitch ? 'Les messages de ton chat Twitch arrivent ici, et sur ton live si le chat est activé.'
        : 'Connecte ton compte Twitch dans Réglages → Stream Twitch pour lire et écrire dans ton chat.';
      list.replaceChildren(e);
    } else {
      list.replaceChildren(...msgs.map((m) => this.chatLine(m)));
    }
    if (atBottom) list.scrollTop = list.scrollHeight;
  },

  chatLine(m) {
    const el = document.createElement('div');
    if (m.system === true) {
      el.className = 'msg sys';
      el.textContent = H.str(m.text);
      return el;
    }
    el.className = 'msg' + (m.mention === true ? ' mention' : '');
    const src = H.str(m.src);
    if (SRC_TITLES[src]) {
      const b = document.createElement('span');
      b.className = 'src ' + src;
      b.title = SRC_TITLES[src];
      b.textContent = src === 'tarvo' ? 'Tarvo' : src.toUpperCase();
      el.append(b);
    }
    const name = document.createElement('b');
    name.textContent = H.str(m.name);
    if (/^#[0-9a-fA-F]{6}$/.test(H.str(m.color))) name.style.color = m.color;
    el.append(name, ' ' + H.str(m.text));
    return el;
  },

  sendChat() {
    const text = $('chText').value.trim();
    if (!text) return;
    const to = $('chTo');
    send({ cmd: 'chat_send', text, to: to.hidden ? 'own' : to.value });
    $('chText').value = '';
  },
};

studio.save = H.throttle(() => send({ cmd: 'studio_set', layers: studio.layers }), 150);
const titleWait = H.debounce(() => studio.edit('title', $('stTitle').value.trim()), 300);

for (const b of document.querySelectorAll('[data-scene]')) b.addEventListener('click', () => studio.edit('scene', b.dataset.scene));
for (const b of document.querySelectorAll('[data-theme]')) b.addEventListener('click', () => studio.edit('theme', b.dataset.theme));
for (const b of document.querySelectorAll('[data-size]')) b.addEventListener('click', () => studio.edit('size', b.dataset.size));
for (const b of document.querySelectorAll('[data-soon]')) {
  b.addEventListener('click', () => {
    const add = Number(b.dataset.soon);
    studio.edit('soon_until', add ? Math.floor(Date.now() / 1000) + add : 0);
  });
}
for (const i of document.querySelectorAll('#stControls input[data-skey]')) {
  i.addEventListener('change', () => {
    if (i.dataset.skey === 'cam_on') studio.camOn(i.checked);
    else studio.edit(i.dataset.skey, i.checked);
  });
}
$('stTitle').addEventListener('input', () => {
  if (studio.scene) titleWait();
});
$('stCam').addEventListener('change', () => {
  const sel = $('stCam');
  const opt = sel.selectedOptions[0];
  if (!studio.scene || !opt) return;
  studio.scene.cam_name = opt.textContent.replace(/ \(débranchée\)$/, '');
  studio.edit('cam', sel.value);
});
$('stAddImg').addEventListener('click', () => $('stFile').click());
$('stFile').addEventListener('change', () => {
  const f = $('stFile').files[0];
  studio.addImage(f);
  $('stFile').value = '';
});
$('stW').addEventListener('input', () => studio.editLayer((l) => { l.w = Number($('stW').value) / 100; }));
$('stOp').addEventListener('input', () => studio.editLayer((l) => { l.opacity = Number($('stOp').value) / 100; }));
$('stOn').addEventListener('change', () => studio.editLayer((l) => { l.on = $('stOn').checked; }));
for (const b of document.querySelectorAll('[data-place]')) {
  b.addEventListener('click', () => {
    const i = studio.sel;
    if (!studio.layers[i]) return;
    const [col, row] = b.dataset.place.split(',').map(Number);
    const h = studio.shownHeight(i);
    studio.editLayer((l) => Object.assign(l, H.placeLayer(H.num(l.w), h, studio.aspect, col, row)));
  });
}
$('stStage').addEventListener('pointerdown', (e) => studio.pointerDown(e));
$('stStage').addEventListener('pointermove', (e) => studio.pointerMove(e));
$('stStage').addEventListener('pointerup', () => studio.pointerUp());
$('stStage').addEventListener('pointercancel', () => studio.pointerUp());
$('stStage').addEventListener('lostpointercapture', () => studio.pointerUp());
$('chForm').addEventListener('submit', (e) => {
  e.preventDefault();
  studio.sendChat();
});
document.addEventListener('visibilitychange', () => studio.visibility());
if ('ResizeObserver' in window) {
  new ResizeObserver(() => {
    if (tab === 'studio') studio.fit();
  }).observe($('stArea'));
}
studio.drawLayers();

// Messages of the planning and studio screens.
function onScreenMessage(msg) {
  switch (msg.type) {
    case 'schedule':
      planning.receive(msg.data);
      break;
    default:
      studio.receive(msg);
      break;
  }
}

// ---- messages --------------------------------------------------------------

function onState(msg) {
  const wasLinked = H.linked(state);
  state = H.normalizeState(msg);
  const startsIn = typeof state.stream.starts_in === 'number' ? state.stream.starts_in : 0;
  liveStartsAt = state.stream.phase === 'starting' && startsIn > 0 ? performance.now() + startsIn * 1000 : null;
  const pick = H.pickSelection(selected, state.clips);
  if (pick.drop) {
    selected = null;
    clearPlayer();
  }
  if (pick.auto) select(pick.path, false);
  // A delete that failed leaves the clip listed: give the player its file back.
  else if (pick.path !== null && video && !video.getAttribute('src')) select(pick.path, false);
  if (H.linked(state)) pairingText = '';
  drawHeader();
  drawSettings();
  drawStreamBox();
  drawList();
  drawDetail();
  drawPlayer();
  if (tab === 'plan' && !wasLinked && H.linked(state)) planning.load();
  planning.draw();
  if (tab === 'studio') studio.note();
}

function receive(msg) {
  if (!H.isObj(msg)) return;
  switch (msg.type) {
    case 'state':
      onState(msg);
      break;
    case 'toast':
      toast(msg.text, msg.ok === false);
      $('tMake').disabled = false;
      break;
    case 'select':
      if (typeof msg.path === 'string') select(msg.path, true);
      break;
    case 'pairing':
      // A pairing started (its code) or ended without a link (why).
      pairingText = msg.ok === false || H.linked(state) ? '' : H.str(msg.text);
      toast(msg.text, msg.ok === false);
      drawHeader();
      break;
    case 'chat_relink':
      toast(CHAT_RELINK, true);
      break;
    case 'shown':
      // Hidden window: every animation of the page stops until it shows again.
      if (typeof msg.on === 'boolean') document.documentElement.classList.toggle('still', !msg.on);
      // The studio's preview loop follows the window too.
      onScreenMessage(msg);
      break;
    default:
      onScreenMessage(msg);
      break;
  }
}

window.tarvo = Object.freeze({ receive });
drawRange();
drawPlayer();
send({ cmd: 'ready' });
