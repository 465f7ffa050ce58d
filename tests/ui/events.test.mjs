// The five listeners and how their signals show: progress area, label, boxes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { idle, openBrowser, screenshot, view } from './harness.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

const empty = '<div class="flex justify-center"></div>';
const bar = (text, n) =>
  '<div class="flex justify-center">' +
  `<span class="text-progress">${text} ${n}%</span>` +
  `<span><progress max="100" value="${n}" class="custom-progress"></progress></span></div>`;

async function opened() {
  const o = await browser.open({ leptos_data: { defer: true } });
  await idle(o.page);
  return o;
}

// Emits each [event, payload] in one step, so none is read before the next arrives.
async function emit(page, ...events) {
  await page.evaluate((list) => { for (const [e, p] of list) window.__fake.emit(e, p); }, events);
  await idle(page);
}

test('a burst of prog events is written in order and ends at the last', async () => {
  const { page } = await opened();
  // Each write changes the bar's value attribute; the old values show the order of writes.
  await emit(page, ['get_download', true]);
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver((records) => {
      for (const r of records) if (r.attributeName === 'value') window.__seen.push(r.oldValue);
    }).observe(document.querySelector('progress'), { attributes: true, attributeOldValue: true });
  });
  await emit(page, ['prog', 10], ['prog', 20], ['prog', 30]);
  assert.deepEqual(await page.evaluate(() => window.__seen), ['0', '10', '20']);
  assert.equal((await view(page)).progress, bar('DOWNLOADING', 30));
  await page.close();
});

test('the progress area shows while downloading or INSTALLING', async (t) => {
  const cases = [
    { name: 'downloading before any prog', events: [['get_download', true]], shown: bar('DOWNLOADING', 0) },
    { name: 'downloading at 42', events: [['get_download', true], ['prog', 42]], shown: bar('DOWNLOADING', 42), shot: 'downloading-42' },
    { name: 'downloading with an empty text', events: [['get_download', true], ['get_prog_text', ''], ['prog', 7]], shown: bar('', 7) },
    { name: 'INSTALLING without downloading', events: [['get_prog_text', 'INSTALLING'], ['prog', 100]], shown: bar('INSTALLING', 100), shot: 'installing' },
    { name: 'Installing is no INSTALLING', events: [['get_prog_text', 'Installing']], shown: empty },
    { name: 'extraction ends', events: [['get_download', true], ['get_download', false], ['get_prog_text', 'INSTALLING'], ['get_prog_text', '']], shown: empty },
    { name: 'prog 0 after 100', events: [['get_download', true], ['prog', 100], ['prog', 0]], shown: bar('DOWNLOADING', 0) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page } = await opened();
      await emit(page, ...c.events);
      assert.equal((await view(page)).progress, c.shown);
      if (c.shot) await screenshot(page, c.shot);
      await page.close();
    });
  }
});

test('payloads of the wrong type are dropped and the listener goes on', async () => {
  const { page, errors } = await opened();
  await emit(page, ['get_download', true], ['prog', 5],
    ['prog', -1], ['prog', 1.5], ['prog', '9'], ['prog', 4294967296], ['prog', null],
    ['get_prog_text', 3], ['get_download', 'false'], ['get_button', true], ['retry', {}]);
  const v = await view(page);
  assert.equal(v.progress, bar('DOWNLOADING', 5));
  assert.equal(v.label, 'Connecting...');
  assert.equal(v.boxes[0].class, 'modal display: none');
  await emit(page, ['prog', 4294967295]);
  assert.equal((await view(page)).progress, bar('DOWNLOADING', 4294967295));
  assert.deepEqual(errors, []);
  await page.close();
});

test('get_button relabels the button and keeps its disabled state; playbtn changes nothing', async () => {
  const { page } = await browser.open({ leptos_data: { defer: true }, download_file_new: { defer: true } });
  await idle(page);
  const before = await page.evaluate(() => document.body.innerHTML);
  await emit(page, ['playbtn', true]);
  assert.equal(await page.evaluate(() => document.body.innerHTML), before);
  await page.click('button');
  await idle(page);
  await emit(page, ['get_button', 'PLAY']);
  const v = await view(page);
  assert.equal(v.label, 'PLAY');
  assert.equal(v.disabled, true);
  await page.close();
});

test('the same label twice rebuilds the button each time', async () => {
  const { page } = await opened();
  await page.evaluate(() => { window.__first = document.querySelector('main button'); });
  await emit(page, ['get_button', 'INSTALL']);
  await page.evaluate(() => { window.__second = document.querySelector('main button'); });
  await emit(page, ['get_button', 'INSTALL']);
  const fresh = await page.evaluate(() => {
    const third = document.querySelector('main button');
    return [window.__first !== window.__second, window.__second !== third, document.querySelectorAll('button').length];
  });
  assert.deepEqual(fresh, [true, true, 1]);
  await page.close();
});

test('the retry box shows its text, takes a later one and hides on an empty one', async () => {
  const { page } = await opened();
  await emit(page, ['retry', 'Retrying 1/3']);
  let v = await view(page);
  assert.deepEqual(v.boxes[0], { class: 'modal display: block', text: 'Retrying 1/3' });
  const box = await page.evaluate(() =>
    document.querySelector('main > .modal').outerHTML);
  assert.equal(box, '<div class="modal display: block"><div class="modal-content"><span class="close"></span><p>Retrying 1/3</p></div></div>');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main > .modal')).display), 'block');
  await emit(page, ['retry', 'Retrying 2/3']);
  v = await view(page);
  assert.equal(v.boxes[0].text, 'Retrying 2/3');
  await emit(page, ['retry', '']);
  v = await view(page);
  assert.deepEqual(v.boxes[0], { class: 'modal display: none', text: '' });
  await page.close();
});

test('with both boxes shown the error box is on top', async () => {
  const { page } = await browser.open({ leptos_data: { defer: true }, download_file_new: { value: 'Error' } });
  await idle(page);
  await page.click('button');
  await idle(page);
  await emit(page, ['retry', 'Retrying 1/3']);
  const top = await page.evaluate(() => {
    const el = document.elementFromPoint(145, 260);
    return el.closest('.modal') === document.querySelectorAll('main > .modal')[1];
  });
  assert.ok(top);
  assert.deepEqual((await view(page)).boxes.map((b) => b.text), ['Retrying 1/3', 'Error downloading install files.']);
  await page.close();
});

test('a refused subscription ends its listener alone', async () => {
  const { page, errors } = await browser.open({ leptos_data: { defer: true }, refuse: ['prog'] });
  await idle(page);
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c.cmd)), ['leptos_data']);
  await emit(page, ['get_download', true], ['prog', 50], ['get_button', 'INSTALL']);
  const v = await view(page);
  assert.equal(v.progress, bar('DOWNLOADING', 0));
  assert.equal(v.label, 'INSTALL');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the progress text stays above a shown box', async () => {
  const { page } = await opened();
  await emit(page, ['get_download', true], ['prog', 42], ['retry', 'Retrying 1/3']);
  const onTop = await page.evaluate(() => {
    const r = document.querySelector('.text-progress').getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).className;
  });
  assert.equal(onTop, 'text-progress');
  await page.close();
});
