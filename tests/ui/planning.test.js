// The planning screen in headless Chromium against the stub bridge.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const h = require('./harness');
const { state, week } = require('./fixtures');

const why = h.skipReason();

describe('planning screen', { skip: why || false, concurrency: 4 }, () => {
  let browser;
  let server;

  before(async () => {
    server = await h.startServer();
    browser = await h.launch();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  // The page with a linked state, on the planning tab, commands cleared.
  async function openPlan(opts, over = {}) {
    const p = await h.openPage(browser.browser, server, opts);
    await p.push(state(over));
    await p.page.click('.tabs [data-tab="plan"]');
    return p;
  }

  const sentOf = async (p, cmd) => (await p.sent()).filter((c) => c.cmd === cmd);

  const days = (page) => page.$$eval('#pGrid .day', (ds) => ds.map((d) => ({
    date: d.dataset.date,
    head: d.querySelector('.dhead').textContent,
    today: d.classList.contains('today'),
    plus: !!d.querySelector('.dadd'),
    slots: [...d.querySelectorAll('.slot')].map((s) => ({
      cls: s.className, title: s.querySelector('.st').textContent, line: s.querySelector('.sl').textContent, x: !!s.querySelector('.sx'),
    })),
  })));

  it('draws a canned week: days, kinds, today, "+" from today on, texts as text', async () => {
    const p = await openPlan();
    try {
      assert.deepEqual(await sentOf(p, 'schedule'), [{ cmd: 'schedule', offset: 0 }]);
      assert.equal(await p.page.textContent('#pGrid'), 'Chargement du planning…');
      assert.equal(await p.page.isDisabled('#pAdd'), true);
      await p.push(week());
      assert.equal(await p.page.textContent('#pWeek'), 'Semaine du 6 mai au 12 mai');
      const d = await days(p.page);
      assert.deepEqual(d.map((x) => [x.head, x.today, x.plus]), [
        ['LUN6 mai', false, false], ['MAR7 mai', false, false], ['MER8 mai+', true, true], ['JEU9 mai+', false, true],
        ['VEN10 mai+', false, true], ['SAM11 mai+', false, true], ['DIM12 mai+', false, true],
      ]);
      assert.deepEqual(d[0].slots, [{ cls: 'slot done', title: 'Streamé · Valorant', line: '20:00 – 22:00', x: false }]);
      assert.deepEqual(d[2].slots, [
        { cls: 'slot mine play', title: 'Dispo Skarnel · Les Loups', line: '14:00 – 16:00', x: true },
        { cls: 'slot mine stream', title: 'Stream · Skarnel', line: '21:00 – 23:00 · chaque semaine', x: true },
      ]);
      assert.deepEqual(d[3].slots, [{ cls: 'slot other', title: '<img src=x onerror=alert(1)>Zed', line: '23:00 – 01:30 (lendemain) · dispo Skarnel', x: false }]);
      assert.equal(await p.page.$$eval('#pGrid img', (x) => x.length), 0);
      assert.match(await p.page.textContent('#pNote'), /^Tes streams et tes dispos Skarnel .*\(active « Remplir mon planning/);
      assert.equal(await p.page.isVisible('#pShare'), true);
      assert.equal(await p.page.isDisabled('#pAdd'), false);
      const borders = await p.page.$$eval('#pGrid .slot', (s) => s.map((e) => getComputedStyle(e).borderTopStyle));
      assert.ok(borders.includes('dashed'));
      await p.page.screenshot({ path: path.join(h.artefactDir(), 'planning.png') });
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('navigates weeks within -8 … 12 and draws only the shown week', async () => {
    const p = await openPlan();
    try {
      await p.push(week());
      for (let i = 0; i < 14; i++) await p.page.click('#pNext');
      const offsets = (await sentOf(p, 'schedule')).map((c) => c.offset);
      assert.deepEqual(offsets.slice(0, 14), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12]);
      await p.page.click('#pToday');
      for (let i = 0; i < 10; i++) await p.page.click('#pPrev');
      assert.deepEqual((await sentOf(p, 'schedule')).map((c) => c.offset).slice(-3), [-8, -8, -8]);
      await p.page.click('#pToday');
      await p.page.click('#pNext');
      await p.page.click('#pNext'); // shows week 2
      await p.page.click('#pNext'); // moves on to week 3
      // Week 2 arrives late: kept, not drawn; the grid keeps week 0.
      await p.push(week({ offset: 2, days: [null, '2024-05-20', '2024-05-21', '2024-05-22', '2024-05-23', '2024-05-24', '2024-05-25', '2024-05-26'], items: [] }));
      assert.equal(await p.page.textContent('#pWeek'), 'Semaine du 6 mai au 12 mai');
      assert.equal((await days(p.page))[0].date, '2024-05-06');
      await p.push(week({ offset: 3, days: [null, '2024-05-27', '2024-05-28', '2024-05-29', '2024-05-30', '2024-05-31', '2024-06-01', '2024-06-02'], items: [] }));
      assert.equal(await p.page.textContent('#pWeek'), 'Semaine du 27 mai au 2 juin');
    } finally {
      await p.close();
    }
  });

  it('asks the unlinked user to link, and fetches nothing', async () => {
    const p = await openPlan({}, { account: { linked: false } });
    try {
      assert.equal(await p.page.textContent('#pGrid'), 'Lie ton compte Steam pour gérer ton planning sur orvane.');
      assert.deepEqual(await sentOf(p, 'schedule'), []);
      assert.equal(await p.page.isDisabled('#pAdd'), true);
      // Linking while the tab shows loads the week.
      await p.push(state());
      assert.deepEqual(await sentOf(p, 'schedule'), [{ cmd: 'schedule', offset: 0 }]);
    } finally {
      await p.close();
    }
  });

  it('adds a slot: checks the form, refuses a past date, sends a valid one', async () => {
    const p = await openPlan();
    try {
      await p.push(week());
      await p.page.click('#pGrid .day[data-date="2024-05-09"] .dadd');
      assert.equal(await p.page.isVisible('#mSlot'), true);
      assert.equal(await p.page.inputValue('#slDate'), '2024-05-09');
      assert.equal(await p.page.getAttribute('#slDate', 'min'), '2024-05-08');
      assert.equal(await p.page.isVisible('#slSquad'), true);
      assert.equal(await p.page.isVisible('#slGame'), false);

      await p.page.fill('#slDate', '2024-05-07');
      await p.page.click('#slAdd');
      assert.equal(await p.page.textContent('#toast'), 'Indique la date et les heures.');
      assert.equal(await p.page.isVisible('#mSlot'), true);

      await p.page.fill('#slDate', '2024-05-10');
      await p.page.fill('#slEnd', '21:00');
      await p.page.click('#slAdd');
      assert.equal(await p.page.textContent('#toast'), 'L\'heure de fin doit être différente du début.');
      assert.deepEqual(await sentOf(p, 'schedule_add'), []);

      await p.page.selectOption('#slKind', 'stream');
      assert.equal(await p.page.isVisible('#slGame'), true);
      assert.match(await p.page.textContent('#slHelp'), /^Ton créneau de stream apparaît dans le planning Orvane/);
      await p.page.fill('#slEnd', '00:30');
      await p.page.fill('#slGame', '  Skarnel ');
      await p.page.check('#slWeekly');
      await p.page.click('#slAdd');
      assert.deepEqual(await sentOf(p, 'schedule_add'), [{
        cmd: 'schedule_add', offset: 0,
        slot: { kind: 'stream', date: '2024-05-10', recurring: true, start: '21:00', end: '00:30', game: 'Skarnel', squad: '' },
      }]);
      assert.equal(await p.page.isVisible('#mSlot'), false);
      // The bar's button opens on today, unticked, with the last hours typed.
      await p.page.click('#pAdd');
      assert.equal(await p.page.inputValue('#slDate'), '2024-05-08');
      assert.equal(await p.page.isChecked('#slWeekly'), false);
      assert.equal(await p.page.inputValue('#slEnd'), '00:30');
      const games = await p.page.$$eval('#slGames option', (o) => o.map((x) => x.value));
      assert.deepEqual(games, ['Skarnel']);
    } finally {
      await p.close();
    }
  });

  it('opens the slot form with empty texts after "Annuler" or a sent slot', async () => {
    const p = await openPlan();
    try {
      await p.push(week());
      await p.page.click('#pAdd');
      await p.page.selectOption('#slKind', 'stream');
      // Typed as a user types: into whatever the field holds.
      await p.page.locator('#slGame').pressSequentially('Valorant');
      await p.page.selectOption('#slKind', 'skarnel');
      await p.page.locator('#slSquad').pressSequentially('Les Loups');
      await p.page.click('#mSlot [data-close]');
      assert.equal(await p.page.isVisible('#mSlot'), false);

      await p.page.click('#pAdd');
      assert.equal(await p.page.inputValue('#slSquad'), '');
      await p.page.selectOption('#slKind', 'stream');
      assert.equal(await p.page.inputValue('#slGame'), '');
      await p.page.locator('#slGame').pressSequentially('Valorant');
      await p.page.fill('#slDate', '2024-05-10');
      await p.page.click('#slAdd');
      const [sent] = await sentOf(p, 'schedule_add');
      assert.equal(sent.slot.game, 'Valorant');
      assert.equal(sent.slot.squad, '');

      await p.page.click('#pAdd');
      assert.equal(await p.page.inputValue('#slGame'), '');
      await p.page.keyboard.press('Escape');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('deletes an own slot after confirmation, with the recurring question', async () => {
    const p = await openPlan();
    try {
      await p.push(week());
      const x = p.page.locator('#pGrid .slot.mine.stream .sx');
      // Asked in the page's own sheet: "Annuler" keeps the slot, "Supprimer" deletes it.
      await x.click();
      assert.equal(await p.page.locator('#confirmText').textContent(), 'Supprimer ce créneau pour toutes les semaines ?');
      await p.page.click('#confirmNo');
      await x.click();
      assert.equal(await p.page.locator('#confirmText').textContent(), 'Supprimer ce créneau pour toutes les semaines ?');
      await p.page.click('#confirmYes');
      await p.page.waitForFunction(() => document.getElementById('mConfirm').hidden);
      assert.deepEqual(p.questions, []);
      assert.deepEqual(await sentOf(p, 'schedule_delete'), [{ cmd: 'schedule_delete', id: 11, offset: 0 }]);
    } finally {
      await p.close();
    }
  });

  it('share modal: link, frame code, copy, view, and the colours command', async () => {
    const p = await openPlan({ permissions: ['clipboard-read', 'clipboard-write'] });
    try {
      await p.push(week({ share: { url: 'https://orvane.example/planning/joueur', look: { accent: '#00e5c0', bg: '', hide_brand: true } } }));
      await p.page.click('#pShare');
      const base = 'https://orvane.example/planning/joueur';
      assert.equal(await p.page.inputValue('#shUrl'), base);
      await p.page.check('#shLight');
      await p.page.check('#shClear');
      assert.equal(await p.page.inputValue('#shUrl'), base + '?theme=light&bg=0');
      assert.equal(await p.page.inputValue('#shCode'),
        '<iframe src="' + base + '?theme=light&amp;bg=0" width="100%" height="460" style="border:0;border-radius:12px" title="Planning de stream" loading="lazy"></iframe>');
      await p.page.click('#mShare [data-copy="shCode"]');
      await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'Copié.');
      assert.match(await p.page.evaluate(() => navigator.clipboard.readText()), /^<iframe src=/);
      await p.page.click('#shView');
      assert.deepEqual(await sentOf(p, 'open'), [{ cmd: 'open', url: base + '?theme=light&bg=0' }]);
      // Colours last saved come with the week; the defaults otherwise.
      assert.equal(await p.page.inputValue('#lkAccent'), '#00e5c0');
      assert.equal(await p.page.isChecked('#lkUseBg'), false);
      assert.equal(await p.page.isChecked('#lkHide'), true);
      await p.page.click('#lkSave');
      await p.page.check('#lkUseBg');
      await p.page.click('#lkSave');
      assert.deepEqual(await sentOf(p, 'schedule_look'), [
        { cmd: 'schedule_look', data: { accent: '#00e5c0', bg: '', hide_brand: true } },
        { cmd: 'schedule_look', data: { accent: '#00e5c0', bg: '#0b121c', hide_brand: true } },
      ]);
      await p.page.screenshot({ path: path.join(h.artefactDir(), 'planning-share.png') });
    } finally {
      await p.close();
    }
  });
});
