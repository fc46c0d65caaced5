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
  const look = H.streamButton(state.stream.phase);
  setHidden(sb, !linked);
  setText(sb, look.html);
  sb.classList.toggle('live', look.live);
  setHidden($('profileBtn'), !linked);
  setHidden($('linkBanner'), linked);
  setHidden($('profBanner'), !H.showProfileBanner(state, profileDismissed));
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

// The planning and studio screens hang on these hooks.
const planning = {
  offset: 0,
  load() {
    if (H.linked(state)) send({ cmd: 'schedule', offset: this.offset });
  },
  draw() {},
};

const studio = {
  visibility() {},
  note() {},
};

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
    $('ra').value = 0;
    $('rb').value = 1000;
    drawRange();
  });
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

// ---- messages --------------------------------------------------------------

function onState(msg) {
  const wasLinked = H.linked(state);
  state = H.normalizeState(msg);
  const pick = H.pickSelection(selected, state.clips);
  if (pick.drop) {
    selected = null;
    clearPlayer();
  }
  if (pick.auto) select(pick.path, false);
  // A delete that failed leaves the clip listed: give the player its file back.
  else if (pick.path !== null && video && !video.getAttribute('src')) select(pick.path, false);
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
    case 'chat_relink':
      toast(CHAT_RELINK, true);
      break;
    case 'shown':
      // Hidden window: every animation of the page stops until it shows again.
      if (typeof msg.on === 'boolean') document.documentElement.classList.toggle('still', !msg.on);
      break;
    default:
      break;
  }
}

window.tarvo = Object.freeze({ receive });
drawRange();
drawPlayer();
send({ cmd: 'ready' });
