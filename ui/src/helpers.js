// Pure helpers of the page: formats, labels, range and trim checks, and the
// decisions that turn a "state" message into what the page shows. No DOM, no
// globals: the page script uses them inside its private scope, and node's
// test runner loads this same file as a CommonJS module.
var TarvoHelpers = (function () {
  'use strict';

  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  // Escapes a value for markup. Anything that is not text (null, numbers,
  // objects) becomes its text form first, so no host value reaches markup raw.
  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  function isObj(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  }

  // m:ss, for example 0:00, 1:05, 12:30.
  function fmtDur(v) {
    const s = Math.max(0, num(v));
    const m = Math.floor(s / 60);
    const sec = Math.floor(s % 60);
    return m + ':' + (sec < 10 ? '0' : '') + sec;
  }

  // "12,4 Mo" above 1 MiB, else whole "Ko".
  function fmtSize(bytes) {
    const b = num(bytes);
    if (b > 1048576) return (b / 1048576).toFixed(1).replace('.', ',') + ' Mo';
    return Math.round(b / 1024) + ' Ko';
  }

  // Unix seconds as "03/05 21:14" in local time.
  function fmtDate(at) {
    return new Date(num(at) * 1000).toLocaleString('fr-FR', {
      day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit',
    });
  }

  // The clip's media address: the base the host injected (empty in a plain
  // browser, where the address stays relative to the page).
  function clipUrl(base, path) {
    return str(base) + 'clip?f=' + encodeURIComponent(str(path));
  }

  // The address of a card's picture of the clip; its size and change time
  // make a replaced or trimmed clip's picture a new address.
  function pictureUrl(base, clip) {
    const c = isObj(clip) ? clip : {};
    return str(base) + 'picture?f=' + encodeURIComponent(str(c.path)) + '&v=' + num(c.size) + '-' + num(c.at);
  }

  // "45 s", "1 min", "1 min 30".
  function durLabel(seconds) {
    const s = Math.max(0, Math.round(num(seconds)));
    if (s < 60) return s + ' s';
    const m = Math.floor(s / 60);
    const r = s % 60;
    return m + ' min' + (r ? ' ' + r : '');
  }

  const CLIP_DURATIONS = [15, 30, 45, 60, 90, 120, 180, 240, 300];
  const STREAM_DELAYS = [0, 30, 60, 120, 180, 300];

  function clipSeconds(settings) {
    const v = isObj(settings) ? settings.clip_seconds : undefined;
    return typeof v === 'number' && Number.isFinite(v) ? v : 30;
  }

  // The offered clip durations, with the current one added (sorted) when the
  // fixed list lacks it.
  function clipDurations(current) {
    const list = CLIP_DURATIONS.slice();
    if (!list.includes(current)) {
      list.push(current);
      list.sort((a, b) => a - b);
    }
    return list;
  }

  function delayLabel(s) {
    return s === 0 ? 'Aucun (direct)' : durLabel(s);
  }

  const PERF = {
    max: { text: 'Qualité max · 1080p 60 ips', help: 'Baisse la qualité si ton jeu ralentit pendant l\'enregistrement.' },
    balanced: { text: 'Équilibré · 1080p 30 ips', help: 'Deux fois moins d\'images à encoder, la définition reste nette.' },
    light: { text: 'PC léger · 720p 30 ips', help: 'Pour les PC modestes : clips et live en 720p 30 ips.' },
  };

  function perfKey(p) {
    return typeof p === 'string' && Object.prototype.hasOwnProperty.call(PERF, p) ? p : 'max';
  }

  const SWITCHES = [
    { key: 'auto_upload', label: 'Envoyer mes clips sur ma fiche', help: 'Dès qu\'un clip est enregistré' },
    { key: 'auto_kill', label: 'Clip auto de mes kills', help: 'Sur le serveur Tarvo uniquement' },
    { key: 'mic', label: 'Enregistrer mon micro', help: '' },
    { key: 'overlay', label: 'Bandeau en jeu', help: '« Clip enregistré » en haut à droite' },
    { key: 'autostart', label: 'Lancer à l\'ouverture de session', help: '' },
    { key: 'obs', label: 'Enregistrer avec OBS', help: 'Seulement si l\'enregistrement intégré ne marche pas chez toi' },
  ];

  const PLAN_SWITCHES = [
    { key: 'reminders', label: 'Rappel avant mes créneaux', help: 'Notification 15 minutes avant' },
    { key: 'share_sessions', label: 'Remplir mon planning avec mes parties', help: 'Envoie à orvane le jeu et l\'heure de tes sessions (5 min minimum). Rien d\'autre.' },
  ];

  const PROFILE_FIELDS = [
    { key: 'name', label: 'Pseudo affiché', max: 40, placeholder: '' },
    { key: 'tagline', label: 'Sous-titre', max: 80, placeholder: 'Streamer FPS & bonne humeur' },
    { key: 'bio', label: 'Présentation', max: 1200, placeholder: 'Qui tu es, ce que tu streames, quand…', rows: 4 },
    { key: 'games', label: 'Jeux', max: 160, placeholder: 'Skarnel, Valorant, Rocket League' },
    { key: 'youtube', label: 'YouTube', max: 0, placeholder: 'https://www.youtube.com/@toi' },
    { key: 'x', label: 'X', max: 0, placeholder: 'https://x.com/toi' },
    { key: 'instagram', label: 'Instagram', max: 0, placeholder: 'https://www.instagram.com/toi' },
    { key: 'discord', label: 'Discord', max: 0, placeholder: 'https://discord.gg/…' },
    { key: 'banner', label: 'Bannière', max: 0, placeholder: 'Adresse d\'une image (1920×480 idéal)' },
    { key: 'video_url', label: 'Vidéo à la une', max: 0, placeholder: 'Lien YouTube (sinon ta dernière vidéo Orvane)' },
  ];

  // The profile to send from the form's raw values, or the error to show.
  function buildProfile(values) {
    const profile = {};
    for (const f of PROFILE_FIELDS) profile[f.key] = str(values && values[f.key]).trim();
    if (!profile.name) return { error: 'Indique le pseudo affiché sur ta fiche.' };
    return { profile };
  }

  // The trim range in seconds for handle values a, b (0 … 1000) and duration
  // d; the handles may cross, the lower one is the start.
  function rangeSeconds(a, b, d) {
    const dd = typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
    return { start: Math.min(a, b) / 1000 * dd, end: Math.max(a, b) / 1000 * dd };
  }

  // The handle value for a player time, or null while the duration is unknown.
  function handleAt(t, d) {
    if (!(typeof d === 'number' && Number.isFinite(d) && d > 0)) return null;
    return Math.min(1000, Math.max(0, Math.round(num(t) / d * 1000)));
  }

  function trimError(range) {
    return range.end - range.start < 1 ? 'L\'extrait doit durer au moins une seconde.' : '';
  }

  function onSite(clip) {
    return typeof clip.clip_id === 'number' ? clip.clip_id !== 0 : !!clip.clip_id;
  }

  function clipBadge(clip) {
    if (clip.uploading === true) return { text: 'Envoi…', kind: 'up' };
    if (onSite(clip)) return { text: 'Sur ta fiche', kind: 'web' };
    return { text: 'Sur ton PC', kind: 'pc' };
  }

  // The card's muted line: game, date, size, and whether a kill made it.
  function clipLine(clip) {
    const game = str(clip.game);
    return (game ? game + ' · ' : '') + fmtDate(clip.at) + ' · ' + fmtSize(clip.size) +
      (clip.trigger === 'kill' ? ' · clip auto' : '');
  }

  function detailLine(clip) {
    return fmtDate(clip.at) + ' · ' + fmtSize(clip.size) + ' · ' + str(clip.name);
  }

  // Markup of the selected clip's action buttons.
  function actionsHtml(clip, linked) {
    let h = '';
    if (clip.uploading === true) {
      h += '<button disabled>Envoi en cours…</button>';
    } else if (onSite(clip)) {
      h += '<button class="primary" data-act="view">Voir sur ma fiche</button>' +
        '<button data-act="copy">Copier le lien</button>' +
        '<button data-act="unpublish">Retirer de ma fiche</button>';
    } else if (linked) {
      h += '<button class="primary" data-act="upload">Envoyer sur ma fiche</button>';
    } else {
      h += '<button class="primary" data-act="upload" disabled title="Lie d\'abord ton compte Steam">Envoyer sur ma fiche</button>';
    }
    h += '<button data-act="reveal">Afficher dans le dossier</button>' +
      '<button class="danger" data-act="delete">Supprimer du PC</button>';
    return h;
  }

  function deleteQuestion(clip) {
    return 'Supprimer ce clip de ton PC ?' + (onSite(clip) ? ' Il reste sur ta fiche.' : '');
  }

  function emptyListHtml(hotkey) {
    return '<b>Pas encore de clip.</b><br>Lance un jeu et appuie sur <b>' + esc(str(hotkey) || 'F9') +
      '</b> après une belle action.';
  }

  function playerPlaceholder(clips) {
    return clips.length ? 'Choisis un clip à gauche.' : 'Tes clips apparaîtront ici.';
  }

  // What a new clip list does to the selection: keep it, drop it, and
  // whether the first clip must be selected (without playing).
  function pickSelection(selected, clips) {
    if (selected != null && clips.some((c) => c.path === selected)) return { path: selected, drop: false, auto: false };
    if (clips.length) return { path: clips[0].path, drop: selected != null, auto: true };
    return { path: null, drop: selected != null, auto: false };
  }

  // A "state" message with every part the page reads in the expected kind.
  function normalizeState(msg) {
    const m = isObj(msg) ? msg : {};
    return {
      clips: Array.isArray(m.clips) ? m.clips.filter((c) => isObj(c) && typeof c.path === 'string') : [],
      account: isObj(m.account) ? m.account : {},
      settings: isObj(m.settings) ? m.settings : {},
      status: isObj(m.status) ? m.status : {},
      stream: isObj(m.stream) ? m.stream : {},
      hotkeys: Array.isArray(m.hotkeys) ? m.hotkeys.filter((h) => typeof h === 'string') : [],
      version: str(m.version),
    };
  }

  function linked(state) {
    return state.account.linked === true;
  }

  function accountHtml(account) {
    if (account.linked !== true) return '';
    return 'Fiche : <b>' + esc(str(account.name) || 'compte Steam lié') + '</b>';
  }

  // A delay as the delayed-live notice writes it: "45 s", "2 min", "1 min 30 s".
  function delayText(seconds) {
    const s = Math.max(0, Math.floor(num(seconds)));
    if (s < 60) return s + ' s';
    const m = Math.floor(s / 60);
    const r = s % 60;
    return m + ' min' + (r ? ' ' + r + ' s' : '');
  }

  // The header's stream button. `more.reconnecting`: the live lost its
  // connection and gets it back; `more.startsIn`: seconds until a delayed
  // live that is starting goes on the air.
  function streamButton(phase, more) {
    const o = isObj(more) ? more : {};
    if (phase === 'live' && o.reconnecting === true) {
      return {
        html: '● Reconnexion…', live: false, reconnecting: true,
        title: 'Le live a perdu la connexion à Twitch et se reconnecte. Clique pour arrêter le stream.',
      };
    }
    if (phase === 'live') return { html: '● Arrêter le stream', live: true, reconnecting: false, title: '' };
    if (phase === 'starting') {
      const left = Math.ceil(num(o.startsIn));
      if (left > 0) {
        return {
          html: 'Démarre sur Twitch dans ' + delayText(left), live: false, reconnecting: false,
          title: 'Live en différé. Clique pour annuler.',
        };
      }
      return { html: 'Connexion…', live: false, reconnecting: false, title: '' };
    }
    return { html: 'Activer le stream', live: false, reconnecting: false, title: '' };
  }

  function streamInfo(state) {
    return isObj(state.stream.info) ? state.stream.info : null;
  }

  function showProfileBanner(state, dismissed) {
    const info = streamInfo(state);
    if (dismissed || !linked(state) || !info || !info.grade) return false;
    return !isObj(info.profile) || !str(info.profile.bio);
  }

  // Everything of the settings modal that depends on the state, beside the
  // switches (checked from the setting of their key) and the stream box.
  function settingsView(state) {
    const s = state.settings;
    const obs = s.obs === true;
    const secs = clipSeconds(s);
    const perf = perfKey(s.perf);
    return {
      hotkey: str(s.hotkey),
      hotkeyHelp: obs ? 'Clipper avec le tampon de relecture d\'OBS'
        : 'Clipper ce qui vient de se passer (' + durLabel(secs) + ')',
      clipSeconds: secs,
      durations: clipDurations(secs),
      durationDisabled: obs,
      durationHelp: obs ? 'Avec OBS, la durée se règle dans OBS (Paramètres → Sortie → Tampon de relecture).'
        : 'Ce que garde la touche de clip (les clips de kill auto restent à 30 s). Plus c\'est long, plus le clip est lourd.',
      perf,
      perfDisabled: obs,
      perfHelp: obs ? 'Avec OBS, la qualité se règle dans OBS.' : PERF[perf].help,
    };
  }

  // Which content the stream box shows, by the first matching case.
  function streamCase(state) {
    const info = streamInfo(state);
    if (!linked(state)) return 'unlinked';
    if (!info || info.ok !== true) return 'loading';
    if (info.configured !== true) return 'soon';
    if (info.status === 'blocked') return 'blocked';
    if (info.status === 'pending') return 'pending';
    if (info.status !== 'approved') return 'request';
    return 'approved';
  }

  function streamQuality(stream) {
    return str(stream.quality) || '720p60';
  }

  function streamDelay(stream) {
    return num(stream.delay);
  }

  function row(label, help, control) {
    return '<div class="row"><div class="lbl"><b class="t">' + label + '</b>' +
      (help ? '<div class="help">' + help + '</div>' : '') + '</div>' + control + '</div>';
  }

  // Markup of the stream box. Host texts are escaped; the page's own texts
  // are constants. The selected quality and delay are set apart, so that the
  // markup only changes when the case or its texts change.
  function streamBoxHtml(state) {
    const info = streamInfo(state);
    switch (streamCase(state)) {
      case 'unlinked':
        return '<p>Lie ton compte Steam pour pouvoir streamer.</p>';
      case 'loading':
        return '<p>Chargement…</p><div class="acts"><button data-cmd="stream_refresh">Actualiser</button></div>';
      case 'soon':
        return '<p>Le stream depuis Tarvo Studio arrive bientôt sur orvane.</p>';
      case 'blocked':
        return '<p>L\'accès au stream t\'a été retiré. Contacte Orvane sur Discord.</p>';
      case 'pending':
        return '<p>Ta demande est en attente de validation par Orvane.</p>' +
          '<div class="acts"><button data-cmd="stream_refresh">Vérifier</button></div>';
      case 'request':
        return '<p>Streame ta partie en direct sur <b>ta chaîne Twitch</b> : ton live s\'affiche aussi sur orvane.</p>' +
          '<label class="check"><input type="checkbox" id="sConsent"> J\'accepte que mon stream soit diffusé sur orvane et rediffusé sur la chaîne Twitch Orvane.</label>' +
          '<div class="acts"><button class="primary" data-act="request">Demander l\'accès</button></div>';
      default:
        break;
    }
    const s = state.settings;
    let h = '';
    if (isObj(info.twitch)) {
      const tw = str(info.twitch.name) || str(info.twitch.login);
      h += '<div class="row"><div class="lbl">Chaîne Twitch : <b>' + esc(tw) + '</b></div>' +
        '<button data-cmd="stream_twitch">Changer de compte</button></div>';
    } else {
      h += '<div class="row"><div class="lbl">Connecte ta chaîne Twitch : c\'est là que ton live sera diffusé.</div>' +
        '<button class="primary" data-cmd="stream_twitch">Connecter Twitch</button></div>';
    }
    if (info.grade) {
      h += row('Ma fiche Streamer Orvane', 'Présentation, jeux, réseaux et bannière sur orvane',
        '<button class="primary" data-act="profile">Remplir ma fiche</button>');
    }
    const light = s.perf === 'light';
    h += row('Qualité du stream',
      light ? 'Mode PC léger : ton live part en 720p 30 ips (Réglages → Performances)'
        : 'Choisis 720p si ta connexion envoie moins de 8 Mb/s',
      '<select id="sQuality"' + (light ? ' disabled' : '') + '>' +
      '<option value="720p60">720p 60 ips</option><option value="1080p60">1080p 60 ips</option></select>');
    const obs = s.obs === true;
    h += row('Délai du stream',
      'Ton live part en différé : ceux qui te regardent ne peuvent pas s\'en servir pour te repérer en jeu' +
      (obs ? '. Avec OBS, règle-le dans OBS (Paramètres → Avancé → Délai de diffusion).' : '.'),
      '<select id="sDelay"' + (obs ? ' disabled' : '') + '>' +
      STREAM_DELAYS.map((d) => '<option value="' + d + '">' + delayLabel(d) + '</option>').join('') + '</select>');
    return h;
  }

  return {
    esc, isObj, str, fmtDur, fmtSize, fmtDate, clipUrl, pictureUrl, durLabel, clipSeconds, clipDurations, delayLabel,
    CLIP_DURATIONS, STREAM_DELAYS, PERF, perfKey, SWITCHES, PLAN_SWITCHES, PROFILE_FIELDS, buildProfile,
    rangeSeconds, handleAt, trimError, onSite, clipBadge, clipLine, detailLine, actionsHtml, deleteQuestion,
    emptyListHtml, playerPlaceholder, pickSelection, normalizeState, linked, accountHtml, streamButton, delayText,
    streamInfo, showProfileBanner, settingsView, streamCase, streamQuality, streamDelay, streamBoxHtml,
  };
})();

// Helpers of the planning and studio screens, added to the same object.
Object.assign(TarvoHelpers, (function () {
  'use strict';
  const H = TarvoHelpers;
  const { str, isObj } = H;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  // ---- planning ----

  const DAY_NAMES = ['LUN', 'MAR', 'MER', 'JEU', 'VEN', 'SAM', 'DIM'];
  const MONTHS = ['janv.', 'févr.', 'mars', 'avr.', 'mai', 'juin', 'juil.', 'août', 'sept.', 'oct.', 'nov.', 'déc.'];
  const OFFSET_MIN = -8;
  const OFFSET_MAX = 12;

  // "2024-05-06" -> "6 mai"; anything else -> "".
  function dateLabel(ymd) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(str(ymd));
    if (!m) return '';
    const month = Number(m[2]);
    const day = Number(m[3]);
    if (month < 1 || month > 12 || day < 1) return '';
    return day + ' ' + MONTHS[month - 1];
  }

  function weekDays(data) {
    const days = isObj(data) && Array.isArray(data.days) ? data.days : [];
    const out = [];
    for (let i = 1; i <= 7; i++) out.push(str(days[i]));
    return out;
  }

  function weekLabel(data) {
    const d = weekDays(data);
    return 'Semaine du ' + dateLabel(d[0]) + ' au ' + dateLabel(d[6]);
  }

  function clampOffset(n) {
    const v = Math.trunc(Number(n)) || 0;
    return Math.max(OFFSET_MIN, Math.min(OFFSET_MAX, v));
  }

  function slotTime(slot) {
    const next = str(slot.next_day);
    return str(slot.start) + ' – ' + (next ? next + ' (lendemain)' : str(slot.end));
  }

  // How a slot card looks: its class, title and muted line.
  function slotView(slot) {
    const kind = str(slot.kind);
    const game = str(slot.game);
    const squad = str(slot.squad);
    const time = slotTime(slot);
    let v;
    if (slot.done === true) {
      let title = kind === 'stream' ? 'Streamé' : (kind === 'skarnel' ? 'Joué sur le serveur Tarvo' : 'Joué');
      if (game && kind !== 'skarnel') title += ' · ' + game;
      v = { cls: 'done', title, line: time };
    } else if (slot.mine === true && kind === 'skarnel') {
      v = { cls: 'mine play', title: 'Dispo Skarnel' + (squad ? ' · ' + squad : ''), line: time };
    } else if (slot.mine === true) {
      v = { cls: 'mine stream', title: 'Stream' + (game ? ' · ' + game : ''), line: time + (kind === 'perso' ? ' · planning perso' : '') };
    } else {
      v = { cls: 'other', title: str(slot.who) + (squad ? ' · ' + squad : ''), line: time + ' · dispo Skarnel' };
    }
    if (slot.recurring === true) v.line += ' · chaque semaine';
    // Only own slots with an id, and not sessions really played, can go.
    v.removable = slot.mine === true && slot.done !== true && typeof slot.id === 'number';
    return v;
  }

  function slotsOfDay(items, date) {
    const list = Array.isArray(items) ? items.filter((s) => isObj(s) && str(s.date) === date) : [];
    return list.sort((a, b) => (str(a.start) < str(b.start) ? -1 : str(a.start) > str(b.start) ? 1 : 0));
  }

  function planNote(canStream, shareSessions) {
    return (canStream ? 'Tes streams et tes dispos Skarnel apparaissent sur orvane/planning.'
      : 'Tes dispos Skarnel apparaissent sur orvane/planning, tes streams sur ton planning perso (bouton « Partager mon planning »).') +
      ' Les créneaux en pointillés sont ce que tu as vraiment joué ou streamé' +
      (shareSessions ? '.' : ' (active « Remplir mon planning avec mes parties » dans les réglages pour y ajouter tes sessions de jeu).');
  }

  // The date the slot form starts on: the chosen day, else today when it lies
  // within the shown week, else the week's Monday.
  function slotFormDate(data, day) {
    if (str(day)) return str(day);
    const days = weekDays(data);
    const today = str(data && data.today);
    if (today && days.includes(today)) return today;
    return days[0];
  }

  // The slot to send, or the error toast's text.
  function buildSlot(f) {
    const slot = {
      kind: f.kind === 'stream' ? 'stream' : 'skarnel', date: str(f.date), recurring: f.recurring === true,
      start: str(f.start), end: str(f.end), game: str(f.game).trim(), squad: str(f.squad).trim(),
    };
    // The field's minimum can be typed past: a day before today counts as no date.
    const early = str(f.min) && slot.date < str(f.min);
    if (!slot.date || early || !slot.start || !slot.end) return { error: 'Indique la date et les heures.' };
    if (slot.start === slot.end) return { error: 'L\'heure de fin doit être différente du début.' };
    return { slot };
  }

  function shareUrl(url, light, transparent) {
    const params = [];
    if (light) params.push('theme=light');
    if (transparent) params.push('bg=0');
    return str(url) + (params.length ? '?' + params.join('&') : '');
  }

  // The frame code: the address goes into an attribute, so every markup
  // character of it is written as an entity ("&" as "&amp;").
  function iframeCode(address) {
    return '<iframe src="' + H.esc(address) + '" width="100%" height="460" style="border:0;border-radius:12px"' +
      ' title="Planning de stream" loading="lazy"></iframe>';
  }

  const LOOK_DEFAULT = { accent: '#9146ff', bg: '#0b121c', useBg: false, hideBrand: false };
  const COLOUR = /^#[0-9a-fA-F]{6}$/;

  // The colours last saved, as the week's "share"."look" carries them, else the defaults.
  function lookView(data) {
    const share = isObj(data) && isObj(data.share) ? data.share : null;
    const look = share && isObj(share.look) ? share.look : null;
    if (!look) return Object.assign({}, LOOK_DEFAULT);
    const accent = COLOUR.test(str(look.accent)) ? str(look.accent) : LOOK_DEFAULT.accent;
    const bg = COLOUR.test(str(look.bg)) ? str(look.bg) : '';
    return { accent, bg: bg || LOOK_DEFAULT.bg, useBg: !!bg, hideBrand: look.hide_brand === true };
  }

  // ---- studio ----

  const MARGIN = 0.02;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

  function layerMove(x0, y0, w, dx, dy) {
    return { x: clamp(x0 + dx, -w + MARGIN, 0.98), y: clamp(y0 + dy, -0.5, 0.98) };
  }

  function layerResize(w0, dx) {
    return clamp(w0 + dx, MARGIN, 1);
  }

  // Placement buttons: col and row 0, 1, 2; h is the layer's height as a
  // fraction of the stage height (w when not known), ratio the stage's.
  function placeLayer(w, h, ratio, col, row) {
    const xs = [MARGIN, (1 - w) / 2, 1 - w - MARGIN];
    const ys = [MARGIN * ratio, (1 - h) / 2, 1 - h - MARGIN * ratio];
    return { x: xs[col], y: ys[row] };
  }

  function fitStage(W, H2, ratio) {
    const h = H2 > 0 ? H2 : W / ratio;
    const w = Math.min(W, h * ratio);
    return { w, h: w / ratio };
  }

  // "· m:ss" while a countdown runs, else "".
  function countdownLabel(until, nowSeconds) {
    const left = Math.floor(Number(until) || 0) - Math.floor(nowSeconds);
    if (!(left > 0)) return '';
    const m = Math.floor(left / 60);
    const s = left % 60;
    return '· ' + m + ':' + (s < 10 ? '0' : '') + s;
  }

  function chatSignature(doc) {
    const d = isObj(doc) ? doc : {};
    const msgs = Array.isArray(d.msgs) ? d.msgs : [];
    const last = msgs.length && isObj(msgs[msgs.length - 1]) ? msgs[msgs.length - 1].seq : '';
    return [str(d.channel), msgs.length, last == null ? '' : last].join('|');
  }

  // Webcam choice entries: the scene's unplugged webcam first.
  function camEntries(scene, cams) {
    const list = (Array.isArray(cams) ? cams : []).filter(isObj)
      .map((c) => ({ link: str(c.link), name: str(c.name) }));
    const cam = str(scene && scene.cam);
    if (cam && !list.some((c) => c.link === cam)) {
      list.unshift({ link: cam, name: (str(scene.cam_name) || 'Webcam') + ' (débranchée)' });
    }
    return list;
  }

  // Availability of the partner chats, or null without them.
  function hubChannels(info) {
    if (!isObj(info) || !info.grade || !isObj(info.hub)) return null;
    return { tarvo: !!info.hub.twitch, yt: !!info.hub.yt, ig: !!info.hub.ig };
  }

  function replyTargets(info, scene) {
    const hub = hubChannels(info);
    const out = ['own'];
    if (!hub || !isObj(scene)) return out;
    if (hub.tarvo && scene.hub_tarvo === true) out.push('tarvo');
    if (hub.yt && scene.hub_yt === true) out.push('yt');
    return out;
  }

  // A call that waits `ms` after the last one (each call restarts the wait).
  function debounce(fn, ms, timers = { setTimeout, clearTimeout }) {
    let t = null;
    const d = (...args) => {
      if (t !== null) timers.clearTimeout(t);
      t = timers.setTimeout(() => { t = null; fn(...args); }, ms);
    };
    d.cancel = () => { if (t !== null) timers.clearTimeout(t); t = null; };
    return d;
  }

  // Runs fn at once when asked to or when more than `ms` passed since the last
  // run, else once `ms` later; any pending run is cancelled first.
  function throttle(fn, ms, timers = { setTimeout, clearTimeout, now: () => Date.now() }) {
    let t = null;
    let last = -Infinity;
    const run = () => { t = null; last = timers.now(); fn(); };
    return (now) => {
      if (t !== null) timers.clearTimeout(t);
      t = null;
      if (now || timers.now() - last > ms) run();
      else t = timers.setTimeout(run, ms);
    };
  }

  return {
    DAY_NAMES, MONTHS, dateLabel, weekDays, weekLabel, clampOffset, slotTime, slotView, slotsOfDay, planNote,
    slotFormDate, buildSlot, shareUrl, iframeCode, lookView, LOOK_DEFAULT,
    layerMove, layerResize, placeLayer, fitStage, countdownLabel, chatSignature, camEntries, hubChannels,
    replyTargets, debounce, throttle, num,
  };
})());

if (typeof module === 'object' && module && module.exports) module.exports = TarvoHelpers;
